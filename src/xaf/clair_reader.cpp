// The CLAIR 2.x reader. Until it is built a CLAIR file is refused as such.
#include <string>

#include "core/text.hpp"
#include "xaf/read_auditfile.hpp"

namespace tallvane::xaf {

storage::Result<ParsedAuditfile> parse_clair_auditfile(std::string_view) {
  return storage::fail(storage::DomainError::import("CLAIR audit files are not read yet"));
}

std::string decode_latin1(std::string_view bytes) { return core::latin1_to_utf8(bytes); }

}  // namespace tallvane::xaf
