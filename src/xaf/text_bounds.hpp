// The longest text an audit file may bring into the company, per field: the
// maxLength the XAF 3.2 schema gives the element that fills it (a CLAIR file
// fills the same parsed fields and is held to the same bounds, except an
// address country, which CLAIR writes as a name of up to 50 characters).
// Where the schema sets no bound (dates, e-mail, website, the 9999-type
// descriptions) 999 holds, the schema's largest bounded text. Lengths count
// code points, not bytes.
// Thread-safety: a pure function.
#pragma once

#include <cstddef>
#include <string_view>

#include "storage/domain_error.hpp"
#include "xaf/parsed_auditfile.hpp"

namespace tallvane::xaf {

// The number of code points of a UTF-8 text.
std::size_t code_point_count(std::string_view text);

// Ok when every text of `file` is within its bound; else the first text over
// it, in file order: "error.xaf.text_too_long|field=<element>&max=<bound>",
// with "&id=<record id>" (a relation, account, VAT code, journal or booking
// number) and "&line=<line number>" where the text belongs to such a record.
storage::Result<void> check_text_bounds(const ParsedAuditfile& file);

}  // namespace tallvane::xaf
