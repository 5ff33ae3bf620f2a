// The thin clients through which the server obtains a receipt's text: the
// Tesseract program as a child process (argument vector, never a shell; a
// time-out that kills its process group; temporary files in a private
// folder removed on every path), its version probe (cached briefly, one run
// at a time), the local pavro OCR service over HTTP for one image or a batch,
// and a PDF's own text layer or its JPEG images, read in a child process
// under memory, CPU and time limits. Each returns its result or a plain
// failure text the caller wraps. Thread-safety: every call is
// independent; the probe cache carries its own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "documents/ocr_line.hpp"

namespace tallvane::documents {

struct PavroOcrResult {
  std::string text;
  std::vector<OcrLine> lines;
};

struct PavroBatchItem {
  std::string file_name;
  std::string bytes;
};

// Limits of the engines; the product values by default, shorter in tests.
struct OcrEngineOptions {
  std::chrono::milliseconds tesseract_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds probe_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds pavro_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds pavro_batch_timeout{std::chrono::seconds(120)};
  // Where the temporary folders go; none: the system's temporary folder.
  std::optional<std::filesystem::path> temp_root;
  // The PDF reader child (tallvane-pdf-reader); none: the one beside the
  // running executable. Its limits: address space, CPU time, wall time.
  std::optional<std::filesystem::path> pdf_reader;
  std::size_t pdf_memory_limit = std::size_t{512} * 1024 * 1024;
  std::chrono::seconds pdf_cpu_limit{20};
  std::chrono::milliseconds pdf_timeout{std::chrono::seconds(30)};
};

// The options every caller uses; tests may replace them.
const OcrEngineOptions& ocr_engine_options();
void set_ocr_engine_options(OcrEngineOptions options);

// The program a setting names: "tesseract" (PATH) when blank, else exactly
// "tesseract" or the absolute path of an executable file.
std::expected<std::string, std::string> checked_ocr_program(std::string_view setting);

// "exit code: 1", "exit code: 0x80000001", "signal: 9 (Killed)" or
// "time-out after 60 s (killed)".
std::string describe_child_end(const std::optional<int>& exit_code, const std::optional<int>& sig,
                               bool timed_out, std::chrono::milliseconds timeout);

// What of an outside program's or service's text (an error body, standard
// error) goes into a failure text: its first 300 characters, with
// backslashes and control characters escaped, and "…" when it was cut. The
// rest is logged under `source`, so the answer stays small and the log keeps
// what the service said.
inline constexpr std::size_t kErrorExcerptChars = 300;
std::string error_excerpt(std::string_view text, std::string_view source);

std::expected<std::string, std::string> tesseract_recognize(std::string_view program,
                                                            std::string_view bytes,
                                                            std::string_view file_name,
                                                            std::string_view languages);
std::expected<std::string, std::string> probe_tesseract_version(std::string_view program);
// The probe through a short-lived cache: concurrent callers for one program
// share one run, and a result is reused for a few seconds.
std::expected<std::string, std::string> cached_tesseract_probe(std::string_view program);
void clear_tesseract_probe_cache();

std::expected<PavroOcrResult, std::string> pavro_recognize(std::string_view base_url,
                                                           std::string_view bytes,
                                                           std::string_view file_name);
std::expected<nlohmann::json, std::string> pavro_recognize_batch(
    std::string_view base_url, const std::vector<PavroBatchItem>& items);

// What the PDF reader child made of a PDF: its text layer and its JPEG
// images, each or the reason it could not be read.
struct PdfReading {
  std::expected<std::string, std::string> text;
  std::expected<std::vector<std::string>, std::string> images;
};

// Why the PDF reader gave no reading: stopped at one of its limits (the PDF
// asked for more time or memory than a receipt may), or not run at all.
struct PdfReaderFailure {
  bool stopped_at_limit = false;
  std::string reason;
};

// Untrusted PDFs are parsed only in the reader child, under its limits.
std::expected<PdfReading, PdfReaderFailure> read_pdf(std::string_view pdf);

std::expected<std::string, std::string> pdf_text_layer(std::string_view pdf);
std::expected<std::vector<std::string>, std::string> pdf_jpeg_images(std::string_view pdf);
// The text of a PDF and its source ("pdf" or "pdf-images"), or none; fails
// only when the reader was stopped or could not run.
std::expected<std::optional<std::pair<std::string, std::string>>, PdfReaderFailure> recognize_pdf(
    std::string_view pdf, std::string_view base_url);

}  // namespace tallvane::documents
