// The annual report's document over a small booked company: 2023 closed with
// the year-end close, 2024 with sales, purchases, costs, interest and the tax
// on the result. The section blocks at year-end balances and year movements,
// the result lines, the balance check with the result put into equity once
// and after tax, the exclusion of result accounts on unrounded amounts, the
// company's own size class and a mapped account outside the chart.
#include "annual_report/report_data.hpp"

#include "annual_report/capital_mutations.hpp"
#include "annual_report/section_tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "companies/year_end_close.hpp"
#include "journal/journal_service.hpp"
#include "report_data/report_loader.hpp"
#include "storage/journals_repo.hpp"
#include "storage/ledger_accounts_repo.hpp"
#include "storage/periods_repo.hpp"
#include "storage/settings.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::annual_report {
namespace {

using core::json::Json;
using testing::C;
using testing::D;
using testing::kCompany;

// Books two linked years. The 2024 sale that the tests count on comes from the base SetUp: nothing
// posted here touches 8000 in 2024, yet its revenue is 1000.00, with 1210.00 on 1300 and 210.00 on
// 1520.
class ReportDataTest : public testing::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    // A fatal failure in the base SetUp does not end this function by itself.
    if (HasFatalFailure()) return;
    const std::string company(kCompany);
    for (const auto& [id, description, type] :
         std::vector<std::tuple<const char*, const char*, storage::AccountType>>{
             {"0500", "Aandelenkapitaal", storage::AccountType::Balance},
             {"0590", "Resultaat lopend boekjaar", storage::AccountType::Balance},
             {"1650", "Te betalen vennootschapsbelasting", storage::AccountType::Balance},
             {"4500", "Rentelasten", storage::AccountType::ProfitLoss},
             {"7000", "Inkopen", storage::AccountType::ProfitLoss},
             {"9500", "Vennootschapsbelasting", storage::AccountType::ProfitLoss}}) {
      ASSERT_TRUE(storage::insert_ledger_account(
          db(), {company, id, description, type, std::nullopt, std::nullopt}));
    }
    ASSERT_TRUE(storage::insert_journal(
        db(), storage::Journal{company, "BEGIN", "Beginbalans", storage::JournalType::Opening}));
    ASSERT_TRUE(storage::setting_put(db(), company, "memo_journal", "MEM", std::nullopt));
    ASSERT_TRUE(storage::ensure_fiscal_periods(db(), company, 2023));

    book("MEM", "2023-01-05", {{"1100", "10000.00", D}, {"0500", "10000.00", C}});
    book("VERK", "2023-06-01",
         {{"1300", "1210.00", D}, {"8000", "1000.00", C}, {"1520", "210.00", C}});
    book("BANK", "2023-07-01", {{"4300", "400.00", D}, {"1100", "400.00", C}});
    // Both accounts are named before the close, and the expected 2023 figures rest on them: the
    // profit of 600 ends up in capital 0500 (10000 + 600 = 10600) with its counterpart on result
    // account 0590 (-600).
    ASSERT_TRUE(storage::setting_put(db(), company, "result_account", "0590", std::nullopt));
    ASSERT_TRUE(storage::setting_put(db(), company, "capital_account", "0500", std::nullopt));
    auto closed = companies::close_year(db(), company, 2023, {});
    ASSERT_TRUE(closed) << closed.error().display();

    // Together with the sale of 1000.00 these costs make the 2024 result: 1000 - 300 - 200 - 50 =
    // 450 before tax, and 350 after the 100 booked on 9500.
    book("BANK", "2024-04-01", {{"7000", "300.00", D}, {"1100", "300.00", C}});
    book("BANK", "2024-05-01", {{"4300", "200.00", D}, {"1100", "200.00", C}});
    book("BANK", "2024-06-01", {{"4500", "50.00", D}, {"1100", "50.00", C}});
    book("MEM", "2024-12-31", {{"9500", "100.00", D}, {"1650", "100.00", C}});
    const std::int64_t held = book(
        "VERK", "2024-07-01", {{"1300", "121.00", D}, {"8000", "100.00", C}, {"1520", "21.00", C}});
    // Counted, it would lift the 2024 revenue to 1100.00 and the assets by 121.00.
    exec("UPDATE transactions SET is_posted = 0 WHERE id = ?1", {held});

    section("balance_assets", 0, "Vlottende activa", {"1100", "1300"});
    section("balance_liabilities", 0, "Eigen vermogen", {"0500", "0590"});
    section("balance_liabilities", 1, "Kortlopende schulden", {"1520", "1650"});
    // A second section of the same label does not take the result again.
    section("balance_liabilities", 2, "EIGEN VERMOGEN", {});
    // The id is kept so that tests can map further accounts into the revenue section.
    revenue_section = section("pl_revenue", 0, "Netto-omzet", {"8000"});
    section("pl_cost_of_sales", 0, "Inkoopwaarde", {"7000"});
    section("pl_expenses", 0, "Huisvesting", {"4300"});
    section("pl_financial", 0, "Rente", {"4500"});
    section("pl_tax", 0, "Belastingen", {"9500"});
  }

  std::int64_t book(std::string_view journal, std::string_view day,
                    std::initializer_list<testing::LineSpec> lines) {
    auto id = journal::create_transaction(db(), testing::booking(journal, day, "boeking", lines));
    EXPECT_TRUE(id) << id.error().display();
    return id.value_or(0);
  }

  std::int64_t section(std::string_view parent, std::int64_t order, std::string_view label,
                       const std::vector<std::string>& accounts,
                       std::string_view company = kCompany) {
    exec(
        "INSERT INTO annual_report_sections (company_id, parent, sort_order, label) VALUES (?1, "
        "?2, ?3, ?4)",
        {std::string(company), std::string(parent), order, std::string(label)});
    // Read before map runs, whose inserts change the last rowid.
    const std::int64_t id = db().last_insert_rowid();
    for (const std::string& a : accounts) map(id, a, company);
    return id;
  }

  // Writes the mapping row without looking at the chart, which lets a test map an account that
  // does not exist there.
  void map(std::int64_t section_id, const std::string& account,
           std::string_view company = kCompany) {
    exec(
        "INSERT INTO annual_report_section_accounts (section_id, company_id, account_id) VALUES "
        "(?1, ?2, ?3)",
        {section_id, std::string(company), account});
  }

  Json generate(bool post_result, bool exclude = false, std::string_view company = kCompany) {
    // The instant is 2025-01-01 10:00:00.5 UTC; the offset of 3600 seconds turns it into
    // 11:00:00.500+01:00 in generated_at.
    const core::FixedClock clock(*core::Timestamp::from_unix(1'735'725'600, 500'000'000), 3600);
    auto doc = compute_annual_report_data(db(), clock, company, {2024, post_result, exclude});
    // A failure is recorded and an empty object returned, so the tests that expect an error call
    // compute_annual_report_data themselves.
    EXPECT_TRUE(doc) << doc.error().display();
    return doc.value_or(Json::object());
  }

  std::int64_t revenue_section = 0;
};

// Returns the keys in the order the object is iterated. The comparison relies on that being the
// order of insertion: company_id is expected before balance, which sorting by name would reverse.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST_F(ReportDataTest, BlocksResultLinesAndABalancedCheckWithTheResultAfterTaxInEquityOnce) {
  const Json doc = generate(true);
  EXPECT_EQ(
      keys_of(doc),
      (std::vector<std::string>{
          "company_id", "company_name", "company_city", "legal_form", "company_size", "fiscal_year",
          "previous_year", "fiscal_year_first_day", "fiscal_year_last_day", "generated_at",
          "balance", "profit_loss", "unmapped_accounts", "texts", "stakeholders", "fixed_assets"}));
  EXPECT_EQ(doc["fiscal_year_first_day"], "2024-01-01");
  EXPECT_EQ(doc["fiscal_year_last_day"], "2024-12-31");
  EXPECT_TRUE(doc["unmapped_accounts"].empty()) << doc["unmapped_accounts"].dump();
  EXPECT_EQ(doc["previous_year"], 2023);
  EXPECT_EQ(doc["generated_at"], "2025-01-01T11:00:00.500+01:00");

  // Section totals (current, previous) as the books give them by hand.
  struct Expected {
    Json block;
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> sections;
    std::pair<std::string, std::string> total;
  };
  // Assets in 2023 are 10000 - 400 on 1100 plus 1210 on 1300 = 10810. In 2024 the bank falls to
  // 9600 - 550 = 9050 and 1300 rises to 2420, together 11470. On the other side stand 10600 + 350
  // = 10950 of equity and 420 on 1520 plus 100 on 1650 = 520, again 11470. Interest is a cost, so
  // the financial block shows it as -50.00.
  const std::vector<Expected> blocks = {
      {doc["balance"]["assets"],
       {{"Vlottende activa", {"11470.00", "10810.00"}}},
       {"11470.00", "10810.00"}},
      // 2023's result is in the capital (closed) against the result account;
      // 2024's (350 after 100 tax) is put in; the second equity label takes nothing.
      {doc["balance"]["liabilities"],
       {{"Eigen vermogen", {"10950.00", "10600.00"}},
        {"Kortlopende schulden", {"520.00", "210.00"}},
        {"EIGEN VERMOGEN", {"0", "0"}}},
       {"11470.00", "10810.00"}},
      {doc["profit_loss"]["revenue"],
       {{"Netto-omzet", {"1000.00", "1000.00"}}},
       {"1000.00", "1000.00"}},
      {doc["profit_loss"]["cost_of_sales"], {{"Inkoopwaarde", {"300.00", "0"}}}, {"300.00", "0"}},
      {doc["profit_loss"]["expenses"],
       {{"Huisvesting", {"200.00", "400.00"}}},
       {"200.00", "400.00"}},
      {doc["profit_loss"]["financial"], {{"Rente", {"-50.00", "0"}}}, {"-50.00", "0"}},
  };
  for (const Expected& e : blocks) {
    ASSERT_EQ(e.block["sections"].size(), e.sections.size()) << e.block["parent"];
    for (std::size_t i = 0; i < e.sections.size(); ++i) {
      const Json& s = e.block["sections"][i];
      EXPECT_EQ(s["label"], e.sections[i].first);
      // Amounts are compared as text, so 0 and 0.00 are different answers: a section without
      // amounts gives the first, the differences in the balance check the second.
      EXPECT_EQ(s["current_total"], e.sections[i].second.first) << s["label"];
      EXPECT_EQ(s["previous_total"], e.sections[i].second.second) << s["label"];
    }
    EXPECT_EQ(e.block["total_current"], e.total.first) << e.block["parent"];
    EXPECT_EQ(e.block["total_previous"], e.total.second) << e.block["parent"];
  }
  const Json& liabilities = doc["balance"]["liabilities"]["sections"];
  // The flag marks the section that took the result. The second equity label lacks the key
  // altogether rather than holding false.
  EXPECT_EQ(liabilities[0]["post_result_destination"], true);
  EXPECT_FALSE(liabilities[2].contains("post_result_destination"));
  // The result goes into the section total and not onto an account line. For 2023 the total is
  // 10600 - 600 + 600 = 10600.00, while 0590 still shows the -600.00 left by the close; in 2024 it
  // is back at 0.
  EXPECT_EQ(liabilities[0]["accounts"][1], (Json{{"account_id", "0590"},
                                                 {"description", "Resultaat lopend boekjaar"},
                                                 {"sub_label", nullptr},
                                                 {"current", "0"},
                                                 {"previous", "-600.00"}}));

  const Json& pl = doc["profit_loss"];
  // Each line builds on the one before: 1000 - 300 = 700 gross, 700 - 200 = 500 operating, 500 -
  // 50 = 450 before tax. 2023 has no purchases or interest, so 1000 - 400 = 600 carries through.
  EXPECT_EQ(pl["gross_margin"], (Json{{"current", "700.00"}, {"previous", "1000.00"}}));
  EXPECT_EQ(pl["operating_result"], (Json{{"current", "500.00"}, {"previous", "600.00"}}));
  // The tax stays out of the account: it ends before tax.
  EXPECT_EQ(pl["result_before_tax"], (Json{{"current", "450.00"}, {"previous", "600.00"}}));
  // The tax of 100 shows up in the 350 put into equity instead, so the profit and loss block has
  // no member for it.
  EXPECT_FALSE(pl.contains("tax"));

  const Json& check = doc["balance"]["check"];
  EXPECT_EQ(check, (Json{{"assets_current", "11470.00"},
                         {"liabilities_current", "11470.00"},
                         {"assets_previous", "10810.00"},
                         {"liabilities_previous", "10810.00"},
                         {"diff_current", "0.00"},
                         {"diff_previous", "0.00"},
                         {"balanced_current", true},
                         {"balanced_previous", true}}));
}

// Not put into a section, the result after tax stands on its own line after
// the first equity section, so the balance sheet balances all the same; and
// with no equity section to put it into, it stands first.
TEST_F(ReportDataTest, WithoutPostingTheResultStandsOnItsOwnLineInEquity) {
  const Json doc = generate(false);
  const Json& liabilities = doc["balance"]["liabilities"];
  // The equity section shows its bare ledger balance here: 10600.00 in 2024, and 10600 - 600 =
  // 10000.00 in 2023. The result stands apart as 350.00 and 600.00, so the totals equal those of
  // the posted form.
  const std::vector<std::tuple<std::string, std::string, std::string>> want = {
      {"Eigen vermogen", "10600.00", "10000.00"},
      {"Resultaat boekjaar", "350.00", "600.00"},
      {"Kortlopende schulden", "520.00", "210.00"},
      {"EIGEN VERMOGEN", "0", "0"}};
  ASSERT_EQ(liabilities["sections"].size(), want.size()) << liabilities.dump();
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Json& s = liabilities["sections"][i];
    EXPECT_EQ(s["label"], std::get<0>(want[i]));
    EXPECT_EQ(s["current_total"], std::get<1>(want[i])) << s["label"];
    EXPECT_EQ(s["previous_total"], std::get<2>(want[i])) << s["label"];
    // The key is present on the result's own line alone, which tells it from a mapped section.
    EXPECT_EQ(s.contains("year_result"), i == 1) << s["label"];
    EXPECT_FALSE(s.contains("post_result_destination")) << s["label"];
  }
  EXPECT_EQ(liabilities["sections"][1]["accounts"], Json::array());
  EXPECT_EQ(liabilities["total_current"], "11470.00");
  const Json& check = doc["balance"]["check"];
  EXPECT_EQ(check["liabilities_current"], "11470.00");
  EXPECT_EQ(check["diff_current"], "0.00");
  EXPECT_EQ(check["diff_previous"], "0.00");
  EXPECT_EQ(check["balanced_current"], true);
  EXPECT_EQ(check["balanced_previous"], true);
  EXPECT_EQ(doc["balance"]["post_result_destination"], false);

  // The lower() in the condition catches both spellings, which leaves no equity section in the
  // list.
  exec(
      "UPDATE annual_report_sections SET label = 'Kapitaal' WHERE lower(label) = 'eigen vermogen'");
  // Asking for the result to be posted makes no difference without a section to take it: the
  // separate line comes back in both cases.
  for (const bool posting : {false, true}) {
    const Json again = generate(posting);
    const Json& first = again["balance"]["liabilities"]["sections"][0];
    EXPECT_EQ(first["label"], "Resultaat boekjaar") << posting;
    EXPECT_EQ(first["current_total"], "350.00") << posting;
    EXPECT_EQ(again["balance"]["check"]["balanced_current"], true) << posting;
  }
}

TEST_F(ReportDataTest, ExclusionWorksOnUnroundedAmountsAndChangesNothingWithoutAMatchingRule) {
  const std::string company(kCompany);
  for (const char* id : {"8100", "8200", "8300", "8900"}) {
    // The std::string makes this a comparison of characters; two char pointers would be compared
    // by address.
    ASSERT_TRUE(storage::insert_ledger_account(
        db(), {company, id, id == std::string("8900") ? "Nog uitzoeken" : "Omzet deel",
               storage::AccountType::ProfitLoss, std::nullopt, std::nullopt}));
    map(revenue_section, id);
  }
  // Booked in whole cents, 3 x 0.01 + 5.00 = 5.03, and then rewritten by SQL to 3 x 0.005 + 5.00 =
  // 5.015, so debit and credit stay equal.
  book("VERK", "2024-08-01",
       {{"1300", "5.03", D},
        {"8100", "0.01", C},
        {"8200", "0.01", C},
        {"8300", "0.01", C},
        {"8900", "5.00", C}});
  // Three amounts of half a cent (as an import in another currency leaves them).
  exec(
      "UPDATE transaction_lines SET amount = '0.005', base_amount = '0.005' WHERE account_id IN "
      "('8100', '8200', '8300')");
  // The amount in the condition keeps the other lines on 1300 as they are.
  exec(
      "UPDATE transaction_lines SET amount = '5.015', base_amount = '5.015' WHERE account_id = "
      "'1300' AND amount = '5.03'");

  struct Case {
    bool drop_rules;
    bool exclude;
    std::string revenue;
    std::string gross_margin;
    std::size_t lines;
  };
  // Sums come first and rounding last: 1000 + 0.015 + 5 = 1005.015 gives 1005.02, and without 8900
  // the sum 1000.015 gives 1000.02. Rounding each half cent to the even cent first would lose all
  // three and end at 1005.00 and 1000.00. The gross margin takes 300 off the unrounded sum,
  // 705.015 to 705.02. The line count covers 8000, 8100, 8200, 8300 and 8900, less the last when
  // excluded.
  for (const Case& c : {Case{false, false, "1005.02", "705.02", 5},
                        Case{false, true, "1000.02", "700.02", 4},  // "uitzoeken" is a global rule
                        Case{true, true, "1005.02", "705.02", 5}}) {
    // The rules stay gone after this, so the case that drops them has to come last; the comparison
    // after the loop relies on it too.
    if (c.drop_rules) exec("DELETE FROM account_exclusion_rules");
    const Json pl = generate(true, c.exclude)["profit_loss"];
    EXPECT_EQ(pl["revenue"]["total_current"], c.revenue) << c.exclude << c.drop_rules;
    EXPECT_EQ(pl["revenue"]["sections"][0]["current_total"], c.revenue);
    EXPECT_EQ(pl["revenue"]["sections"][0]["accounts"].size(), c.lines);
    EXPECT_EQ(pl["gross_margin"]["current"], c.gross_margin);
  }
  // Without a rule that applies, the flag changes nothing at all.
  Json with = generate(true, true);
  Json without = generate(true, false);
  // Leaves the time stamp out, so that the comparison is about the content of the report.
  with.erase("generated_at");
  without.erase("generated_at");
  EXPECT_EQ(with, without);
}

TEST_F(ReportDataTest, TheSizeClassIsTheCompanysOwnAndEmptyTextsGiveEmptyMembers) {
  add_company("acme", "Acme BV");
  // A report needs a section to exist; an empty one changes no figure.
  section("balance_assets", 0, "Vlottende activa", {}, "acme");
  // Set for the other company first: klein for acme then shows that a company without the setting
  // gets the default and not its neighbour's class.
  ASSERT_TRUE(storage::setting_put(db(), kCompany, "company_size", "middelgroot", std::nullopt));
  Json doc = generate(false, false, "acme");
  EXPECT_EQ(doc["company_size"], "klein");
  EXPECT_EQ(doc["company_name"], "Acme BV");
  // Texts that were not filled in give empty strings here and an empty object under texts, not
  // null.
  EXPECT_EQ(doc["company_city"], "");
  EXPECT_EQ(doc["legal_form"], "");
  EXPECT_EQ(doc["texts"], Json::object());
  EXPECT_EQ(doc["balance"]["check"]["balanced_current"], true);

  ASSERT_TRUE(storage::setting_put(db(), "acme", "company_size", "groot", std::nullopt));
  // The legal form is read from the texts, so one row fills both the member at the top and the
  // entry under texts.
  exec(
      "INSERT INTO annual_report_texts (company_id, key, value) VALUES ('acme', 'legal_form', "
      "'bv')");
  doc = generate(false, false, "acme");
  EXPECT_EQ(doc["company_size"], "groot");
  EXPECT_EQ(doc["legal_form"], "bv");
  EXPECT_EQ(doc["texts"], (Json{{"legal_form", "bv"}}));
  // The check in the other direction: storing groot for acme leaves this company's own class
  // alone.
  EXPECT_EQ(generate(false)["company_size"], "middelgroot");
}

// An account with an amount in the year that sits in no section of its own
// side is listed and the year does not balance, whatever the totals say; the
// partners share the result the capital screen divides.
TEST_F(ReportDataTest, AnAccountOutsideEverySectionIsListedAndTheYearIsNotBalanced) {
  // Leaves 4500 with its 50.00 of 2024 in no section.
  exec("DELETE FROM annual_report_section_accounts WHERE account_id = '4500'");
  // A balance account in a profit-and-loss section sits in none of its side.
  exec("DELETE FROM annual_report_section_accounts WHERE account_id = '1650'");
  map(revenue_section, "1650");
  // The partner holds 100 %, so the share compared below is the whole result that is divided.
  exec(
      "INSERT INTO stakeholders (id, company_id, name, role, share_pct, capital_account_id) "
      "VALUES ('p1', 'default', 'Vennoot', 'partner', '100', '0500')");
  const Json doc = generate(true);
  const Json& unmapped = doc["unmapped_accounts"];
  ASSERT_EQ(unmapped.size(), 2u) << unmapped.dump();
  EXPECT_EQ(unmapped[0]["account_id"], "1650");
  EXPECT_EQ(unmapped[0]["account_type"], "Balance");
  // Amounts in this list are debit minus credit, without the change of sign that the liabilities
  // block makes: the tax owed is -100.00, the interest cost 50.00.
  EXPECT_EQ(unmapped[0]["current"], "-100.00");
  EXPECT_EQ(unmapped[1]["account_id"], "4500");
  EXPECT_EQ(unmapped[1]["description"], "Rentelasten");
  EXPECT_EQ(unmapped[1]["account_type"], "ProfitLoss");
  EXPECT_EQ(unmapped[1]["current"], "50.00");
  EXPECT_EQ(unmapped[1]["previous"], "0");
  EXPECT_EQ(doc["balance"]["check"]["balanced_current"], false);
  // Neither account had an amount in 2023, so their missing place does not count against that
  // year.
  EXPECT_EQ(doc["balance"]["check"]["balanced_previous"], true);

  // The same share is worked out through the capital screen's function, so a difference between
  // screen and report fails here.
  auto screen = capital_mutations(db(), kCompany, 2024);
  ASSERT_TRUE(screen) << screen.error().display();
  ASSERT_EQ(screen->partners.size(), 1u);
  ASSERT_EQ(doc["stakeholders"].size(), 1u);
  // The document holds text and the screen a decimal, so the latter goes through the report's own
  // formatting first.
  EXPECT_EQ(doc["stakeholders"][0]["capital_mutation"]["share_of_result"],
            report_amount_text(screen->partners[0].share_of_result));
}

TEST_F(ReportDataTest, ACompanyWithoutSectionsHasNoReport) {
  exec("DELETE FROM annual_report_sections");
  // Called directly, since generate counts an error as a test failure.
  const core::FixedClock clock;
  auto doc = compute_annual_report_data(db(), clock, kCompany, {2024, false, false});
  ASSERT_FALSE(doc);
  // The message is one text: a key, a bar, then name=value pairs joined by an ampersand. It is
  // compared whole, so a changed path in either pair shows up here.
  EXPECT_EQ(doc.error().message,
            "error.annual_report.no_sections|apply_template=POST /api/v1/annual-report/"
            "apply-template&assign_accounts=POST /api/v1/annual-report/auto-assign-mappings");
}

TEST_F(ReportDataTest, AMappedAccountOutsideTheChartEndsTheReport) {
  // The mapping row exists but the chart has no 8999. The report stops and names the account
  // instead of dropping its line without notice.
  map(revenue_section, "8999");
  const core::FixedClock clock;
  auto doc = compute_annual_report_data(db(), clock, kCompany, {2024, false, false});
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().kind, storage::DomainError::Kind::NotFound);
  EXPECT_EQ(doc.error().entity, "LedgerAccount");
  EXPECT_EQ(doc.error().id, "8999");
}

// The two years' figures come from one pass over the lines; each list is
// what the report loader gives for that year and reading on its own, over a
// closed year, its opening, an unposted booking and the year after.
TEST_F(ReportDataTest, OnePassGivesEachYearsBalancesAndMovementsAsTheLoaderReadsThem) {
  // Turns a list into texts of id, debit, credit and balance. That compares order and scale as
  // well as amounts, and a mismatch prints readably.
  const auto rows_of = [](const std::vector<reports::AccountTotals>& list) {
    std::vector<std::string> rows;
    for (const auto& t : list) {
      rows.push_back(t.account.id + " " + t.debit.to_string() + " " + t.credit.to_string() + " " +
                     t.balance.to_string());
    }
    return rows;
  };
  // This class books nothing in 2022, the year before the first, and makes no booking of its own
  // in 2025, whose balances therefore rest on what is carried.
  for (const std::int32_t year : {2023, 2024, 2025}) {
    auto pair = report_data::load_year_pair_totals(db(), kCompany, year);
    ASSERT_TRUE(pair) << pair.error().display();
    // The lists are held by reference into pair, which lives until the end of this round of the
    // loop.
    const struct {
      const std::vector<reports::AccountTotals>& got;
      std::int32_t year;
      bool carried;
    } cases[] = {{pair->balances, year, true},
                 {pair->movements, year, false},
                 {pair->previous_balances, year - 1, true},
                 {pair->previous_movements, year - 1, false}};
    for (const auto& c : cases) {
      // The account type is left unset, as the lists of the pair are not split by type either.
      report_data::LineSelection selection;
      selection.fiscal_year = c.year;
      selection.carry_earlier_years = c.carried;
      auto expected = report_data::load_account_totals(db(), kCompany, selection);
      ASSERT_TRUE(expected) << expected.error().display();
      EXPECT_EQ(rows_of(c.got), rows_of(*expected)) << c.year << (c.carried ? " carried" : "");
    }
  }
  // Guards against an empty agreement: if carrying earlier years changed nothing, the comparisons
  // above would hold without proving anything about it.
  auto figures = report_data::load_year_pair_totals(db(), kCompany, 2024);
  ASSERT_TRUE(figures);
  bool any_carried = false;
  for (std::size_t i = 0; i < figures->balances.size(); ++i) {
    // Pairing by index relies on both lists holding the same accounts in the same order.
    any_carried = any_carried || figures->balances[i].balance != figures->movements[i].balance;
  }
  EXPECT_TRUE(any_carried);
}

}  // namespace
}  // namespace tallvane::annual_report
