/*
 * Turns uploaded images and PDFs into text through three routes: a tesseract child process, HTTP
 * calls to the pavro service, and text or images taken straight from a PDF. The tesseract route
 * passes its input and output through files in a temporary folder that lives as long as the call.
 * recognize_pdf ties the PDF route together: it tries the text layer first and sends the embedded
 * JPEG images to pavro only when that yields too little. Failures come back as strings in
 * std::expected, or as nullopt from recognize_pdf. The engine options and the cache of version
 * probes are process-wide state, each with its own mutex.
 */
#include "api/ocr/ocr_engines.hpp"

#include <fmt/format.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <unistd.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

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
#include "http/client.hpp"
#include "http/response.hpp"
#include "platform/child_process.hpp"
#include "platform/file_io.hpp"

namespace tallvane::api::ocr {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kTempPrefix = "tallvane-ocr-";
// Caps the captured output of a recognition run, not the recognized text, which tesseract writes
// to a file that is read afterwards.
constexpr std::size_t kChildOutputLimit = 1024 * 1024;
// A probe result is reused this long: status pages poll, and a probe is a process start.
constexpr std::chrono::seconds kProbeCacheLifetime{10};

core::log::Logger& ocr_log() { return core::log::get("tallvane::api::ocr"); }

std::mutex& ocr_options_mutex() {
  static std::mutex mu;
  return mu;
}
// Holds default-constructed options until set_ocr_engine_options replaces them.
OcrEngineOptions& ocr_options_slot() {
  static OcrEngineOptions options;
  return options;
}

// A private folder for one run's files, removed with everything in it.
class OcrTempFolder {
 public:
  // The constructor is private, so an object exists only once its folder has been created, and the
  // destructor never removes a folder that this class did not make.
  static std::expected<OcrTempFolder, std::string> make(const std::optional<fs::path>& root) {
    std::error_code ec;
    const fs::path base = root ? *root : fs::temp_directory_path(ec);
    // Only the lookup of the system's temporary folder can set ec; with a given root it stays
    // clear.
    if (ec) return std::unexpected(ec.message());
    std::string pattern = (base / (std::string(kTempPrefix) + "XXXXXX")).string();
    // mkdtemp replaces the six X's in place and creates the folder with access for its owner only,
    // so afterwards pattern holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr) {
      return std::unexpected(std::error_code(errno, std::generic_category()).message());
    }
    return OcrTempFolder(fs::path(pattern));
  }
  // The source's path is cleared because a moved-from path has no guaranteed value: if it kept the
  // name, its destructor would delete the folder the new owner is still using.
  OcrTempFolder(OcrTempFolder&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  OcrTempFolder& operator=(OcrTempFolder&&) = delete;
  ~OcrTempFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit OcrTempFolder(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// Takes the lower-case extension of the last path component, with both slash kinds as separators,
// so the result never holds one and cannot lead out of the temporary folder. "scans/Invoice.PDF"
// gives "pdf"; "README" and ".profile" give "bin", since a dot in first place starts a hidden name
// and not an extension.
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

std::string trim_slashes_right(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

// The connect timeout is the smaller of the whole timeout and 10 s: a 60 s call gives up
// connecting after 10 s, a 3 s call after 3 s.
http::ClientOptions pavro_client_options(std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.timeout = timeout;
  options.connect_timeout = std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(10));
  return options;
}

// Reads one integer of a bounding box; a missing, fractional or non-numeric member counts as 0, so
// a bad box does not cost the line its text. Values outside 32 bits keep their low 32 bits:
// 4294967297 becomes 1. Unsigned values above INT64_MAX give 0 instead.
std::int32_t bbox_member(const json& bbox, const char* name) {
  auto it = bbox.find(name);
  if (it == bbox.end()) return 0;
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

// One program's probe state. While running is set, one thread is probing without the lock and the
// others wait; at and result mean something only once has_result is set.
struct ProbeEntry {
  bool running = false;
  bool has_result = false;
  std::chrono::steady_clock::time_point at;
  std::expected<std::string, std::string> result;
};

// The mutex guards the whole map, and the one condition variable serves every program, so a waiter
// may wake for another program's result and must check its own entry again.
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

const OcrEngineOptions& ocr_engine_options() {
  std::lock_guard lock(ocr_options_mutex());
  return ocr_options_slot();
}

void set_ocr_engine_options(OcrEngineOptions options) {
  std::lock_guard lock(ocr_options_mutex());
  ocr_options_slot() = std::move(options);
}

// Accepts an empty setting or the bare name "tesseract", and otherwise only an absolute path; the
// trimmed form is returned. The regular-file test is needed beside X_OK because a directory can
// pass X_OK too.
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

// The order of the tests matters: a child killed at its time limit may also carry a signal, and
// the time-out is the cause worth reporting. A limit of 30000 ms reads "30 s", while 1500 ms stays
// "1500 ms" because whole seconds would lose part of it.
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
    // Negative codes are shown as their 32-bit pattern: -1 becomes 0xffffffff.
    if (*exit_code < 0) return fmt::format("exit code: 0x{:x}", static_cast<unsigned>(*exit_code));
    return fmt::format("exit code: {}", *exit_code);
  }
  return "unknown end";
}

// Writes the bytes to a file, runs the program on it and reads the text file it leaves. The folder
// object must outlive the read of that output; its destructor then cleans up on each return path,
// errors included. Blank languages fall back to "eng".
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
    // The inner scope closes the stream, and so flushes its buffer, before the child opens the
    // file.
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
        lossy_utf8(run->err)));
  }
  // Tesseract adds ".txt" to the output base it is given, so the suffix is appended here in the
  // same way.
  fs::path output = out_base;
  output += ".txt";
  const auto text = platform::read_file(output);
  if (!text) return std::unexpected("cannot read tesseract output: " + text.error().message());
  return lossy_utf8(*text);
}

// Only a failed launch, a time-out or a blank first line is an error; the exit code is not looked
// at.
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
  // Standard error is appended because a version banner may be printed there; when standard output
  // is empty, the first line comes from standard error.
  const std::string joined = lossy_utf8(run->out) + lossy_utf8(run->err);
  std::string_view first = joined;
  if (const std::size_t nl = first.find('\n'); nl != first.npos) first = first.substr(0, nl);
  if (first.ends_with('\r')) first.remove_suffix(1);
  first = core::trim(first);
  if (first.empty()) return std::unexpected(std::string("tesseract returned no version banner"));
  return std::string(first);
}

// Lets one thread probe a program while others asking for the same one wait and share its result.
// Failures are cached like successes, so a missing program is not started again on each call
// within the lifetime.
std::expected<std::string, std::string> cached_tesseract_probe(std::string_view program) {
  ProbeCache& cache = tesseract_probe_cache();
  std::unique_lock lock(cache.mu);
  auto [it, added] = cache.entries.try_emplace(std::string(program));
  for (;;) {
    ProbeEntry& entry = it->second;
    if (entry.has_result && std::chrono::steady_clock::now() - entry.at < kProbeCacheLifetime) {
      return entry.result;
    }
    // No fresh result and nobody probing: this thread leaves the loop and does the probe itself.
    if (!entry.running) break;
    cache.done.wait(lock);
    // The wait releases the mutex, and a cache clear may erase the entry meanwhile, so the old
    // iterator cannot be trusted and the entry is looked up or created again.
    it = cache.entries.find(program);
    if (it == cache.entries.end()) it = cache.entries.try_emplace(std::string(program)).first;
  }
  it->second.running = true;
  // The child runs without the lock, so a slow probe does not hold up callers asking about other
  // programs.
  lock.unlock();
  auto result = probe_tesseract_version(program);
  lock.lock();
  ProbeEntry& entry = cache.entries[std::string(program)];
  entry.running = false;
  entry.has_result = true;
  entry.at = std::chrono::steady_clock::now();
  entry.result = result;
  cache.done.notify_all();
  return result;
}

void clear_tesseract_probe_cache() {
  ProbeCache& cache = tesseract_probe_cache();
  std::lock_guard lock(cache.mu);
  // Running entries stay, because waiters rely on their flag to avoid a second probe; the result
  // of such a probe is still stored when it ends.
  std::erase_if(cache.entries, [](const auto& kv) { return !kv.second.running; });
}

// Sends one image and requires a JSON object with a string "text", which may be empty. The "lines"
// array is optional: elements without a non-empty text are skipped, and the rest keep their order.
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
                                       lossy_utf8(response->body)));
  }
  // With exceptions switched off, a parse failure yields a discarded value, tested on the next
  // line.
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

// All images travel in one request as parts with the same field name, told apart by file name. The
// parsed answer is returned without a check of its shape, which is left to the caller; an empty
// list is refused before any request.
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
                                       lossy_utf8(response->body)));
  }
  json answer = json::parse(response->body, nullptr, false);
  if (answer.is_discarded()) return std::unexpected(std::string("pavro batch json: invalid JSON"));
  return answer;
}

std::expected<std::string, std::string> pdf_text_layer(std::string_view pdf) {
  // Poppler takes the length as an int, so a larger size would not survive the cast below.
  if (pdf.size() > static_cast<std::size_t>(INT32_MAX)) {
    return std::unexpected(std::string("PDF too large"));
  }
  // Poppler reads from the caller's buffer without copying it, so the bytes behind pdf must stay
  // valid while doc exists.
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
  if (!doc) return std::unexpected(std::string("PDF could not be read"));
  if (doc->is_locked()) return std::unexpected(std::string("PDF is encrypted"));
  std::string text;
  for (int i = 0; i < doc->pages(); ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    const poppler::byte_array bytes = page->text().to_utf8();
    // Separates pages; a page that cannot be created is skipped before this point and adds no
    // newline.
    if (i > 0) text += '\n';
    text.append(bytes.begin(), bytes.end());
  }
  return text;
}

// Collects the still-encoded bytes of image streams whose filter is, or includes, DCTDecode, the
// PDF name for JPEG data. No such image gives an empty list, not an error; qpdf reports damaged
// files by exception, which the catch turns into the error string.
std::expected<std::vector<std::string>, std::string> pdf_jpeg_images(std::string_view pdf) {
  try {
    QPDF doc;
    doc.setSuppressWarnings(true);
    doc.processMemoryFile("upload.pdf", pdf.data(), pdf.size());
    // Visited in ascending object number, whatever order the reader keeps.
    std::vector<std::pair<QPDFObjGen, QPDFObjectHandle>> objects;
    for (QPDFObjectHandle& obj : doc.getAllObjects()) objects.emplace_back(obj.getObjGen(), obj);
    std::ranges::stable_sort(objects,
                             [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& [objgen, obj] : objects) {
      if (!obj.isStream()) continue;
      QPDFObjectHandle dict = obj.getDict();
      if (!dict.getKey("/Subtype").isNameAndEquals("/Image")) continue;
      QPDFObjectHandle filter = dict.getKey("/Filter");
      bool dct = filter.isNameAndEquals("/DCTDecode");
      if (!dct && filter.isArray()) {
        for (QPDFObjectHandle& f : filter.getArrayAsVector()) {
          if (f.isNameAndEquals("/DCTDecode")) dct = true;
        }
      }
      if (!dct) continue;
      std::shared_ptr<Buffer> raw = obj.getRawStreamData();
      if (!raw || raw->getSize() == 0) continue;
      out.emplace_back(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
    }
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The second string names the route that gave the text, "pdf" or "pdf-images"; nullopt means
// neither gave any.
std::optional<std::pair<std::string, std::string>> recognize_pdf(std::string_view pdf,
                                                                 std::string_view base_url) {
  // At least 40 bytes must remain after trimming, so a scan whose text layer holds only a page
  // number goes on to its images. The count is in UTF-8 bytes, and the text is returned untrimmed.
  // An unreadable text layer also falls through to the images.
  if (auto text = pdf_text_layer(pdf); text && core::trim(*text).size() > 39) {
    return std::make_pair(std::move(*text), std::string("pdf"));
  }
  auto images = pdf_jpeg_images(pdf);
  if (!images || images->empty()) return std::nullopt;
  std::vector<PavroBatchItem> items;
  for (std::size_t i = 0; i < images->size(); ++i) {
    // Names count from 1 in list order: the first image becomes "page-1.jpg".
    items.push_back(PavroBatchItem{fmt::format("page-{}.jpg", i + 1), std::move((*images)[i])});
  }
  auto answer = pavro_recognize_batch(base_url, items);
  if (!answer) {
    ocr_log().info("pavro batch on PDF images failed: {}", answer.error());
    return std::nullopt;
  }
  // The answer's list is taken from "items", or from "results" when "items" is absent or not an
  // array.
  const json* list = nullptr;
  if (answer->is_object()) {
    if (auto it = answer->find("items"); it != answer->end() && it->is_array()) {
      list = &*it;
    } else if (auto r = answer->find("results"); r != answer->end() && r->is_array()) {
      list = &*r;
    }
  }
  if (!list) return std::nullopt;
  std::vector<std::string> texts;
  for (const json& element : *list) {
    if (!element.is_object()) continue;
    if (auto t = element.find("text"); t != element.end() && t->is_string()) {
      texts.push_back(t->get<std::string>());
    }
  }
  // Also true for an empty list, so an answer without any text ends here. Once one text has
  // content, blank ones are kept and still get their separator.
  if (std::ranges::none_of(texts, [](const std::string& t) { return !core::trim(t).empty(); })) {
    return std::nullopt;
  }
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += "\n\n--- page break ---\n\n";
    joined += texts[i];
  }
  return std::make_pair(std::move(joined), std::string("pdf-images"));
}

}  // namespace tallvane::api::ocr
