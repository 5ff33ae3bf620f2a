#include "xaf/read_auditfile.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.hpp"
#include "xaf/xaf32_convert.hpp"
#include "xaf/xaf32_document.hpp"

namespace tallvane::xaf {

namespace {

// How much of an upload the version test looks at.
constexpr std::size_t kAuditfileHeadBytes = 2048;

}  // namespace

bool is_clair_auditfile(std::string_view head) {
  if (head.size() > kAuditfileHeadBytes) {
    std::size_t end = kAuditfileHeadBytes;
    // Back to the start of the character that byte 2048 falls in.
    while (end > 0 && (static_cast<unsigned char>(head[end]) & 0xC0) == 0x80) --end;
    head = head.substr(0, end);
  }
  return head.find("<auditfileVersion>CLAIR") != std::string_view::npos ||
         head.find("CLAIR2.") != std::string_view::npos;
}

storage::Result<ParsedAuditfile> parse_xaf32_auditfile(std::string_view bytes) {
  using storage::DomainError;
  if (!core::is_valid_utf8(bytes)) {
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
  auto document = read_xaf32_document(bytes);
  if (!document) {
    return storage::fail(DomainError::import(fmt::format("XAF parse error: {}", document.error())));
  }
  return convert_xaf32(std::move(*document));
}

storage::Result<ParsedAuditfile> read_auditfile(std::string_view bytes) {
  const std::string head =
      core::utf8_lossy(bytes.substr(0, std::min(bytes.size(), kAuditfileHeadBytes)));
  if (is_clair_auditfile(head)) return parse_clair_auditfile(bytes);
  return parse_xaf32_auditfile(bytes);
}

}  // namespace tallvane::xaf
