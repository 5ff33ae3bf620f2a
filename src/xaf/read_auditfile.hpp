// Reading an uploaded audit file into a ParsedAuditfile: the version test and
// the two readers. Every failure is a DomainError of the Import kind whose
// text is an English sentence quoting the offending value; the first failure
// ends the read and nothing of the file is kept. Nothing is stored.
// Thread-safety: stateless functions.
#pragma once

#include <string>
#include <string_view>

#include "storage/domain_error.hpp"
#include "xaf/parsed_auditfile.hpp"

namespace tallvane::xaf {

// The namespace an XAF 3.2 file must declare as its default namespace.
inline constexpr std::string_view kXaf32Namespace = "http://www.auditfiles.nl/XAF/3.2";

// True when `head` holds "<auditfileVersion>CLAIR" or "CLAIR2.", anywhere:
// the caller gives the decoded first 2048 bytes of the file, which may come
// out longer than 2048 bytes.
bool is_clair_auditfile(std::string_view head);

// The XAF 3.2 reader: strict UTF-8, the namespace declaration required.
storage::Result<ParsedAuditfile> parse_xaf32_auditfile(std::string_view bytes);

// The CLAIR 2.x reader (clair_reader.cpp): UTF-8, or Latin-1 when the file
// says so or is not UTF-8.
storage::Result<ParsedAuditfile> parse_clair_auditfile(std::string_view bytes);

// Every byte as the character of the same number.
std::string decode_latin1(std::string_view bytes);

// The upload reader: the version test on the head (the first 2048 bytes, invalid
// UTF-8 replaced), then the matching reader on the whole upload, then the
// bounds of every text (check_text_bounds: "error.xaf.text_too_long").
storage::Result<ParsedAuditfile> read_auditfile(std::string_view bytes);

}  // namespace tallvane::xaf
