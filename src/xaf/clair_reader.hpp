// xaf CLAIR reader — the pieces of `parse_clair_auditfile` (read_auditfile.hpp)
// that tests and the fuzz target use on their own. The reader decodes the
// upload, reads the records (clair_records.hpp) and converts them: it parses
// the fiscal year, the header dates, the Dutch journal-type names, the account
// type word, the periods and the debit and credit amounts, and refuses the
// whole file at the first value it cannot interpret.
//
// Decoding. A UTF-8 byte-order mark means UTF-8. Otherwise the XML
// declaration decides: when its encoding names ISO-8859-1
// (any case; also "latin1"), every byte is the character of the same number.
// Otherwise the upload is read as UTF-8, and as Latin-1 when it is not valid
// UTF-8. Only the declaration's encoding is rewritten to "UTF-8", because the
// text now is UTF-8; the same name elsewhere in the text (a description, a
// comment) is left as the file has it.
//
// Bookings. A line takes its booking's date when it has no effectiveDate. A
// line with a non-zero debitAmount and a non-zero creditAmount is refused,
// naming the line and its booking: which side is meant cannot be known.
// Booking and line numbers stay the file's text.
// Thread-safety: stateless functions.
#pragma once

#include <string>
#include <string_view>

namespace tallvane::xaf {

// The upload as UTF-8 text ready for the record reader (see Decoding above).
std::string decode_clair_text(std::string_view bytes);

}  // namespace tallvane::xaf
