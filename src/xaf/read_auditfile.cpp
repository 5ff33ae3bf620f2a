#include "xaf/read_auditfile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/text.hpp"
#include "xaf/text_bounds.hpp"
#include "xaf/xaf32_convert.hpp"
#include "xaf/xaf32_document.hpp"

namespace tallvane::xaf {

namespace {

// How much of an upload the version test looks at.
constexpr std::size_t kAuditfileHeadBytes = 2048;

// Strict UTF-8, as core::is_valid_utf8, eight bytes at a time over ASCII:
// an ASCII byte never stands inside a multi-byte character, so each run of
// other bytes between ASCII ones must be valid UTF-8 by itself.
bool xaf_valid_utf8(std::string_view bytes) {
  const char* const data = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    while (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    while (i < size && static_cast<unsigned char>(data[i]) < 0x80) ++i;
    if (i == size) break;
    std::size_t end = i;
    while (end < size && static_cast<unsigned char>(data[end]) >= 0x80) ++end;
    if (!core::is_valid_utf8(bytes.substr(i, end - i))) return false;
    i = end;
  }
  return true;
}

}  // namespace

bool is_clair_auditfile(std::string_view head) {
  // The whole head: decoded, a Latin-1 file's first 2048 bytes grow (each
  // accented byte becomes a three-byte U+FFFD), and a cut back to 2048 would
  // lose a marker that the file's own first 2048 bytes hold.
  return head.find("<auditfileVersion>CLAIR") != std::string_view::npos ||
         head.find("CLAIR2.") != std::string_view::npos;
}

storage::Result<ParsedAuditfile> parse_xaf32_auditfile(std::string_view bytes) {
  using storage::DomainError;
  if (!xaf_valid_utf8(bytes)) {
    return storage::fail(
        DomainError::import("Failed to read XAF file: stream did not contain valid UTF-8"));
  }
  const std::string declaration = fmt::format("xmlns=\"{}\"", kXaf32Namespace);
  if (bytes.find(declaration) == std::string_view::npos) {
    return storage::fail(DomainError::import(fmt::format(
        "Not a valid XAF 3.2 file: missing namespace declaration '{}'", kXaf32Namespace)));
  }
  // The declaration stays in the text: the record reader reads no attribute
  // but xsi:nil, so it needs neither removing nor a copy of the file.
  return read_convert_xaf32(bytes);
}

storage::Result<ParsedAuditfile> read_auditfile(std::string_view bytes) {
  const std::string head =
      core::utf8_lossy(bytes.substr(0, std::min(bytes.size(), kAuditfileHeadBytes)));
  auto file = is_clair_auditfile(head) ? parse_clair_auditfile(bytes) : parse_xaf32_auditfile(bytes);
  if (!file) return file;
  if (auto ok = check_text_bounds(*file); !ok) return storage::fail(std::move(ok.error()));
  return file;
}

}  // namespace tallvane::xaf
