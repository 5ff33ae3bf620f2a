/*
 * Checks how `config.env` text becomes key and value pairs, which folder's file is chosen, and how
 * its pairs reach the process environment. Parsing is tested on plain strings; the file tests
 * write real files into temporary folders and read one variable back with `getenv`. That variable
 * is shared by the whole process, so the fixture clears it around each test.
 */
#include "web/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace tallvane::web {

// GoogleTest finds this by argument-dependent lookup, which does not search the unnamed namespace
// below, so it has to stay outside it.
void PrintTo(const ConfigEntry& e, std::ostream* os) { *os << e.key << "=" << e.value; }

namespace {

namespace fs = std::filesystem;
using Entries = std::vector<ConfigEntry>;

TEST(ConfigEnv, LineRules) {
  struct Case {
    std::string_view text;
    Entries expected;
  };
  // A line is split at its first equals sign and both sides are trimmed, so `a=b=c` survives as a
  // value. Quotes, a trailing `# test` and `$HOME` are kept literally, an empty key drops the
  // line, and repeated keys stay in file order. The literal with the non-breaking spaces is
  // written in pieces because a hex escape would otherwise swallow the letters "caf" as further
  // digits.
  const Case cases[] = {
      {"", {}},
      {"PORT=9000", {{"PORT", "9000"}}},
      {"  PORT =  9000  \n", {{"PORT", "9000"}}},
      {"\tPORT\t=\t9000\t", {{"PORT", "9000"}}},
      {"PORT=\"9000\"", {{"PORT", "\"9000\""}}},
      {"    # PORT=9000\n", {}},
      {"PORT=9000 # test", {{"PORT", "9000 # test"}}},
      {"ADMIN_PASSWORD=a=b=c", {{"ADMIN_PASSWORD", "a=b=c"}}},
      {"KEY=", {{"KEY", ""}}},
      {"no equals sign\n\n   \n", {}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
      {"=value\nB=2", {{"B", "2"}}},
      {"\xEF\xBB\xBFPORT=9000\nX=1", {{"\xEF\xBB\xBFPORT", "9000"}, {"X", "1"}}},
      {"X=$HOME\\n", {{"X", "$HOME\\n"}}},
      {"NAME=\xC2\xA0" "caf\xC3\xA9" "\xC2\xA0", {{"NAME", "caf\xC3\xA9"}}},  // NBSP is white space
  };
  for (const Case& c : cases) {
    auto entries = parse_config_env(c.text);
    // Text without entries still yields a list, an empty one; no value at all is kept for text
    // that is refused.
    ASSERT_TRUE(entries.has_value()) << c.text;
    EXPECT_EQ(*entries, c.expected) << c.text;
  }
}

// One bad byte refuses the whole text, including the valid `PORT` line before it.
TEST(ConfigEnv, NotUtf8MeansNothingApplies) {
  // "café" written in a single-byte code page.
  EXPECT_FALSE(parse_config_env("PORT=9000\nNAME=caf\xE9\n").has_value());
}

TEST(ConfigEnv, SingleUserTruthiness) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // Only these lower-case words switch it on, after trimming: " yes " counts, "YES" does not.
  const Case cases[] = {
      {std::nullopt, false}, {"1", true},   {"on", true},   {"yes", true},   {" yes ", true},
      {"true", true},        {"YES", false}, {"True", false}, {"2", false}, {"", false},
      {"\xFF", false},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string, std::less<>> table;
    if (c.value) table["TALLVANE_SINGLE_USER"] = *c.value;
    EXPECT_EQ(single_user_requested(platform::table_environment(table)), c.on)
        << c.value.value_or("<unset>");
  }
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_.mkdir("bin");
    work_ = dir_.mkdir("work");
    ::unsetenv(kVar);
  }
  void TearDown() override { ::unsetenv(kVar); }

  static constexpr const char* kVar = "TALLVANE_CONFIG_TEST_VALUE";
  // Keeps a variable that is not set apart from one set to empty text, which the tests below rely
  // on.
  static std::optional<std::string> value() {
    const char* v = std::getenv(kVar);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

  testing::TempDir dir_;
  fs::path exe_;
  fs::path work_;
};

TEST_F(ConfigFileTest, ExecutableFolderWinsOverWorkingFolder) {
  dir_.write("bin/config.env", "TALLVANE_CONFIG_TEST_VALUE=beside-exe\n");
  dir_.write("work/config.env", "TALLVANE_CONFIG_TEST_VALUE=working\n");
  EXPECT_EQ(find_config_file(exe_, work_), exe_ / "config.env");
  load_config_file(exe_, work_);
  EXPECT_EQ(value(), "beside-exe");
}

TEST_F(ConfigFileTest, WorkingFolderWhenNoneBesideExecutable) {
  dir_.write("work/config.env", "TALLVANE_CONFIG_TEST_VALUE=working\n");
  load_config_file(exe_, work_);
  EXPECT_EQ(value(), "working");
  ::unsetenv(kVar);
  // The variable was cleared just before, so this check cannot pass on what the first load left
  // behind. An unknown executable folder leaves only the working folder to search.
  load_config_file(std::nullopt, work_);
  EXPECT_EQ(value(), "working");
}

// The choice goes by name alone: a folder called `config.env` beside the executable still hides
// the readable file in the working folder.
TEST_F(ConfigFileTest, FolderNamedConfigEnvIsChosenAndNothingApplies) {
  dir_.mkdir("bin/config.env");
  dir_.write("work/config.env", "TALLVANE_CONFIG_TEST_VALUE=working\n");
  EXPECT_EQ(find_config_file(exe_, work_), exe_ / "config.env");
  EXPECT_TRUE(load_config_file(exe_, work_).empty());
  EXPECT_FALSE(value().has_value());
}

// Entries are applied in order, each overwriting the last: "from-environment", then "first", then
// "second".
TEST_F(ConfigFileTest, FileOverridesEnvironmentAndLaterLineWins) {
  ::setenv(kVar, "from-environment", 1);
  dir_.write("work/config.env",
             "TALLVANE_CONFIG_TEST_VALUE=first\nTALLVANE_CONFIG_TEST_VALUE=second\n");
  load_config_file(std::nullopt, work_);
  EXPECT_EQ(value(), "second");
}

TEST_F(ConfigFileTest, EmptyValueSetsEmptyText) {
  ::setenv(kVar, "before", 1);
  dir_.write("work/config.env", "TALLVANE_CONFIG_TEST_VALUE=\n");
  load_config_file(std::nullopt, work_);
  // The old value "before" is replaced by empty text, neither kept nor unset.
  EXPECT_EQ(value(), "");
}

TEST_F(ConfigFileTest, NoFileAnywhereChangesNothing) {
  EXPECT_FALSE(find_config_file(exe_, work_).has_value());
  EXPECT_TRUE(load_config_file(exe_, work_).empty());
  EXPECT_FALSE(value().has_value());
}

}  // namespace
}  // namespace tallvane::web
