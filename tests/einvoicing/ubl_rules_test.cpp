// The rule checks the e-invoice tests rely on: our Schematron compiler must
// give what the published, compiled EN 16931 rules give, and the Peppol rules
// it compiles must tell the published good and bad examples apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/ubl_rules.hpp"

namespace tallvane::testing {
namespace {

namespace fs = std::filesystem;

// Lists the files directly inside dir, without going into subfolders. Only the spellings .xml and
// .XML count. The sort is needed because directory_iterator gives entries in no specified order;
// with it both stylesheets get the same list on every machine. A missing folder makes the iterator
// throw, which fails the test.
std::vector<fs::path> ubl_rules_files_in(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string ext = entry.path().extension().string();
    if (ext == ".xml" || ext == ".XML") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

using UblRulesFound =
    std::map<std::string, std::vector<std::tuple<std::string, std::string, std::string>>>;

// Per document, its failures as (id, flag, text), in a fixed order.
UblRulesFound ubl_rules_by_document(const std::vector<UblRuleFailure>& failures) {
  // A document gets a key only through a failure, so one that passes is absent from the map. The
  // tests rely on this: contains(name) being false means that nothing was reported against it.
  UblRulesFound found;
  for (const UblRuleFailure& f : failures) {
    // A "run" entry keeps its id and flag but loses its text, so two stylesheets that both stop on
    // a document compare equal even when their messages differ.
    found[f.document].emplace_back(f.id, f.flag, f.id == "run" ? "" : f.text);
  }
  // Sorting makes the comparison blind to the order of the reports. Repeats stay in the list, so a
  // rule that fires twice in one result and once in the other still shows as a difference.
  for (auto& [document, list] : found) std::sort(list.begin(), list.end());
  return found;
}

// Looks at the id alone. A document without an entry gives false, so an expected failure is missed
// both when the document passed and when its name is misspelt.
bool ubl_rules_has(const UblRulesFound& found, const std::string& document, const std::string& id) {
  const auto it = found.find(document);
  if (it == found.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const auto& f) { return std::get<0>(f) == id; });
}

TEST(UblRules, CompiledSchematronAgreesWithThePublishedXslt) {
  const fs::path data = ubl_data_dir();
  const TempDir dir;
  const fs::path compiled = dir / "en16931.xsl";
  // An empty string means that the compile succeeded; otherwise the message appears in the test
  // output. The test has to stop here on failure, since the second run below needs the stylesheet
  // this call writes.
  ASSERT_EQ(
      compile_schematron(
          data / "en16931" / "schematron" / "EN16931-UBL-validation-preprocessed.sch", compiled),
      "");

  std::vector<fs::path> documents = ubl_rules_files_in(data / "en16931" / "examples");
  for (const fs::path& f : ubl_rules_files_in(data / "nl-testset" / "SI-UBL-2.0")) {
    documents.push_back(f);
  }
  const UblRulesFound published = ubl_rules_by_document(ubl_rule_run(
      data / "en16931" / "xslt" / "EN16931-UBL-validation.xslt", documents, "en16931"));
  const UblRulesFound ours = ubl_rules_by_document(ubl_rule_run(compiled, documents, "en16931"));
  // Map equality works in both directions: a failure that only one stylesheet reports, a different
  // flag or a different text breaks it, as does a document that fails in only one of the runs.
  EXPECT_EQ(ours, published);

  // The comparison means something only when the published rules do fail
  // documents, and stop on the two that make an XPath call fail.
  const struct {
    // The names are bare file names, as in the keys of the maps. One document may appear with
    // several ids, as BR-S-08_error does with BR-S-08 and UBL-CR-561.
    const char* document;
    const char* id;
  } expected[] = {
      {"SI-UBL-2.0-BR-01-error-none.xml", "BR-01"},
      {"SI-UBL-2.0_BR-CO-15_error_taxtotal.xml", "BR-CO-15"},
      {"SI-UBL-2.0_BR-S-08_error.xml", "BR-S-08"},
      {"SI-UBL-2.0_BR-S-08_error.xml", "UBL-CR-561"},
      {"SI-UBL-2.0_UBL-SR-11_error_multiple_legalentity_companyid.xml", "UBL-SR-11"},
      {"SI-UBL-2.0_UBL-SR-09_error_multiple_legalentity_registrationname.xml", "run"},
  };
  for (const auto& e : expected) {
    EXPECT_TRUE(ubl_rules_has(published, e.document, e.id)) << e.document << " " << e.id;
    EXPECT_TRUE(ubl_rules_has(ours, e.document, e.id)) << e.document << " " << e.id;
  }
  // The opposite check: at least this example has to come through with no failure, so a run that
  // fails every document cannot satisfy the test.
  EXPECT_FALSE(ours.contains("ubl-tc434-example1.xml"));
}

TEST(UblRules, PeppolRulesPassTheExamplesAndFailEachDutchRule) {
  const fs::path data = ubl_data_dir();
  const std::vector<fs::path> good = ubl_rules_files_in(data / "peppol-bis3" / "examples");
  const std::vector<fs::path> bad = ubl_rules_files_in(data / "nl-testset" / "Peppol-BIS-3");
  // The fixed counts keep the loops below from passing on an empty or incomplete folder, where
  // they would have little or nothing to check.
  ASSERT_EQ(good.size(), 9u);
  ASSERT_EQ(bad.size(), 9u);
  std::vector<fs::path> documents = good;
  documents.insert(documents.end(), bad.begin(), bad.end());

  const std::vector<UblRuleFailure> failures = ubl_rule_failures(documents);
  const UblRulesFound found = ubl_rules_by_document(failures);
  for (const fs::path& f : good) {
    EXPECT_FALSE(found.contains(f.filename().string())) << describe(failures);
  }
  for (const fs::path& f : bad) {
    // PB3_NL-R-001_CreditNote_error.xml fails NL-R-001, and so on; the
    // published EN 16931 rules have nothing against them.
    const std::string name = f.filename().string();
    // Skips the four characters "PB3_" and takes the next eight:
    // "PB3_NL-R-001_CreditNote_error.xml" gives "NL-R-001". A new file in this folder has to keep
    // that layout, or the wrong id is expected.
    const std::string rule = name.substr(4, 8);
    // Has to be an ASSERT, because found.at(name) below throws when the document has no failures.
    ASSERT_TRUE(found.contains(name)) << name;
    for (const auto& [id, flag, text] : found.at(name)) {
      EXPECT_EQ(id, rule) << name << ": " << text;
      EXPECT_EQ(flag, "fatal");
    }
  }
  // Grouping by document drops the rule set, so this is checked on the ungrouped list.
  for (const UblRuleFailure& f : failures) EXPECT_EQ(f.rule_set, "peppol") << describe({f});
}

// What the published rule files leave unexercised: within a pattern only the
// first rule whose context matches fires; patterns each see every node;
// schema, pattern and rule lets, namespaces and functions carry over.
TEST(UblRules, CompiledSchematronFiresTheFirstMatchingRulePerPattern) {
  const TempDir dir;
  // The global limit is read from the document, the unit belongs to the first pattern and the
  // amount to one rule, so LIMIT and UNIT pass or fail correctly only if all three scopes and the
  // f:twice function survive the compile.
  const fs::path schema = dir.write("rules.sch", R"sch(<?xml version="1.0"?>
<schema xmlns="http://purl.oclc.org/dsdl/schematron" queryBinding="xslt2">
  <ns prefix="t" uri="urn:test"/>
  <ns prefix="f" uri="urn:test:functions"/>
  <let name="limit" value="/t:doc/@limit"/>
  <function xmlns="http://www.w3.org/1999/XSL/Transform" name="f:twice">
    <param name="x"/>
    <sequence select="2 * number($x)"/>
  </function>
  <pattern>
    <let name="unit" value="'EUR'"/>
    <rule context="t:item[@kind = 'special']">
      <assert id="SPECIAL" flag="fatal" test="false()">special item</assert>
    </rule>
    <rule context="t:item">
      <let name="amount" value="f:twice(@amount)"/>
      <assert id="LIMIT" flag="fatal" test="$amount &lt;= $limit">over the limit</assert>
      <assert id="UNIT" flag="warning" test="@unit = $unit">other unit</assert>
    </rule>
  </pattern>
  <pattern>
    <rule context="t:item">
      <report id="SEEN" flag="warning" test="true()">seen</report>
    </rule>
  </pattern>
</schema>)sch");
  // With the limit at 10, the first item matches the special rule and stops there, although its
  // amount doubles to 200 and its unit is USD. The second doubles to 8 and has the right unit, so
  // it passes. The third doubles to 12 and breaks both LIMIT and UNIT.
  const fs::path document = dir.write("doc.xml", R"(<doc xmlns="urn:test" limit="10">
  <item kind="special" amount="100" unit="USD"/>
  <item amount="4" unit="EUR"/>
  <item amount="6" unit="USD"/>
</doc>)");
  const fs::path compiled = dir / "rules.xsl";
  ASSERT_EQ(compile_schematron(schema, compiled), "");
  std::vector<std::string> ids;
  for (const UblRuleFailure& f : ubl_rule_run(compiled, {document}, "own")) {
    ids.push_back(f.id + "/" + f.flag + "/" + f.text);
  }
  // This list is not sorted, so it also fixes the order: the failures of the first pattern in
  // document order, then those of the second, which sees all three items, the special one
  // included.
  EXPECT_EQ(ids,
            (std::vector<std::string>{"SPECIAL/fatal/special item", "LIMIT/fatal/over the limit",
                                      "UNIT/warning/other unit", "SEEN/warning/seen",
                                      "SEEN/warning/seen", "SEEN/warning/seen"}));
}

TEST(UblRules, ARunWithoutResultsIsAFailureOfEveryDocument) {
  const fs::path data = ubl_data_dir();
  const std::vector<fs::path> documents = {
      data / "peppol-bis3" / "examples" / "base-example.xml",
      data / "peppol-bis3" / "examples" / "vat-category-Z.xml",
  };
  const TempDir dir;
  // The tag is never closed, so this is not well-formed XML and no stylesheet can be loaded from
  // it.
  const fs::path broken = dir.write("broken.xsl", "<xsl:stylesheet");
  const std::vector<UblRuleFailure> failures = ubl_rule_run(broken, documents, "en16931");
  // One entry per document, not one for the whole run: a stylesheet that fails to load must not
  // look like two documents without failures.
  ASSERT_EQ(failures.size(), 2u) << describe(failures);
  for (const UblRuleFailure& f : failures) {
    EXPECT_EQ(f.id, "run");
    EXPECT_EQ(f.flag, "fatal");
  }
  // The same unreadable file given as a schema has to yield a message, as an empty string would
  // count as success.
  EXPECT_NE(compile_schematron(broken, dir / "out.xsl"), "");
}

}  // namespace
}  // namespace tallvane::testing
