// The annual-report set-up document: the export's shape, export and import
// into a second company (merge and replace) giving the same set-up, a
// restore adding nothing, and the import's refusals, each leaving nothing.
#include "annual_report/config_document.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/ledger_fixture.hpp"

namespace tallvane::annual_report {
namespace {

using core::json::Json;
using testing::kCompany;

// The export takes its moment as an argument and not from the clock, so the exported text can be
// compared exactly.
const core::Timestamp kExportMoment = *core::Timestamp::parse_rfc3339("2025-01-31T10:00:00Z");

// Gives company 'default' at least one row of every kind the document carries. The import tests
// write into 'other', which starts without any set-up.
class ConfigDocumentTest : public testing::LedgerDbTest {
 protected:
  void SetUp() override {
    LedgerDbTest::SetUp();
    add_company("other", "Andere BV");
    // The third company exists to own a stakeholder that is foreign to the others, and to show an
    // export with nearly nothing in it.
    add_company("third", "Derde BV");
    // Two ordinary sections and a calculated one. The calculated section has a formula and gets no
    // accounts; the other two have a NULL formula.
    exec(R"sql(INSERT INTO annual_report_sections
                 (company_id, parent, sort_order, label, show_detail, calculated, calculated_formula)
               VALUES ('default', 'pl_revenue', 1, 'Netto-omzet', 1, 0, NULL),
                      ('default', 'balance_assets', 1, 'Liquide middelen', 1, 0, NULL),
                      ('default', 'pl_revenue', 2, 'Brutomarge', 0, 1, 'pl_revenue - pl_cost_of_sales'))sql");
    // The section's id is looked up by its label, because the database hands out the ids.
    exec(
        R"sql(INSERT INTO annual_report_section_accounts (section_id, company_id, account_id, sub_label, sort_order)
               SELECT id, 'default', '1100', 'Bank', 1 FROM annual_report_sections WHERE label = 'Liquide middelen')sql");
    // The second placing has no sub-label, so the export has both a text and a NULL to carry over.
    exec(
        R"sql(INSERT INTO annual_report_section_accounts (section_id, company_id, account_id, sub_label, sort_order)
               SELECT id, 'default', '8000', NULL, 0 FROM annual_report_sections WHERE label = 'Netto-omzet')sql");
    exec(R"sql(INSERT INTO annual_report_texts (company_id, key, value)
               VALUES ('default', 'legal_form', 'Besloten vennootschap'), ('default', 'business_activity', 'Handel'))sql");
    // 'sh-1' is the stakeholder the profit share below refers to, so it has to be inserted first.
    // 'sh-x' belongs to 'third' and is used to try a link across companies.
    exec(R"sql(INSERT INTO stakeholders (id, company_id, name, role, share_pct, capital_account_id,
                                         current_account_id, interest_rate_pct, sort_order)
               VALUES ('sh-1', 'default', 'Jan de Vries', 'shareholder', '60.00', '0600', NULL, '0', 1),
                      ('sh-x', 'third', 'Derde Aandeelhouder', 'shareholder', '100.00', NULL, NULL, '0', 0))sql");
    exec(
        R"sql(INSERT INTO partner_profit_shares (company_id, stakeholder_id, fiscal_year, share_pct,
                                                  fixed_interest_amount, notes)
               VALUES ('default', 'sh-1', 2024, '60.00', '1000.00', 'vast'))sql");
    // The disposal date is left out and so stays NULL, the state of an asset still in use.
    exec(
        R"sql(INSERT INTO fixed_assets (id, company_id, description, category, purchase_date, purchase_price,
                                         depreciation_method, depreciation_years, asset_account_id,
                                         residual_value)
               VALUES ('fa-1', 'default', 'Laptop', 'ICT', '2024-02-01', '1500.00', 'linear', 3, '0200', '0'))sql");
    // Both rules have company scope. Global rules come on top of these only when the export is
    // asked for them.
    exec(
        R"sql(INSERT INTO account_suggestion_rules (scope, company_id, prefix, account_type, section_label, priority)
               VALUES ('company', 'default', '81', 'ProfitLoss', 'Netto-omzet', 10))sql");
    exec(
        R"sql(INSERT INTO account_exclusion_rules (scope, company_id, match_type, pattern, target_scope)
               VALUES ('company', 'default', 'keyword', 'prive', 'pl_all'))sql");
  }

  // A failed export marks the test as failed and gives a null document, since a function that
  // returns a value cannot use ASSERT. The error text is read only when the check fails.
  Json exported(std::string_view company, bool include_global = false) {
    auto doc = export_annual_report_config(db(), company, include_global, kExportMoment);
    EXPECT_TRUE(doc) << doc.error().display();
    return doc ? *doc : Json();
  }

  // The set-up without what names rows rather than content: the ids (links
  // resolved to the section's parent and label and the stakeholder's name),
  // the moment and the source.
  Json setup_of(std::string_view company) {
    Json doc = exported(company);
    std::map<std::string, std::string> stakeholder_names;
    // The names must be collected before the ids are erased, and before the profit shares are
    // rewritten, as those still refer to the ids.
    for (Json& s : doc["stakeholders"]) {
      stakeholder_names[s["id"].get<std::string>()] = s["name"].get<std::string>();
      s.erase("id");
    }
    // An id that is not among the document's stakeholders becomes an empty name here, so a share
    // with a broken link makes the set-ups differ instead of going unnoticed.
    for (Json& p : doc["profit_shares"])
      p["stakeholder_id"] = stakeholder_names[p["stakeholder_id"]];
    for (Json& s : doc["sections"]) s.erase("local_id");
    // The placing keeps its section label, so it can still be compared by content once the local
    // id is gone.
    for (Json& m : doc["section_accounts"]) m.erase("section_local_id");
    for (Json& a : doc["fixed_assets"]) a.erase("id");
    doc.erase("exported_at");
    doc.erase("source_company_id");
    return doc;
  }

  // A table name cannot be bound as a parameter, so it is joined into the statement; callers pass
  // fixed names only. The company is bound.
  std::int64_t rows_of(std::string_view table, std::string_view company) {
    return count(
        std::string("SELECT COUNT(*) FROM ") + std::string(table) + " WHERE company_id = ?1",
        {std::string(company)});
  }
};

TEST_F(ConfigDocumentTest, ExportWritesEveryArrayWithItsKeysAndLinks) {
  const Json doc = exported(kCompany);
  std::vector<std::string> keys;
  // The keys are walked in the order in which the document holds them, so the comparison fixes
  // their order as well as their names. A key that is added, dropped or moved fails the test.
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "version", "exported_at", "source_company_id", "include_global_rules",
                      "sections", "section_accounts", "texts", "stakeholders", "profit_shares",
                      "fixed_assets", "suggestion_rules", "exclusion_rules"}));
  EXPECT_EQ(doc["version"], 1);
  // The moment went in with Z and comes out with a numeric offset: the same instant in the
  // export's own notation.
  EXPECT_EQ(doc["exported_at"], "2025-01-31T10:00:00+00:00");
  EXPECT_EQ(doc["source_company_id"], "default");
  // Sections by parent in byte order, then sort order.
  ASSERT_EQ(doc["sections"].size(), 3u);
  // 'balance_assets' sorts before 'pl_revenue', so Liquide middelen comes first although it was
  // inserted second. Index 2 is then Brutomarge, the second revenue section.
  EXPECT_EQ(doc["sections"][0]["label"], "Liquide middelen");
  EXPECT_EQ(doc["sections"][0]["calculated_formula"], nullptr);
  // The database stores the flags as 0 and 1; the document holds true and false.
  EXPECT_EQ(doc["sections"][0]["show_detail"], true);
  EXPECT_EQ(doc["sections"][2]["calculated"], true);
  for (const Json& m : doc["section_accounts"]) {
    bool linked = false;
    for (const Json& s : doc["sections"]) {
      // The id and the label must agree on the same section. A placing whose id points to one
      // section and whose label names another is not linked.
      linked =
          linked || (s["local_id"] == m["section_local_id"] && s["label"] == m["section_label"]);
    }
    EXPECT_TRUE(linked) << m.dump();
  }
  EXPECT_EQ(doc["profit_shares"][0]["stakeholder_id"], doc["stakeholders"][0]["id"]);
  EXPECT_EQ(doc["fixed_assets"][0]["disposed_date"], nullptr);
  // Without global rules, just the one rule of each kind that the fixture made is exported.
  EXPECT_EQ(doc["suggestion_rules"].size(), 1u);
  EXPECT_EQ(doc["exclusion_rules"].size(), 1u);

  const Json with_global = exported(kCompany, true);
  EXPECT_EQ(with_global["include_global_rules"], true);
  // More than one means that global rules were added to the company's own. The exact number is
  // left open, so a change in the global rules does not touch this test.
  EXPECT_GT(with_global["suggestion_rules"].size(), 1u);
  EXPECT_GT(with_global["exclusion_rules"].size(), 1u);

  const Json empty = exported("third");
  // The arrays must be present even when there is nothing to put in them. Stakeholders are not in
  // the list because 'third' has one.
  for (const char* key : {"sections", "section_accounts", "texts", "profit_shares", "fixed_assets",
                          "suggestion_rules", "exclusion_rules"}) {
    EXPECT_TRUE(empty[key].empty()) << key;
  }
}

TEST_F(ConfigDocumentTest, ExportKeepsStoredTextsFlagsAndNullsAsTheyAre) {
  // A flag of 2 is neither of the usual values; everything other than 0 has to read as true.
  exec("UPDATE annual_report_sections SET show_detail = 2 WHERE label = 'Liquide middelen'");
  // "50" must not come out as "50.00", and a missing interest rate must stay null and not turn
  // into "0".
  exec("UPDATE stakeholders SET share_pct = '50', interest_rate_pct = NULL WHERE id = 'sh-1'");
  exec("UPDATE fixed_assets SET purchase_price = '1250.00' WHERE id = 'fa-1'");
  const Json doc = exported(kCompany);
  EXPECT_EQ(doc["sections"][0]["label"], "Liquide middelen");
  EXPECT_EQ(doc["sections"][0]["show_detail"], true);
  // Index 1 is account 8000 under Netto-omzet, as the placings follow the order of their sections.
  EXPECT_EQ(doc["section_accounts"][1]["sub_label"], nullptr);
  ASSERT_EQ(doc["stakeholders"].size(), 1u);
  // Comparing the dumped texts checks the order of the keys and the notation of the values too,
  // not only that the objects are equal.
  EXPECT_EQ(doc["stakeholders"][0].dump(), Json({{"id", "sh-1"},
                                                 {"name", "Jan de Vries"},
                                                 {"role", "shareholder"},
                                                 {"share_pct", "50"},
                                                 {"capital_account_id", "0600"},
                                                 {"current_account_id", nullptr},
                                                 {"interest_rate_pct", nullptr},
                                                 {"sort_order", 1}})
                                               .dump());
  // The share for 2024 is still 60.00 after the stakeholder's own share became 50: the two are
  // stored and exported separately.
  EXPECT_EQ(doc["profit_shares"][0].dump(), Json({{"stakeholder_id", "sh-1"},
                                                  {"fiscal_year", 2024},
                                                  {"share_pct", "60.00"},
                                                  {"fixed_interest_amount", "1000.00"},
                                                  {"notes", "vast"}})
                                                .dump());
  EXPECT_EQ(doc["fixed_assets"][0]["purchase_price"], "1250.00");
  EXPECT_EQ(doc["fixed_assets"][0]["depreciation_years"], 3);
}

TEST_F(ConfigDocumentTest, ImportIntoAnotherCompanyGivesTheSameSetUp) {
  const Json source = setup_of(kCompany);
  const Json doc = exported(kCompany);
  // The first round merges into an empty company. The second replaces what the first one left, and
  // the third replaces a set-up that was itself made by a replace. After each round the content
  // must equal the source, so nothing is doubled or lost.
  for (bool replace : {false, true, true}) {
    auto imported = import_annual_report_config(db(), "other", replace, doc);
    ASSERT_TRUE(imported) << imported.error().display();
    EXPECT_EQ(setup_of("other"), source) << (replace ? "replace" : "merge");
  }
  // The asset id is the source company's: the copy has an id of its own.
  EXPECT_EQ(text("SELECT company_id FROM fixed_assets WHERE id = 'fa-1'"), "default");
  // Still one asset after three imports: a replace takes the earlier copy away before it adds a
  // new one.
  EXPECT_EQ(rows_of("fixed_assets", "other"), 1);
  // The profit share follows the copied stakeholder.
  EXPECT_EQ(count("SELECT COUNT(*) FROM partner_profit_shares p JOIN stakeholders s ON s.id = "
                  "p.stakeholder_id AND s.company_id = p.company_id WHERE p.company_id = 'other'"),
            1);
}

// Here the whole document is compared, ids included, so stakeholder 'sh-1' and asset 'fa-1' must
// survive as the same rows and not come back under new ids. The second import shows that repeating
// it changes nothing either.
TEST_F(ConfigDocumentTest, RestoringTheOwnDocumentInMergeAddsNothing) {
  const Json before = exported(kCompany);
  for (int i = 0; i < 2; ++i) {
    auto imported = import_annual_report_config(db(), kCompany, false, before);
    ASSERT_TRUE(imported) << imported.error().display();
  }
  Json after = exported(kCompany);
  after["exported_at"] = before["exported_at"];
  EXPECT_EQ(after, before);
}

TEST_F(ConfigDocumentTest, MergeMovesAMappedAccountIntoTheImportedSection) {
  // A section of another name holds account 1100 in the target, while the document places 1100
  // under Liquide middelen. The two claims collide, and in merge the document wins.
  exec(
      "INSERT INTO annual_report_sections (company_id, parent, sort_order, label) VALUES "
      "('other', 'balance_assets', 5, 'Kas en bank')");
  exec(
      "INSERT INTO annual_report_section_accounts (section_id, company_id, account_id) SELECT "
      "id, 'other', '1100' FROM annual_report_sections WHERE label = 'Kas en bank'");
  ASSERT_TRUE(import_annual_report_config(db(), "other", false, exported(kCompany)));
  EXPECT_EQ(text("SELECT s.label FROM annual_report_section_accounts sa JOIN "
                 "annual_report_sections s ON s.id = sa.section_id WHERE sa.company_id = 'other' "
                 "AND sa.account_id = '1100'"),
            "Liquide middelen");
  // One placing is left, so the account has moved and is not listed in both sections, where its
  // balance would be reported twice.
  EXPECT_EQ(count("SELECT COUNT(*) FROM annual_report_section_accounts WHERE company_id = 'other' "
                  "AND account_id = '1100'"),
            1);
}

TEST_F(ConfigDocumentTest, RefusedItemsFailTheWholeImportNamingTheItem) {
  struct Case {
    std::string name;
    // Makes one change to a sound document, so that the refusal can only come from that change.
    std::function<void(Json&)> change;
    storage::DomainError::Kind kind;
    // Only the start of the message is compared, so for the rules the text after the item's name
    // is left open.
    std::string message_start;
  };
  using K = storage::DomainError::Kind;
  // There are two kinds of refusal. Validation errors name the array and the zero-based index of
  // the item, such as fixed_assets[0]. An unknown depreciation method, an unknown role and a
  // section without a parent come back as storage errors.
  const std::vector<Case> cases = {
      {"unknown depreciation method",
       [](Json& d) { d["fixed_assets"][0]["depreciation_method"] = "degressief"; }, K::Storage, ""},
      {"date not zero-padded", [](Json& d) { d["fixed_assets"][0]["purchase_date"] = "2024-2-1"; },
       K::Validation, "fixed_assets[0]: Invalid date for 'purchase_date': 2024-2-1"},
      {"disposal date not a date",
       [](Json& d) { d["fixed_assets"][0]["disposed_date"] = "31-12-2024"; }, K::Validation,
       "fixed_assets[0]: Invalid date for 'disposed_date': 31-12-2024"},
      {"price with a decimal comma",
       [](Json& d) { d["fixed_assets"][0]["purchase_price"] = "1.500,00"; }, K::Validation,
       "fixed_assets[0]: Invalid decimal for 'purchase_price': 1.500,00"},
      {"no depreciation years", [](Json& d) { d["fixed_assets"][0]["depreciation_years"] = 0; },
       K::Validation, "fixed_assets[0]: depreciation_years must be >= 1"},
      {"share with a percent sign", [](Json& d) { d["stakeholders"][0]["share_pct"] = "60%"; },
       K::Validation, "stakeholders[0]: Invalid decimal for 'share_pct': 60%"},
      {"unknown role", [](Json& d) { d["stakeholders"][0]["role"] = "eigenaar"; }, K::Storage, ""},
      {"blank stakeholder name", [](Json& d) { d["stakeholders"][0]["name"] = " \t"; },
       K::Validation, "stakeholders[0]: name is required"},
      {"interest not a decimal",
       [](Json& d) { d["profit_shares"][0]["fixed_interest_amount"] = "duizend"; }, K::Validation,
       "profit_shares[0]: Invalid decimal for 'fixed_interest_amount': duizend"},
      {"another company's stakeholder",
       [](Json& d) {
         // The document's own stakeholders are removed, so the share can only be resolved against
         // those of the target. 'sh-x' does exist, but in company 'third', and that must not be
         // enough.
         d["stakeholders"] = Json::array();
         d["profit_shares"][0]["stakeholder_id"] = "sh-x";
       },
       K::Validation, "profit_shares[0]: stakeholder 'sh-x' is not a stakeholder of this company"},
      {"blank rule prefix", [](Json& d) { d["suggestion_rules"][0]["prefix"] = "   "; },
       K::Validation, "suggestion_rules[0]: "},
      {"unknown rule scope", [](Json& d) { d["suggestion_rules"][0]["scope"] = "tenant"; },
       K::Validation, "suggestion_rules[0]: "},
      {"unknown match type", [](Json& d) { d["exclusion_rules"][0]["match_type"] = "regex"; },
       K::Validation, "exclusion_rules[0]: "},
      {"section without parent", [](Json& d) { d["sections"][0].erase("parent"); }, K::Storage, ""},
  };
  const Json good = exported(kCompany);
  for (bool replace : {false, true}) {
    // A set-up the failed import must leave as it is, also in mode replace.
    exec("DELETE FROM annual_report_texts WHERE company_id = 'other'");
    exec(
        "INSERT INTO annual_report_texts (company_id, key, value) VALUES ('other', 'eigen', "
        "'blijft')");
    for (const Case& c : cases) {
      // Each case starts from a fresh copy, so changes do not pile up.
      Json doc = good;
      c.change(doc);
      auto refused = import_annual_report_config(db(), "other", replace, doc);
      // Stops here if the import succeeded, because the lines below read its error.
      ASSERT_FALSE(refused) << c.name;
      EXPECT_EQ(refused.error().kind, c.kind) << c.name << ": " << refused.error().display();
      // Searching backwards from position 0 can match only at the very start, so this is a test
      // for a prefix.
      EXPECT_EQ(refused.error().message.rfind(c.message_start, 0), 0u)
          << c.name << ": " << refused.error().message;
      // The target had no rows in these tables, so every row found here is left over from the
      // failed import. With a bad exclusion rule, for example, the sections, stakeholders and
      // assets are all sound, and still none of them may remain.
      for (std::string_view table : {"annual_report_sections", "stakeholders", "fixed_assets",
                                     "partner_profit_shares", "account_suggestion_rules"}) {
        EXPECT_EQ(rows_of(table, "other"), 0) << c.name << ' ' << table;
      }
      EXPECT_EQ(text("SELECT value FROM annual_report_texts WHERE company_id = 'other'"), "blijft")
          << c.name;
    }
  }
}

TEST_F(ConfigDocumentTest, TargetAndGlobalRulesAreReadFromTheDocument) {
  struct Case {
    std::optional<std::string> body_company;
    Json data;
    std::string target;
    bool global;
  };
  // The target is the company named in the request, then the document's source company if that is
  // a text, then 'default'. A number, or a document that is an array, falls back to 'default'
  // instead of failing. A single global rule in either rule array is enough for true, also when it
  // follows a company rule.
  const std::vector<Case> cases = {
      {std::nullopt, Json::parse(R"({"source_company_id": "third"})"), "third", false},
      {"other", Json::parse(R"({"source_company_id": "third"})"), "other", false},
      {std::nullopt, Json::parse(R"({"source_company_id": 5})"), "default", false},
      {std::nullopt, Json::parse("[1, 2]"), "default", false},
      {std::nullopt, Json::parse(R"({"suggestion_rules": [{"scope": "company"}]})"), "default",
       false},
      {std::nullopt, Json::parse(R"({"exclusion_rules": [{"scope": "global"}]})"), "default", true},
      {std::nullopt,
       Json::parse(R"({"suggestion_rules": [{"scope": "company"}, {"scope": "global"}]})"),
       "default", true},
  };
  // Both functions take the raw document before any import, so each is tried on every shape,
  // including those that carry nothing for it.
  for (const Case& c : cases) {
    EXPECT_EQ(config_import_target(c.body_company, c.data), c.target) << c.data.dump();
    EXPECT_EQ(config_holds_global_rule(c.data), c.global) << c.data.dump();
  }
}

}  // namespace
}  // namespace tallvane::annual_report
