/*
 * Exercises the logging module from the filter text up to the bytes that land in a log file. The
 * filter, format and folder-choice tests pass plain values to functions and compare results, while
 * the LoggingTest fixture drives the process-wide logging state through init and the TV_ macros
 * and reads the output back. Because that state outlives a test, the fixture resets it each time,
 * and a fixed clock lets whole lines be compared byte for byte. The init_logging tests take their
 * settings from environment variables, which a scoped helper sets and puts back.
 */
#include "core/logging.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

namespace tallvane::core::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// 2026-03-01T09:15:02.123456789Z
system_clock::time_point fixed_time() {
  // The digits below a microsecond are there to show truncation: .123456789 must print as .123456,
  // where rounding would give .123457. The implicit conversion on return compiles only where
  // system_clock ticks in nanoseconds or finer.
  return system_clock::time_point(seconds(1772356502)) + nanoseconds(123456789);
}

// Owns a uniquely named folder from construction to destruction. Keep one owner per folder, since
// the destructor of a copy would remove it too.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer and not a
    // literal.
    std::string tmpl = (fs::temp_directory_path() / "tallvane-log-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the whole test run.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Splits at line feeds only, so a carriage return would stay visible at the end of a string. The
// final line feed adds no empty entry, and a file that cannot be opened gives an empty vector.
std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Keeps line endings, which read_lines drops, for the checks on exact bytes.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every test leaves logging as a process starts with it: standard output, "info".
class LoggingTest : public ::testing::Test {
 protected:
  // Runs before dir_ is destroyed, so logging has left the file by the time its folder is removed.
  // Without it, one test's filter, clock and file would carry over into the next.
  void TearDown() override { init(Options{}); }

  // Uses the same path on every call within a test, so a second call reopens the same log under a
  // new filter. The directives must be readable, because the parse result is dereferenced without
  // a check.
  fs::path init_file(std::string_view directives) {
    Options o;
    o.filter = *Filter::parse(directives);
    o.file = dir_.path() / "tallvane.log";
    o.clock = fixed_time;
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
    // function returns a path.
    EXPECT_EQ(init(o), Output::file);
    return *o.file;
  }

  // gtest builds a new fixture object for each test, so each one starts with an empty folder.
  TempDir dir_;
};

// ---- The filter -----------------------------------------------------------------

struct FilterCase {
  const char* directives;
  const char* target;
  Level level;
  bool passes;
};

// The longest matching target wins, and matching goes by whole "::" segments. With
// "tallvane=debug,tallvane::bank=warn", tallvane::bank::csv falls under the bank directive and
// loses its info line, while tallvane::banking only shares letters with it, falls under tallvane
// and keeps its debug line.
TEST(LogFilter, MostSpecificMatchingDirectiveDecides) {
  const FilterCase cases[] = {
      {"info", "tallvane", Level::info, true},
      {"info", "tallvane", Level::debug, false},
      {"info", "tallvane::bank", Level::error, true},
      {"debug", "hyper::proto", Level::debug, true},
      {"debug", "tallvane", Level::trace, false},
      {"trace", "tallvane", Level::trace, true},
      {"error", "tallvane", Level::warn, false},
      {"tallvane=debug,tallvane::bank=warn", "tallvane", Level::debug, true},
      {"tallvane=debug,tallvane::bank=warn", "tallvane::bank", Level::info, false},
      {"tallvane=debug,tallvane::bank=warn", "tallvane::bank", Level::warn, true},
      {"tallvane=debug,tallvane::bank=warn", "tallvane::bank::csv", Level::info, false},
      {"tallvane=debug,tallvane::bank=warn", "tallvane::banking", Level::debug, true},
      // Without a bare level a target no directive names gets nothing.
      {"tallvane=debug", "sqlx", Level::error, false},
      {"tallvane=debug", "tallvanex", Level::error, false},
      {"warn,tallvane::bank=trace", "tallvane", Level::info, false},
      {"warn,tallvane::bank=trace", "tallvane::bank", Level::trace, true},
      // Order does not matter for specificity.
      {"tallvane::bank=trace,warn", "tallvane::bank", Level::trace, true},
      {"info,tallvane=off", "tallvane", Level::error, false},
      {"info,tallvane=off", "tallvane::mailbox", Level::error, false},
      {"info,tallvane=off", "other", Level::info, true},
      {"off", "tallvane", Level::error, false},
      // A later directive for the same target replaces an earlier one.
      {"debug,error", "tallvane", Level::warn, false},
      {"tallvane=error,tallvane=trace", "tallvane", Level::trace, true},
      // Blanks around directives, empty directives and upper-case level names.
      {" debug , tallvane = warn ", "x", Level::debug, true},
      {" debug , tallvane = warn ", "tallvane", Level::info, false},
      {"debug,,", "x", Level::debug, true},
      {"DEBUG", "x", Level::debug, true},
      {"tallvane_web::v2=trace", "tallvane_web::v2", Level::trace, true},
  };
  for (const auto& c : cases) {
    const auto filter = Filter::parse(c.directives);
    // Stops the test here, since the next check dereferences the filter.
    ASSERT_TRUE(filter.has_value()) << c.directives;
    EXPECT_EQ(filter->allows(c.target, c.level), c.passes)
        << "'" << c.directives << "' " << c.target << " level " << static_cast<int>(c.level);
  }
}

// Covers unknown and missing levels, empty targets and segments, a single colon, inner blanks, a
// second equals sign, a leading digit and a hyphen. One bad directive also discards its readable
// neighbours.
TEST(LogFilter, AnyUnreadableDirectiveRefusesTheWholeValue) {
  for (const char* bad :
       {"loud", "tallvane=loud", "debug,bogus", "tallvane", "=debug", "tallvane::=debug",
        "::tallvane=debug", "tallvane:bank=debug", "tallvane bank=debug", "tallvane=debug=info",
        "9lives=info", "info,tallvane=", "tallvane::bank-x=info"}) {
    EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
    // Start-up then uses "info" for everything.
    const Filter f = Filter::from_variable(std::string(bad));
    EXPECT_TRUE(f.allows("tallvane", Level::info)) << bad;
    EXPECT_TRUE(f.allows("anything::else", Level::warn)) << bad;
    // This tells the fallback from a partial parse: had "debug,bogus" kept its first half, a debug
    // line would pass.
    EXPECT_FALSE(f.allows("tallvane", Level::debug)) << bad;
  }
}

TEST(LogFilter, UnsetOrEmptyMeansInfo) {
  // The last value holds nothing but empty directives, which are no error but leave no level
  // either, so the default applies.
  for (const Filter& f : {Filter::from_variable(std::nullopt), Filter::from_variable(""),
                          Filter::from_variable(" , ")}) {
    EXPECT_EQ(f.threshold("tallvane"), Level::info);
    EXPECT_EQ(f.threshold("tallvane::bank"), Level::info);
  }
  EXPECT_EQ(Filter::from_variable("trace").threshold("x"), Level::trace);
  // Off is a threshold that silences a target. As the level of a message it must not pass.
  EXPECT_FALSE(Filter::info().allows("x", Level::off));
}

// ---- The line ---------------------------------------------------------------------

TEST(LogFormat, LineBytesPerLevel) {
  // Levels are padded on the left to five columns, so INFO and WARN follow two blanks and the
  // targets line up.
  const struct {
    Level level;
    const char* line;
  } cases[] = {
      {Level::trace, "2026-03-01T09:15:02.123456Z TRACE tallvane: m\n"},
      {Level::debug, "2026-03-01T09:15:02.123456Z DEBUG tallvane: m\n"},
      {Level::info, "2026-03-01T09:15:02.123456Z  INFO tallvane: m\n"},
      {Level::warn, "2026-03-01T09:15:02.123456Z  WARN tallvane: m\n"},
      {Level::error, "2026-03-01T09:15:02.123456Z ERROR tallvane: m\n"},
  };
  for (const auto& c : cases) {
    // A fresh LineParts has no spans, so the target follows the level directly.
    LineParts p;
    p.time = fixed_time();
    p.level = c.level;
    p.target = "tallvane";
    p.message = "m";
    EXPECT_EQ(format_line(p, false), c.line);
  }
}

TEST(LogFormat, TimeIsUtcWithSixTruncatedDigits) {
  EXPECT_EQ(format_utc_micros(system_clock::time_point{}), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(format_utc_micros(fixed_time()), "2026-03-01T09:15:02.123456Z");
  // The start value is midnight of a leap day and 86399 is that day's last second, so a wrong leap
  // rule or a rounded-up fraction would move the date.
  EXPECT_EQ(format_utc_micros(system_clock::time_point(seconds(951782400 + 86399)) +
                              microseconds(999999)),
            "2000-02-29T23:59:59.999999Z");
  // Times before the epoch must round down to the earlier second: minus one microsecond is second
  // -1 plus 999999 microseconds. Dividing towards zero would land in 1970.
  EXPECT_EQ(format_utc_micros(system_clock::time_point{} - microseconds(1)),
            "1969-12-31T23:59:59.999999Z");
}

TEST(LogFormat, SpansTargetMessageAndFields) {
  const SpanRecord request{"request", {{"method", "GET"}, {"uri", "/x"}}};
  const SpanRecord job{"job", {}};
  // Outermost span first, the order in which they are printed. The job span has no fields and so
  // must print without braces.
  const SpanRecord* spans[] = {&request, &job};
  const Field fields[] = {{"status", 200}, {"company", "default"}};
  // Event fields become part of the message text before format_line sees it, which is why they
  // come after the message and not next to the target.
  const std::string message = with_fields("finished", fields);

  LineParts p;
  p.time = fixed_time();
  p.level = Level::info;
  p.spans = spans;
  p.target = "tallvane::api";
  p.message = message;
  EXPECT_EQ(format_line(p, false),
            "2026-03-01T09:15:02.123456Z  INFO request{method=GET uri=/x}:job: tallvane::api: "
            "finished status=200 company=default\n");

  // Without spans their closing ": " has to go as well, leaving no stray separator before the
  // target.
  p.spans = {};
  EXPECT_EQ(format_line(p, false),
            "2026-03-01T09:15:02.123456Z  INFO tallvane::api: finished status=200 "
            "company=default\n");
}

// The time, the colon after a span and the target are dim, the span name is bold, and its fields
// stay plain. Each coloured piece ends with its own reset, so no colour runs into the message.
TEST(LogFormat, ColourCodes) {
  const SpanRecord request{"request", {{"uri", "/x"}}};
  const SpanRecord* spans[] = {&request};
  LineParts p;
  p.time = fixed_time();
  p.level = Level::warn;
  p.spans = spans;
  p.target = "tallvane";
  p.message = "slow";
  EXPECT_EQ(format_line(p, true),
            "\x1b[2m2026-03-01T09:15:02.123456Z\x1b[0m \x1b[33m WARN\x1b[0m "
            "\x1b[1mrequest\x1b[0m{uri=/x}\x1b[2m:\x1b[0m \x1b[2mtallvane:\x1b[0m slow\n");
  // Warn is left out because the full line above already pins its code.
  const struct {
    Level level;
    const char* code;
  } colours[] = {{Level::trace, "\x1b[35m"},
                 {Level::debug, "\x1b[34m"},
                 {Level::info, "\x1b[32m"},
                 {Level::error, "\x1b[31m"}};
  for (const auto& c : colours) {
    p.level = c.level;
    // The search succeeds only if the colour code touches the text from level_text, so for info
    // that text has to include the padding blank.
    const std::string expected = std::string(c.code) + std::string(level_text(c.level));
    // Adding one skips the escape byte, so a failure message shows the code as text and does not
    // recolour the terminal.
    EXPECT_NE(format_line(p, true).find(expected), std::string::npos) << c.code + 1;
  }
}

// Control characters turn into visible text, so one event stays one line whatever its message
// holds. Printable UTF-8 passes unchanged, and so do backslashes: a logged "\n" may therefore
// stand for a line feed or for those two characters.
TEST(LogFormat, ControlCharactersCannotBreakTheLine) {
  // The c1 input is written as two literals because a hex escape takes every hex digit that
  // follows, and "\x9b31" would be read as one number. Its bytes c2 9b are the UTF-8 form of
  // U+009B, a control character that a check for bytes below 0x20 would miss.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain text € privé", "plain text € privé"},
      {"a\nb", "a\\nb"},
      {"a\r\n2026-01-01T00:00:00.000000Z ERROR forged",
       "a\\r\\n2026-01-01T00:00:00.000000Z ERROR forged"},
      {"tab\there", "tab\\there"},
      {"esc\x1b[31mred", "esc\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"c1\xc2\x9b"
       "31m",
       "c1\\u{009b}31m"},
      {"C:\\path\\x", "C:\\path\\x"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop because append_escaped adds to the string it is given.
    std::string out;
    append_escaped(out, c.in);
    EXPECT_EQ(out, c.out);
  }
  // format_line must escape span fields as well as the message. The level is left unset here, and
  // the expected line shows that it defaults to info.
  const SpanRecord span{"request", {{"uri", "/a\nb"}}};
  const SpanRecord* spans[] = {&span};
  LineParts p;
  p.time = fixed_time();
  p.spans = spans;
  p.target = "tallvane";
  p.message = "x\ny";
  EXPECT_EQ(format_line(p, false),
            "2026-03-01T09:15:02.123456Z  INFO request{uri=/a\\nb}: tallvane: x\\ny\n");
}

// ---- Loggers, output and spans -----------------------------------------------------

void log_debug_from_one_site() { TV_DEBUG("tallvane::site", "debug from a cached site"); }

TEST_F(LoggingTest, MacrosWriteFilteredLinesToTheFile) {
  // The bare level covers every target, and bank with its children goes down to debug. That is why
  // a debug line is dropped for tallvane but kept for tallvane::bank.
  const fs::path file = init_file("info,tallvane::bank=debug");
  TV_INFO("tallvane", "Tallvane v0.95.25 starting...");
  TV_INFO("tallvane", "Server listening on http://{}", "127.0.0.1:8080");
  TV_DEBUG("tallvane", "not shown");
  TV_DEBUG("tallvane::bank", "{} lines staged", 3);
  TV_TRACE("tallvane::bank", "not shown either");
  TV_WARN("tallvane::bank::csv", "odd header");
  TV_ERROR("sqlx", "from a library");
  get("tallvane::mailbox").event(Level::info, "polled", {{"messages", 2}, {"box", "INBOX"}});
  get("tallvane::mailbox").event(Level::debug, "hidden", {{"n", 1}});

  const std::vector<std::string> expected = {
      "2026-03-01T09:15:02.123456Z  INFO tallvane: Tallvane v0.95.25 starting...",
      "2026-03-01T09:15:02.123456Z  INFO tallvane: Server listening on http://127.0.0.1:8080",
      "2026-03-01T09:15:02.123456Z DEBUG tallvane::bank: 3 lines staged",
      "2026-03-01T09:15:02.123456Z  WARN tallvane::bank::csv: odd header",
      "2026-03-01T09:15:02.123456Z ERROR sqlx: from a library",
      "2026-03-01T09:15:02.123456Z  INFO tallvane::mailbox: polled messages=2 box=INBOX",
  };
  // Comparing the whole vector checks the order and the absence of the filtered lines too. The
  // file is read while the logger still has it open, so a line must have reached it by the time
  // the logging call returns.
  EXPECT_EQ(read_lines(file), expected);
  // Each line ends in a bare line feed.
  EXPECT_EQ(read_all(file).find('\r'), std::string::npos);
}

// Both debug calls go through the one macro in log_debug_from_one_site. Two macros written out
// here would be two call sites, and the second would look up its logger afresh and pass even if a
// cached one kept its old level.
TEST_F(LoggingTest, ReinitUpdatesLoggersAlreadyCachedAtCallSites) {
  const fs::path file = init_file("info");
  log_debug_from_one_site();
  EXPECT_FALSE(get("tallvane::site").enabled(Level::debug));
  // Same file as before, so the single line expected below also shows that the first call wrote
  // nothing.
  init_file("tallvane::site=debug");
  log_debug_from_one_site();
  EXPECT_TRUE(get("tallvane::site").enabled(Level::debug));
  EXPECT_EQ(read_lines(file),
            std::vector<std::string>{
                "2026-03-01T09:15:02.123456Z DEBUG tallvane::site: debug from a cached site"});
}

TEST_F(LoggingTest, SpansNestPerThreadAndEnd) {
  const fs::path file = init_file("info");
  {
    // A span lasts as long as its object, so it needs a name; an unnamed temporary would end at
    // the semicolon.
    Span request("request", {{"method", "GET"}, {"uri", "/x"}});
    TV_INFO("tallvane::api", "inside");
    {
      Span inner("load");
      // A field recorded after the span opened appears on the lines that follow.
      inner.record({"rows", 4});
      TV_INFO("tallvane::api", "deeper");
      // Open spans belong to the thread that opened them, so this line carries neither request nor
      // load although both are still open here.
      std::thread other([] { TV_INFO("tallvane::api", "other thread"); });
      // Joining here fixes the order in the file: the other thread's line comes before "back".
      other.join();
    }
    // Recording a name the span already has replaces its value, so the line shows uri=/y once and
    // not both.
    request.record({"uri", "/y"});
    TV_INFO("tallvane::api", "back");
  }
  TV_INFO("tallvane::api", "outside");
  const std::vector<std::string> expected = {
      "2026-03-01T09:15:02.123456Z  INFO request{method=GET uri=/x}: tallvane::api: inside",
      "2026-03-01T09:15:02.123456Z  INFO request{method=GET uri=/x}:load{rows=4}: "
      "tallvane::api: deeper",
      "2026-03-01T09:15:02.123456Z  INFO tallvane::api: other thread",
      "2026-03-01T09:15:02.123456Z  INFO request{method=GET uri=/y}: tallvane::api: back",
      "2026-03-01T09:15:02.123456Z  INFO tallvane::api: outside",
  };
  EXPECT_EQ(read_lines(file), expected);
}

TEST_F(LoggingTest, AppendsToAnExistingFileAndNeverTruncates) {
  const fs::path path = dir_.path() / "tallvane.log";
  // The temporary stream is closed at the end of this statement, so its line is on disk before
  // init opens the file.
  std::ofstream(path) << "a line of an earlier start\n";
  init_file("info");
  TV_INFO("tallvane", "second start");
  init_file("info");
  TV_INFO("tallvane", "third start");
  EXPECT_EQ(read_lines(path),
            (std::vector<std::string>{"a line of an earlier start",
                                      "2026-03-01T09:15:02.123456Z  INFO tallvane: second start",
                                      "2026-03-01T09:15:02.123456Z  INFO tallvane: third start"}));
}

TEST_F(LoggingTest, ConcurrentLinesNeverMix) {
  const fs::path file = init_file("info");
  constexpr int kThreads = 6;
  constexpr int kLines = 300;
  {
    // jthread joins in its destructor, so the closing brace of this block waits for all writers
    // and the file is complete when it is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // The span repeats the thread number found in the message, so a line that picked up
        // another thread's span would not match.
        Span span("worker", {{"n", t}});
        for (int i = 0; i < kLines; ++i) TV_INFO("tallvane::load", "line {} of {}", i, t);
      });
    }
  }
  const auto lines = read_lines(file);
  // 6 threads with 300 lines each make 1800. A torn or joined line would upset this count or the
  // checks below.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::set<std::string> seen(lines.begin(), lines.end());
  // Each pair of i and t occurs once, so a repeated line would make the set smaller.
  EXPECT_EQ(seen.size(), lines.size());
  for (int t = 0; t < kThreads; ++t) {
    // Samples i = 0, 37, up to 296, which is nine lines per thread and 54 in all.
    for (int i = 0; i < kLines; i += 37) {
      // Doubled braces print as single ones, so this gives "worker{n=0}" for thread 0.
      const std::string line = fmt::format(
          "2026-03-01T09:15:02.123456Z  INFO worker{{n={}}}: tallvane::load: line {} of {}", t, i,
          t);
      EXPECT_TRUE(seen.contains(line)) << line;
    }
  }
}

TEST_F(LoggingTest, UnopenableFileFallsBackToStandardOutput) {
  Options o;
  o.file = dir_.path();  // a folder cannot be opened as the log file
  o.clock = fixed_time;
  o.colour = true;
  ::testing::internal::CaptureStdout();
  // init runs inside the capture, so the exact comparison below also requires that it prints
  // nothing to standard output itself.
  const Output out = init(o);
  TV_ERROR("tallvane", "to the console");
  const std::string captured = ::testing::internal::GetCapturedStdout();
  // Checked only after the capture has ended, so that gtest's own failure text is not swallowed.
  EXPECT_EQ(out, Output::standard_output);
  EXPECT_EQ(captured,
            "\x1b[2m2026-03-01T09:15:02.123456Z\x1b[0m \x1b[31mERROR\x1b[0m "
            "\x1b[2mtallvane:\x1b[0m to the console\n");
}

TEST_F(LoggingTest, LineThatCannotBeWrittenIsNotedOnStandardErrorAndLoggingGoesOn) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full to fill";
  Options o;
  o.file = "/dev/full";  // opens, but every write fails with "no space left"
  ASSERT_EQ(init(o), Output::file);
  ::testing::internal::CaptureStderr();
  TV_INFO("tallvane", "first");
  TV_INFO("tallvane", "second");
  const std::string noted = ::testing::internal::GetCapturedStderr();
  const std::string one = "tallvane: a log line could not be written: No space left on device\n";
  // One note per lost line: the second failure is reported like the first, and neither stops the
  // caller.
  EXPECT_EQ(noted, one + one);

  const fs::path file = init_file("info");
  TV_INFO("tallvane", "after");
  // A count of one shows that a new init recovers and that the two lost lines are not written
  // late.
  EXPECT_EQ(read_lines(file).size(), 1u);
}

TEST_F(LoggingTest, FileOutputHasNoColourCodes) {
  Options o;
  o.file = dir_.path() / "tallvane.log";
  o.clock = fixed_time;
  // Colour applies to standard output only. The same option that coloured the fallback test must
  // have no effect on a file.
  o.colour = true;
  ASSERT_EQ(init(o), Output::file);
  TV_INFO("tallvane", "plain");
  EXPECT_EQ(read_all(*o.file), "2026-03-01T09:15:02.123456Z  INFO tallvane: plain\n");
}

TEST_F(LoggingTest, SpdlogRegistryReachesTheSameLoggers) {
  const fs::path file = init_file("info");
  get("tallvane::bank");
  // ASSERT, because the next statement dereferences the pointer.
  ASSERT_NE(spdlog::get("tallvane"), nullptr);
  spdlog::get("tallvane")->info("via spdlog {}", 1);
  spdlog::get("tallvane::bank")->debug("filtered");
  // spdlog's default logger is expected to be the one named tallvane, so code that calls spdlog
  // directly lands in the same file under that target.
  spdlog::info("default logger");
  EXPECT_EQ(read_lines(file), (std::vector<std::string>{
                                  "2026-03-01T09:15:02.123456Z  INFO tallvane: via spdlog 1",
                                  "2026-03-01T09:15:02.123456Z  INFO tallvane: default logger"}));
}

// ---- The log folder -----------------------------------------------------------------

TEST(LogFolder, ChoiceFollowsDatabaseUrlThenAppDataThenWorkingFolder) {
  // The folders the callback accepts, so no disk is touched. Paths compare as written: "./data"
  // and "data" are separate entries, and a normalised path would not be found.
  const std::set<fs::path> creatable = {"./data", "/srv/books/2026", "data", "sub/dir"};
  // An unset or non-sqlite URL gives ".", and the prefix is case-sensitive. Otherwise the
  // database's parent folder is tried, then Tallvane under app_data, then the working folder, then
  // ".". For "sqlite:books.db" the parent is ".", which is not in the accepted set, yet it is
  // expected even with app_data given: it has to be taken without asking.
  const struct {
    std::optional<std::string> url;
    std::optional<fs::path> app_data;
    std::optional<fs::path> working;
    fs::path folder;
  } cases[] = {
      {std::nullopt, "/appdata", "/work", "."},
      {"sqlite:./data/tallvane.db", "/appdata", "/work", "./data"},
      {"sqlite:data/tallvane.db", std::nullopt, std::nullopt, "data"},
      {"sqlite:/srv/books/2026/tallvane.db", "/appdata", "/work", "/srv/books/2026"},
      {"sqlite:sub/dir/x.db?mode=rwc", std::nullopt, "/work", "sub/dir"},
      {"sqlite:books.db", "/appdata", "/work", "."},
      {"postgres://db/books", "/appdata", "/work", "."},
      {"SQLITE:./data/tallvane.db", "/appdata", "/work", "."},
      {"", "/appdata", "/work", "."},
      // No parent: an empty path or a root.
      {"sqlite:", "/appdata", "/work", "/appdata/Tallvane"},
      {"sqlite:", std::nullopt, "/work", "/work"},
      {"sqlite:", std::nullopt, std::nullopt, "."},
      {"sqlite:/", "/appdata", "/work", "/appdata/Tallvane"},
      // A folder that can be neither found nor made.
      {"sqlite:/nodrive/x/tallvane.db", "/appdata", "/work", "/appdata/Tallvane"},
      {"sqlite:/nodrive/x/tallvane.db", std::nullopt, "/work", "/work"},
      {"sqlite:/nodrive/x/tallvane.db", std::nullopt, std::nullopt, "."},
  };
  for (const auto& c : cases) {
    std::vector<fs::path> asked;
    const fs::path folder =
        choose_log_folder({c.url, c.app_data, c.working}, [&](const fs::path& p) {
          asked.push_back(p);
          return creatable.contains(p);
        });
    EXPECT_EQ(folder, c.folder) << c.url.value_or("(unset)");
    // Only the database folder may be probed. The fallbacks are returned without asking whether
    // they can be made.
    EXPECT_LE(asked.size(), 1u);
  }
}

// Sets a variable, or removes it when given nullopt, and restores the earlier state at the end of
// the scope. The environment belongs to the whole process, so use it only while no other thread
// reads or changes it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied at once, since the pointer from getenv may stop being valid when the variable is
    // changed below.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // A variable that was unset is removed again, not left behind as an empty one.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object, as a literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(LoggingTest, InitLoggingCreatesTheDatabaseFolderAndLogsThere) {
  // Neither level exists yet, so init_logging has to create both.
  const fs::path db_dir = dir_.path() / "books" / "2026";
  ScopedEnv url("DATABASE_URL", "sqlite:" + (db_dir / "tallvane.db").string());
  ScopedEnv filter(kFilterVariable, "tallvane=debug,loud");  // unreadable: info
  // With APPDATA removed, a real value on the machine running the test cannot influence the
  // choice.
  ScopedEnv app_data("APPDATA", std::nullopt);
  EXPECT_EQ(init_logging(dir_.path()), Output::file);
  TV_INFO("tallvane", "Tallvane v0.95.25 starting...");
  TV_DEBUG("tallvane", "not with the info filter");
  const auto lines = read_lines(db_dir / "tallvane.log");
  ASSERT_EQ(lines.size(), 1u);
  // init_logging runs on the real clock, so the comparison starts at the Z that ends the time.
  EXPECT_TRUE(lines[0].ends_with("Z  INFO tallvane: Tallvane v0.95.25 starting...")) << lines[0];
}

TEST_F(LoggingTest, InitLoggingUsesAppDataWhenTheDatabaseFolderHasNoParent) {
  ScopedEnv url("DATABASE_URL", "sqlite:");
  ScopedEnv filter(kFilterVariable, "debug");
  // This folder does not exist either. It differs from the working folder passed to init_logging,
  // so the path read below shows which of the two was chosen.
  ScopedEnv app_data("APPDATA", (dir_.path() / "Roaming").string());
  EXPECT_EQ(init_logging(dir_.path()), Output::file);
  TV_DEBUG("tallvane", "debug shown");
  const auto lines = read_lines(dir_.path() / "Roaming" / "Tallvane" / "tallvane.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("Z DEBUG tallvane: debug shown")) << lines[0];
}

}  // namespace
}  // namespace tallvane::core::log
