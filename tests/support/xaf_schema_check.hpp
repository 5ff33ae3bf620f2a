// Checks an audit file against the published XAF 3.2 schema kept in
// tests/data/xaf, with xmllint run as a child process.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tallvane::testing {

// "" when the document is valid against `schema` (the test's
// TALLVANE_TESTDATA_DIR / "xaf" / "XmlAuditfileFinancieel3.2.xsd"); else what
// xmllint said, or why it could not run. Writes the document to a temporary
// file of its own.
std::string xaf_schema_errors(std::string_view document, const std::filesystem::path& schema);

}  // namespace tallvane::testing
