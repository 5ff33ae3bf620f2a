// tallvane-pdf-reader <address-space bytes> <cpu seconds>
//
// Reads one PDF from standard input and writes its text layer and its JPEG
// image streams to standard output, for a server that does not parse
// untrusted PDFs in its own process. The limits are set before anything is
// read, so a PDF that expands without bound ends this process, not the
// server. Output records: one kind byte, the payload length as 8 bytes
// little-endian, the payload:
//   'T' the text of all pages (pages joined by a line feed)
//   't' the text layer could not be read: the reason
//   'I' the raw bytes of one DCTDecode image stream, in object order
//   'i' the objects could not be read: the reason
// Exit status 0 when both parts were tried, 3 when memory ran out, 2 on bad
// arguments or input.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <sys/resource.h>
#include <unistd.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr int kExitOutOfMemory = 3;
constexpr int kExitBadCall = 2;

bool parse_count(const char* text, unsigned long long& out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtoull(text, &end, 10);
  return errno == 0 && end != nullptr && *end == '\0';
}

bool set_limit(int resource, rlim_t soft, rlim_t hard) {
  const rlimit limit{soft, hard};
  return ::setrlimit(resource, &limit) == 0;
}

bool write_all_out(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_record(char kind, std::string_view payload) {
  char head[9];
  head[0] = kind;
  std::uint64_t length = payload.size();
  for (int i = 0; i < 8; ++i) head[1 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return write_all_out(head, sizeof head) && write_all_out(payload.data(), payload.size());
}

bool read_all_input(std::string& out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

void quiet_poppler(const std::string&, void*) {}

bool text_layer(const std::string& pdf) {
  if (pdf.size() > static_cast<std::size_t>(INT_MAX)) return write_record('t', "PDF too large");
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
  if (!doc) return write_record('t', "PDF could not be read");
  if (doc->is_locked()) return write_record('t', "PDF is encrypted");
  std::string text;
  for (int i = 0; i < doc->pages(); ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    const poppler::byte_array bytes = page->text().to_utf8();
    if (i > 0) text += '\n';
    text.append(bytes.begin(), bytes.end());
  }
  return write_record('T', text);
}

bool jpeg_images(const std::string& pdf) {
  std::vector<std::string> images;
  try {
    QPDF doc;
    doc.setSuppressWarnings(true);
    doc.processMemoryFile("upload.pdf", pdf.data(), pdf.size());
    // Visited in ascending object number, whatever order the reader keeps.
    std::vector<std::pair<QPDFObjGen, QPDFObjectHandle>> objects;
    for (QPDFObjectHandle& obj : doc.getAllObjects()) objects.emplace_back(obj.getObjGen(), obj);
    std::stable_sort(objects.begin(), objects.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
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
      images.emplace_back(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return write_record('i', e.what());
  }
  for (const std::string& image : images) {
    if (!write_record('I', image)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long memory = 0;
  unsigned long long cpu_seconds = 0;
  if (argc != 3 || !parse_count(argv[1], memory) || !parse_count(argv[2], cpu_seconds) ||
      memory == 0 || cpu_seconds == 0) {
    std::fputs("usage: tallvane-pdf-reader <address-space bytes> <cpu seconds>\n", stderr);
    return kExitBadCall;
  }
  // First of all: nothing below runs without its limits. At the soft CPU
  // limit the kernel sends SIGXCPU (which ends the process), at the hard one
  // SIGKILL; no core file of a hostile document is written.
  if (!set_limit(RLIMIT_AS, memory, memory) ||
      !set_limit(RLIMIT_CPU, cpu_seconds, cpu_seconds + 1) || !set_limit(RLIMIT_CORE, 0, 0)) {
    std::fprintf(stderr, "cannot set limits: %s\n", std::strerror(errno));
    return kExitBadCall;
  }
  poppler::set_debug_error_function(quiet_poppler, nullptr);
  std::set_new_handler(nullptr);
  try {
    std::string pdf;
    if (!read_all_input(pdf)) {
      std::fputs("cannot read the PDF from standard input\n", stderr);
      return kExitBadCall;
    }
    if (!text_layer(pdf) || !jpeg_images(pdf)) return kExitBadCall;
  } catch (const std::bad_alloc&) {
    std::fputs("out of memory\n", stderr);
    return kExitOutOfMemory;
  }
  return 0;
}
