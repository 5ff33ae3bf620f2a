/*
 * Turns images and PDFs into text through a local tesseract program, the pavro HTTP service and a
 * separate PDF reader process. The entry points take their limits from the shared engine options,
 * run a child process or an HTTP call, and return failures as values with a readable reason.
 * recognize_pdf joins two of these ways: it uses the PDF's own text when there is enough of it and
 * otherwise sends the page images to pavro. Output quoted from a failing program or service passes
 * through error_excerpt, which shortens and escapes it. Besides the options, the state shared
 * between threads is the cache of tesseract probes.
 */
#include "documents/ocr_engines.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "http_client/client.hpp"
#include "http_client/status.hpp"
#include "platform/child_process.hpp"
#include "platform/file_io.hpp"
#include "platform/paths.hpp"

namespace tallvane::documents {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kTempPrefix = "tallvane-ocr-";
// Bounds what is captured from tesseract's output streams. The recognized text is read from a file
// and does not fall under it.
constexpr std::size_t kChildOutputLimit = 1024 * 1024;
// A probe result is reused this long: status pages poll, and a probe is a process start.
constexpr std::chrono::seconds kProbeCacheLifetime{10};

core::log::Logger& ocr_log() { return core::log::get("tallvane::api::ocr"); }

// A local static is built at first use, so the options can also be set while other globals are
// still being initialised.
std::mutex& ocr_options_mutex() {
  static std::mutex mu;
  return mu;
}
OcrEngineOptions& ocr_options_slot() {
  static OcrEngineOptions options;
  return options;
}

// A private folder for one run's files, removed with everything in it.
class OcrTempFolder {
 public:
  // The caller's root is used as given; the system's temporary folder is looked up only without
  // one, and ec can be set only by that lookup.
  static std::expected<OcrTempFolder, std::string> make(const std::optional<fs::path>& root) {
    std::error_code ec;
    const fs::path base = root ? *root : fs::temp_directory_path(ec);
    if (ec) return std::unexpected(ec.message());
    std::string pattern = (base / (std::string(kTempPrefix) + "XXXXXX")).string();
    // mkdtemp overwrites the six X characters in place, hence the writable string, and creates the
    // folder for this user alone.
    if (::mkdtemp(pattern.data()) == nullptr) {
      return std::unexpected(std::error_code(errno, std::generic_category()).message());
    }
    return OcrTempFolder(fs::path(pattern));
  }
  // A moved-from path has no guaranteed content. Clearing it keeps the source's destructor from
  // deleting the folder that the new object now owns.
  OcrTempFolder(OcrTempFolder&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  OcrTempFolder& operator=(OcrTempFolder&&) = delete;
  ~OcrTempFolder() {
    if (path_.empty()) return;
    // The error_code overload reports a failed removal without throwing, which matters in a
    // destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit OcrTempFolder(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// Both kinds of slash end a folder part, so the result cannot contain a separator. "a/scan.v2.JPG"
// gives "jpg"; "scan" and ".hidden" give "bin"; "scan." gives an empty extension.
std::string tesseract_extension(std::string_view file_name) {
  const std::size_t slash = file_name.find_last_of("/\\");
  std::string_view last = slash == file_name.npos ? file_name : file_name.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  if (dot == last.npos || dot == 0) return "bin";
  std::string ext(last.substr(dot + 1));
  // Only the file's own bytes matter to the program; an odd extension is not kept.
  if (ext.size() > 16 || ext.find('\0') != ext.npos) return "bin";
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

std::string lossy_utf8(std::string_view bytes) { return core::utf8_lossy(bytes); }

// Appends one code point of an error text, escaped when it is a backslash or a control character.
void append_escaped_code_point(std::string& out, std::string_view bytes) {
  const auto c0 = static_cast<unsigned char>(bytes.front());
  if (bytes.size() == 1) {
    switch (c0) {
      case '\\':
        out += "\\\\";
        return;
      case '\n':
        out += "\\n";
        return;
      case '\r':
        out += "\\r";
        return;
      case '\t':
        out += "\\t";
        return;
      default:
        break;
    }
    if (c0 < 0x20 || c0 == 0x7F) {
      out += fmt::format("\\x{:02x}", c0);
      return;
    }
  } else if (bytes.size() == 2 && c0 == 0xC2 && static_cast<unsigned char>(bytes[1]) < 0xA0) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned char>(bytes[1]));  // C1 controls
    return;
  }
  out.append(bytes);
}

// The escaped form of `text` (valid UTF-8), at most `max_chars` code points of it.
std::string escaped_chars(std::string_view text, std::size_t max_chars, std::size_t* used) {
  std::string out;
  std::size_t i = 0;
  std::size_t chars = 0;
  // The limit counts code points read, not characters written: a line feed uses up one of them but
  // adds two characters to the output.
  while (i < text.size() && chars < max_chars) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte alone tells the length, which holds only for valid UTF-8; callers decode the
    // text first.
    std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    len = std::min(len, text.size() - i);
    append_escaped_code_point(out, text.substr(i, len));
    i += len;
    ++chars;
  }
  // A byte offset on a code point boundary, so the caller can go on reading from there.
  if (used) *used = i;
  return out;
}

// Callers append a path that starts with a slash: "base//" plus "/v1/ocr" becomes "base/v1/ocr".
std::string trim_slashes_right(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

http::ClientOptions pavro_client_options(std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.timeout = timeout;
  // Connecting gets at most 10 s and no more than the whole call: a timeout of 3 s gives 3 s, one
  // of 60 s gives 10 s.
  options.connect_timeout = std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(10));
  return options;
}

// A missing member, a fraction or a value that is not a number counts as 0. Integers keep their
// low 32 bits, so 4294967297 gives 1, and unsigned values above the signed 64-bit range give 0.
std::int32_t bbox_member(const json& bbox, const char* name) {
  auto it = bbox.find(name);
  if (it == bbox.end()) return 0;
  // Has to come before the general integer test, which is also true for unsigned numbers.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return 0;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  }
  if (it->is_number_integer()) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(it->get<std::int64_t>()));
  }
  return 0;
}

// A default result is a success with empty text, so it may be read only once has_result is set.
// Both flags can be set together: an expired result stays in place while its replacement is being
// fetched.
struct ProbeEntry {
  bool running = false;
  bool has_result = false;
  std::chrono::steady_clock::time_point at;
  std::expected<std::string, std::string> result;
};

// The mutex guards the map and the entries in it. One condition variable serves all programs, so a
// woken thread has to look at its own entry again.
struct ProbeCache {
  std::mutex mu;
  std::condition_variable done;
  std::map<std::string, ProbeEntry, std::less<>> entries;
};

ProbeCache& tesseract_probe_cache() {
  static ProbeCache cache;
  return cache;
}

}  // namespace

std::string error_excerpt(std::string_view text, std::string_view source) {
  // The log keeps the rest, up to a bound of its own: a log line is no store.
  constexpr std::size_t kLoggedChars = 1024 * 1024;
  // Decoding comes first because escaped_chars relies on valid UTF-8; the byte counts in the log
  // line therefore refer to the decoded text.
  const std::string whole = lossy_utf8(text);
  std::size_t used = 0;
  std::string out = escaped_chars(whole, kErrorExcerptChars, &used);
  // A text of exactly kErrorExcerptChars code points is returned whole, without the ellipsis and
  // without a log line.
  if (used < whole.size()) {
    out += "…";
    const std::string_view rest = std::string_view(whole).substr(used);
    std::size_t logged = 0;
    const std::string rest_text = escaped_chars(rest, kLoggedChars, &logged);
    ocr_log().info("{} text after its first {} characters ({} bytes{}): {}", source,
                   kErrorExcerptChars, rest.size(),
                   logged < rest.size() ? fmt::format(", {} logged", logged) : std::string(),
                   rest_text);
  }
  return out;
}

const OcrEngineOptions& ocr_engine_options() {
  std::lock_guard lock(ocr_options_mutex());
  return ocr_options_slot();
}

// Applies to runs that start later; one that has already copied the options goes on with its old
// limits.
void set_ocr_engine_options(OcrEngineOptions options) {
  std::lock_guard lock(ocr_options_mutex());
  ocr_options_slot() = std::move(options);
}

// Blank and "tesseract" both yield the bare program name. Anything else must be an absolute path
// to an existing regular file that this process may execute, so "bin/tesseract" is refused before
// the disk is consulted.
std::expected<std::string, std::string> checked_ocr_program(std::string_view setting) {
  const std::string_view trimmed = core::trim(setting);
  if (trimmed.empty() || trimmed == "tesseract") return std::string("tesseract");
  const fs::path p{std::string(trimmed)};
  std::error_code ec;
  if (!p.is_absolute() || !fs::is_regular_file(p, ec) || ::access(p.c_str(), X_OK) != 0) {
    return std::unexpected(
        std::string("ocr_binary_path must be \"tesseract\" or the absolute path of an "
                    "executable file"));
  }
  return std::string(trimmed);
}

// The time-out is tested first because a killed child can carry a signal as well, and the time-out
// is the real reason. 30000 ms reads "30 s", 1500 ms stays "1500 ms", and exit code -1 appears as
// 0xffffffff.
std::string describe_child_end(const std::optional<int>& exit_code, const std::optional<int>& sig,
                               bool timed_out, std::chrono::milliseconds timeout) {
  if (timed_out) {
    if (timeout.count() % 1000 == 0) {
      return fmt::format("time-out after {} s (killed)", timeout.count() / 1000);
    }
    return fmt::format("time-out after {} ms (killed)", timeout.count());
  }
  if (sig) {
    const char* name = ::strsignal(*sig);
    return fmt::format("signal: {} ({})", *sig, name ? name : "unknown");
  }
  if (exit_code) {
    if (*exit_code < 0) return fmt::format("exit code: 0x{:x}", static_cast<unsigned>(*exit_code));
    return fmt::format("exit code: {}", *exit_code);
  }
  return "unknown end";
}

// Works through files in a folder of its own: the image is written there, the program puts its
// text beside it, and the text is read back before the folder's destructor removes everything.
// That destructor runs on the error returns too.
std::expected<std::string, std::string> tesseract_recognize(std::string_view program,
                                                            std::string_view bytes,
                                                            std::string_view file_name,
                                                            std::string_view languages) {
  const OcrEngineOptions options = ocr_engine_options();
  auto folder = OcrTempFolder::make(options.temp_root);
  if (!folder) return std::unexpected("cannot write temp file: " + folder.error());
  const fs::path input =
      folder->path() / (std::string(kTempPrefix) + "in." + tesseract_extension(file_name));
  const fs::path out_base = folder->path() / (std::string(kTempPrefix) + "out");
  {
    // The inner block closes the stream, which flushes it, before the program opens the file.
    std::ofstream file(input, std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file.good()) {
      return std::unexpected("cannot write temp file: " +
                             std::error_code(errno, std::generic_category()).message());
    }
  }
  const bool blank = core::trim(languages).empty();
  platform::Command command;
  command.program = std::string(program);
  // The output name goes without an extension because tesseract adds ".txt" itself. Blank
  // languages fall back to "eng"; a value such as "nld+eng" is passed on unchanged.
  command.args = {input.string(), out_base.string(), "-l",
                  blank ? std::string("eng") : std::string(languages)};
  command.timeout = options.tesseract_timeout;
  command.output_limit = kChildOutputLimit;
  auto run = platform::run_process(command);
  if (!run) return std::unexpected("tesseract failed to launch: " + run.error().message);
  if (!run->succeeded()) {
    return std::unexpected(fmt::format(
        "tesseract exited with {}: {}",
        describe_child_end(run->exit_code, run->signal, run->timed_out, options.tesseract_timeout),
        error_excerpt(run->err, "tesseract standard error")));
  }
  fs::path output = out_base;
  // += extends the file name, where /= would add a path component.
  output += ".txt";
  const auto text = platform::read_file(output);
  if (!text) return std::unexpected("cannot read tesseract output: " + text.error().message());
  return lossy_utf8(*text);
}

std::expected<std::string, std::string> probe_tesseract_version(std::string_view program) {
  const OcrEngineOptions options = ocr_engine_options();
  platform::Command command;
  command.program = std::string(program);
  command.args = {"--version"};
  command.timeout = options.probe_timeout;
  command.output_limit = 64 * 1024;
  auto run = platform::run_process(command);
  if (!run) {
    return std::unexpected(
        fmt::format("cannot run tesseract at {}: {}", program, run.error().message));
  }
  if (run->timed_out) {
    return std::unexpected(
        fmt::format("tesseract --version ended with {}",
                    describe_child_end(run->exit_code, run->signal, true, options.probe_timeout)));
  }
  // Standard output comes first, so the banner is taken from standard error only when standard
  // output is empty.
  const std::string joined = lossy_utf8(run->out) + lossy_utf8(run->err);
  std::string_view first = joined;
  if (const std::size_t nl = first.find('\n'); nl != first.npos) first = first.substr(0, nl);
  if (first.ends_with('\r')) first.remove_suffix(1);
  first = core::trim(first);
  if (first.empty()) return std::unexpected(std::string("tesseract returned no version banner"));
  return std::string(first);
}

// Lets one thread probe a program while others asking for the same one wait for its result.
// Failures are kept for the same time as successes, so a missing program is not started again at
// each request.
std::expected<std::string, std::string> cached_tesseract_probe(std::string_view program) {
  ProbeCache& cache = tesseract_probe_cache();
  std::unique_lock lock(cache.mu);
  auto [it, added] = cache.entries.try_emplace(std::string(program));
  for (;;) {
    ProbeEntry& entry = it->second;
    // The steady clock keeps an entry's age right when the system time is changed.
    if (entry.has_result && std::chrono::steady_clock::now() - entry.at < kProbeCacheLifetime) {
      return entry.result;
    }
    if (!entry.running) break;
    cache.done.wait(lock);
    // The lock was released during the wait, and clear_tesseract_probe_cache may have erased the
    // entry once its probe had ended. The old iterator could then dangle, so the entry is looked
    // up again or created anew.
    it = cache.entries.find(program);
    if (it == cache.entries.end()) it = cache.entries.try_emplace(std::string(program)).first;
  }
  // Set before the lock is released, so that threads arriving during the probe wait instead of
  // starting their own. Probes of other programs can proceed meanwhile.
  it->second.running = true;
  lock.unlock();
  auto result = probe_tesseract_version(program);
  lock.lock();
  ProbeEntry& entry = cache.entries[std::string(program)];
  entry.running = false;
  entry.has_result = true;
  entry.at = std::chrono::steady_clock::now();
  entry.result = result;
  // Wakes all waiters, since those of different programs share the condition and a single wake-up
  // could reach the wrong one.
  cache.done.notify_all();
  return result;
}

void clear_tesseract_probe_cache() {
  ProbeCache& cache = tesseract_probe_cache();
  std::lock_guard lock(cache.mu);
  // Running entries stay: erasing one would let a second probe of the same program start beside
  // the first. Such a probe still stores its result after the clearing.
  std::erase_if(cache.entries, [](const auto& kv) { return !kv.second.running; });
}

// The answer must be an object with a text member of type string. Lines are optional extras: an
// absent or odd list leaves result.lines empty, and a single odd line is skipped without failing
// the call.
std::expected<PavroOcrResult, std::string> pavro_recognize(std::string_view base_url,
                                                           std::string_view bytes,
                                                           std::string_view file_name) {
  const http::Client client(pavro_client_options(ocr_engine_options().pavro_timeout));
  http::MultipartBody body;
  body.parts.push_back(http::MultipartBody::Part{"image", std::string(bytes),
                                                 std::string(file_name),
                                                 std::string("application/octet-stream")});
  auto response =
      client.post(trim_slashes_right(base_url) + "/v1/ocr?profile=mobile", std::move(body));
  if (!response) return std::unexpected("pavro call failed: " + response.error().message);
  if (!response->ok()) {
    return std::unexpected(fmt::format("pavro returned {}: {}", http::status_text(response->status),
                                       error_excerpt(response->body, "pavro error answer")));
  }
  // With exceptions switched off, bad JSON comes back as a discarded value, which is tested next.
  json answer = json::parse(response->body, nullptr, false);
  if (answer.is_discarded()) return std::unexpected(std::string("pavro json: invalid JSON"));
  auto text = answer.is_object() ? answer.find("text") : answer.end();
  if (!answer.is_object() || text == answer.end() || !text->is_string()) {
    return std::unexpected(std::string("pavro response missing 'text' field"));
  }
  PavroOcrResult result;
  result.text = text->get<std::string>();
  if (auto lines = answer.find("lines"); lines != answer.end() && lines->is_array()) {
    for (const json& element : *lines) {
      if (!element.is_object()) continue;
      auto line_text = element.find("text");
      if (line_text == element.end() || !line_text->is_string() ||
          line_text->get_ref<const std::string&>().empty()) {
        continue;
      }
      OcrLine line;
      line.text = line_text->get<std::string>();
      if (auto bbox = element.find("bbox"); bbox != element.end() && bbox->is_object()) {
        line.x = bbox_member(*bbox, "x");
        line.y = bbox_member(*bbox, "y");
        line.width = bbox_member(*bbox, "width");
        line.height = bbox_member(*bbox, "height");
      }
      result.lines.push_back(std::move(line));
    }
  }
  return result;
}

// Posts the items in list order as parts that share the name "image". Any valid JSON is returned
// as it is; judging its shape is left to the caller, as recognize_pdf does.
std::expected<json, std::string> pavro_recognize_batch(std::string_view base_url,
                                                       const std::vector<PavroBatchItem>& items) {
  if (items.empty()) return std::unexpected(std::string("pavro batch: items leeg"));
  const http::Client client(pavro_client_options(ocr_engine_options().pavro_batch_timeout));
  http::MultipartBody body;
  for (const PavroBatchItem& item : items) {
    body.parts.push_back(http::MultipartBody::Part{"image", item.bytes, item.file_name,
                                                   std::string("application/octet-stream")});
  }
  auto response =
      client.post(trim_slashes_right(base_url) + "/v1/ocr/batch?profile=mobile", std::move(body));
  if (!response) return std::unexpected("pavro batch call failed: " + response.error().message);
  if (!response->ok()) {
    return std::unexpected(fmt::format("pavro batch returned {}: {}",
                                       http::status_text(response->status),
                                       error_excerpt(response->body, "pavro batch error answer")));
  }
  json answer = json::parse(response->body, nullptr, false);
  if (answer.is_discarded()) return std::unexpected(std::string("pavro batch json: invalid JSON"));
  return answer;
}

namespace {

// Room for the text of a long document and the images of a 25 MiB one.
constexpr std::size_t kPdfReaderOutputLimit = 64 * 1024 * 1024;
constexpr int kPdfReaderOutOfMemory = 3;

std::expected<fs::path, std::string> pdf_reader_program(const OcrEngineOptions& options) {
  if (options.pdf_reader) return *options.pdf_reader;
  auto dir = platform::executable_dir();
  if (!dir) return std::unexpected(std::string("the executable's folder is unknown"));
  return *dir / "tallvane-pdf-reader";
}

// The reader's records: kind byte, 8-byte little-endian length, payload.
std::expected<PdfReading, std::string> parse_pdf_reading(std::string_view out) {
  // The text starts as an error and the images as an empty list, so an answer without records
  // still parses and reports "no text record".
  PdfReading reading{std::unexpected(std::string("no text record")), std::vector<std::string>()};
  while (!out.empty()) {
    if (out.size() < 9) return std::unexpected(std::string("cut-off record"));
    const char kind = out[0];
    std::uint64_t length = 0;
    // Goes from the last byte to the first because the lowest comes first: 2C 01 followed by six
    // zeros gives 0x012C, or 300.
    for (int i = 7; i >= 0; --i) {
      length = (length << 8) | static_cast<unsigned char>(out[1 + static_cast<std::size_t>(i)]);
    }
    out.remove_prefix(9);
    // Compared as 64-bit values before the cast, so a huge length cannot shrink into one that
    // seems to fit.
    if (length > out.size()) return std::unexpected(std::string("cut-off record"));
    std::string payload(out.substr(0, static_cast<std::size_t>(length)));
    out.remove_prefix(static_cast<std::size_t>(length));
    switch (kind) {
      case 'T':
        reading.text = std::move(payload);
        break;
      case 't':
        reading.text = std::unexpected(std::move(payload));
        break;
      case 'I':
        // Once an 'i' record has replaced the list with an error, later images are dropped.
        if (reading.images) reading.images->push_back(std::move(payload));
        break;
      case 'i':
        reading.images = std::unexpected(std::move(payload));
        break;
      default:
        return std::unexpected(std::string("unknown record"));
    }
  }
  return reading;
}

}  // namespace

// Runs the reader as a child process with the PDF on its standard input and parses the records it
// prints. The first member of a failure is false when the reader cannot be found or started or
// gives a malformed answer, and true when a started reader hits a limit or ends badly.
std::expected<PdfReading, PdfReaderFailure> read_pdf(std::string_view pdf) {
  const OcrEngineOptions options = ocr_engine_options();
  auto program = pdf_reader_program(options);
  if (!program) return std::unexpected(PdfReaderFailure{false, program.error()});
  platform::Command command;
  command.program = program->string();
  // The memory limit is in bytes and the CPU limit in seconds, as the messages below assume.
  command.args = {std::to_string(options.pdf_memory_limit),
                  std::to_string(options.pdf_cpu_limit.count())};
  command.input = std::string(pdf);
  command.timeout = options.pdf_timeout;
  command.output_limit = kPdfReaderOutputLimit;
  auto run = platform::run_process(command);
  if (!run) {
    return std::unexpected(
        PdfReaderFailure{false, "PDF reader could not be started: " + run.error().message});
  }
  const std::string memory_text =
      fmt::format("memory limit of {} MiB reached", options.pdf_memory_limit / (1024 * 1024));
  // Comes before the signal test: a child killed for its time-out could otherwise be reported as
  // having used up its CPU time.
  if (run->timed_out) {
    return std::unexpected(PdfReaderFailure{
        true, describe_child_end(run->exit_code, run->signal, true, options.pdf_timeout)});
  }
  // Linux sends SIGXCPU at the soft CPU limit and SIGKILL at the hard one. An empty signal equals
  // neither.
  if (run->signal == SIGXCPU || run->signal == SIGKILL) {
    return std::unexpected(PdfReaderFailure{
        true, fmt::format("CPU time limit of {} s reached", options.pdf_cpu_limit.count())});
  }
  // Out of memory shows as our own exit status, or as the abort with which
  // the PDF library ends when an allocation fails.
  if (run->exit_code == kPdfReaderOutOfMemory || run->signal == SIGABRT ||
      run->err.find("Out of memory") != std::string::npos) {
    return std::unexpected(PdfReaderFailure{true, memory_text});
  }
  if (!run->succeeded()) {
    return std::unexpected(PdfReaderFailure{
        true,
        fmt::format("PDF reader ended with {}: {}",
                    describe_child_end(run->exit_code, run->signal, false, options.pdf_timeout),
                    error_excerpt(run->err, "PDF reader standard error"))});
  }
  // Tested before parsing, since shortened output would otherwise be reported as a cut-off record.
  if (run->out_truncated) {
    return std::unexpected(PdfReaderFailure{true, "PDF reader output above its limit"});
  }
  auto reading = parse_pdf_reading(run->out);
  if (!reading) {
    return std::unexpected(PdfReaderFailure{false, "PDF reader answer: " + reading.error()});
  }
  return std::move(*reading);
}

// A failed run and a failed text record both end up as one error string. Each call runs the reader
// anew, so a caller that needs text and images does better with one read_pdf.
std::expected<std::string, std::string> pdf_text_layer(std::string_view pdf) {
  auto reading = read_pdf(pdf);
  if (!reading) return std::unexpected(reading.error().reason);
  return std::move(reading->text);
}

std::expected<std::vector<std::string>, std::string> pdf_jpeg_images(std::string_view pdf) {
  auto reading = read_pdf(pdf);
  if (!reading) return std::unexpected(reading.error().reason);
  return std::move(reading->images);
}

// Three outcomes: a failure when the reader gives no reading, an empty optional when no usable
// text was found, or the text with its source, "pdf" or "pdf-images".
std::expected<std::optional<std::pair<std::string, std::string>>, PdfReaderFailure> recognize_pdf(
    std::string_view pdf, std::string_view base_url) {
  using Found = std::optional<std::pair<std::string, std::string>>;
  auto reading = read_pdf(pdf);
  if (!reading) return std::unexpected(std::move(reading.error()));
  // The text needs at least 40 bytes after trimming; 39 bytes, or an error in place of the text,
  // lead on to the images. Bytes are counted, so a euro sign counts as three.
  if (auto& text = reading->text; text && core::trim(*text).size() > 39) {
    return Found(std::make_pair(std::move(*text), std::string("pdf")));
  }
  auto& images = reading->images;
  if (!images || images->empty()) return Found();
  std::vector<PavroBatchItem> items;
  for (std::size_t i = 0; i < images->size(); ++i) {
    items.push_back(PavroBatchItem{fmt::format("page-{}.jpg", i + 1), std::move((*images)[i])});
  }
  auto answer = pavro_recognize_batch(base_url, items);
  if (!answer) {
    // A failed batch call is only logged and then treated like a PDF without usable text, not as a
    // reader failure.
    ocr_log().info("pavro batch on PDF images failed: {}", answer.error());
    return Found();
  }
  // Points into the answer, which therefore has to stay alive until the texts are copied. "items"
  // takes precedence, and "results" is tried when that is missing or not an array.
  const json* list = nullptr;
  if (answer->is_object()) {
    if (auto it = answer->find("items"); it != answer->end() && it->is_array()) {
      list = &*it;
    } else if (auto r = answer->find("results"); r != answer->end() && r->is_array()) {
      list = &*r;
    }
  }
  if (!list) return Found();
  std::vector<std::string> texts;
  for (const json& element : *list) {
    if (!element.is_object()) continue;
    if (auto t = element.find("text"); t != element.end() && t->is_string()) {
      texts.push_back(t->get<std::string>());
    }
  }
  if (std::ranges::none_of(texts, [](const std::string& t) { return !core::trim(t).empty(); })) {
    return Found();
  }
  std::string joined;
  // Blank texts keep their place if another one has content: "A", "" and "B" give A and B with two
  // page breaks between them.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += "\n\n--- page break ---\n\n";
    joined += texts[i];
  }
  return Found(std::make_pair(std::move(joined), std::string("pdf-images")));
}

}  // namespace tallvane::documents
