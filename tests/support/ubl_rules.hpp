// Runs the published EN 16931 and Peppol BIS business rules kept in
// tests/data/ubl over UBL documents, with Saxon (Java) as a child process.
// The EN 16931 rules run as shipped, compiled to XSLT; the Peppol rules ship
// as Schematron only, and tests/support/schematron_compile.xsl turns them
// into XSLT first (once per test process). Java's start-up is the cost, so
// each rule set runs once over a folder holding all the documents given.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tallvane::testing {

struct UblRuleFailure {
  std::string rule_set;  // "en16931" or "peppol"
  std::string id;        // the assert's id, e.g. "BR-CO-15", "PEPPOL-EN16931-R003"
  std::string flag;      // "fatal" or "warning"
  std::string text;      // the rule's message
  std::string document;  // file name of the document that failed it
};

// The failed fatal asserts of both rule sets over `documents` (warnings are
// left out: a document passes when this is empty). When a rule set cannot be
// run, or a document's result is missing, the result holds one failure with
// id "run" saying why, so a broken set-up never reads as a pass.
std::vector<UblRuleFailure> ubl_rule_failures(const std::vector<std::filesystem::path>& documents);

// Every failed assert, of any flag, of one compiled rule set (XSLT 2.0 that
// writes SVRL) over `documents`, labelled `rule_set`. One Java run.
std::vector<UblRuleFailure> ubl_rule_run(const std::filesystem::path& stylesheet,
                                         const std::vector<std::filesystem::path>& documents,
                                         const std::string& rule_set);

// Compiles a Schematron file (queryBinding xslt2) into XSLT that writes SVRL,
// at `out`. "" on success, else what went wrong. One Java run.
std::string compile_schematron(const std::filesystem::path& schematron,
                               const std::filesystem::path& out);

// tests/data/ubl in the source tree.
std::filesystem::path ubl_data_dir();

// One line per failure, for test messages.
std::string describe(const std::vector<UblRuleFailure>& failures);

}  // namespace tallvane::testing
