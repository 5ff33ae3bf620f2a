// Custom reports of a Dutch installation firm, booked end to end through the
// API: a chart, cost centres (Verkoop, Service, Werkplaats) and projects
// (WEB, NIEUWBOUW-12 with a sub-project), a year of bookings with sales at
// 21% and 9%, purchases, wages, a dollar purchase counted at its euro amount,
// a purchase held by an approval rule and lines left untagged. The lines are
// tagged one by one, in a batch and untagged again; the reports then run
// through the server and each figure is worked out by hand beside its check.
// Per account the figures agree with the trial balance, the profit and loss
// and the year comparison of the same dates.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "api_fixture.hpp"
#include "approvals/engine.hpp"
#include "approvals/seam.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"
#include "journal/approval_seam.hpp"
#include "support/booking_body.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::api::testing {
namespace {

using firm_json = nlohmann::ordered_json;
using tallvane::testing::dec;
using FirmLine = tallvane::testing::BookingLine;

constexpr const char* kFirmDr = "Debit";
constexpr const char* kFirmCr = "Credit";
const std::string kFirmReports = "/api/v1/custom-reports";

// The cells of a report answer by row code, each cell as its text ("null"
// for a missing percentage).
using FirmRows = std::map<std::string, std::vector<std::string>>;

// Keys the rows by their code, so the order of the answer is lost and a repeated code would keep
// just its last row. Tests that care about order therefore walk result["rows"] themselves.
FirmRows firm_rows_by_code(const firm_json& result) {
  FirmRows out;
  for (const firm_json& row : result["rows"]) {
    std::vector<std::string> cells;
    // A cell that is not null has to be a JSON string: get<std::string>() throws on a JSON number,
    // so an amount sent as a number ends the test here instead of being compared.
    for (const firm_json& cell : row["cells"])
      cells.push_back(cell.is_null() ? "null" : cell.get<std::string>());
    out[row["code"].get<std::string>()] = std::move(cells);
  }
  return out;
}

// Equal as amounts, whatever the scale each is written with.
bool firm_same_amount(const std::string& a, const std::string& b) {
  // The word "null" is no number and must not reach dec(). A missing percentage equals just
  // another missing one, so "null" against "0" is a difference, while "25" and "25.00" go on to
  // the decimal comparison and match.
  if (a == "null" || b == "null") return a == b;
  return dec(a) == dec(b);
}

// Expected cells are written with two decimals; the answer must hold the same amounts.
void expect_firm_rows(const firm_json& result, const FirmRows& expected) {
  const FirmRows got = firm_rows_by_code(result);
  // The counts are compared first: with equal counts and each expected code found below, an
  // unexpected extra row cannot slip through. An ASSERT leaves just this helper; the calling test
  // carries on with its next statement.
  ASSERT_EQ(got.size(), expected.size()) << result.dump();
  for (const auto& [code, cells] : expected) {
    auto it = got.find(code);
    ASSERT_NE(it, got.end()) << code << " missing in " << result.dump();
    ASSERT_EQ(it->second.size(), cells.size()) << code;
    // The index runs over both vectors, which the size check above allows.
    for (std::size_t i = 0; i < cells.size(); ++i)
      EXPECT_TRUE(firm_same_amount(it->second[i], cells[i]))
          << code << " column " << i << ": " << it->second[i] << " != " << cells[i];
  }
}

// Builds the whole firm anew for each test: SetUp creates the master data, then the dimensions,
// then the bookings, then the tags, each step using ids the earlier ones stored in the members.
// The tests themselves just read reports, apart from the one that also saves one. A changed
// amount, date or tag in these helpers moves the worked figures of several tests at once, so
// recompute them together.
class CustomReportsFirmTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so without this check
    // the setup would go on against a half-built fixture.
    if (HasFatalFailure()) return;
    // Must come before the purchases are booked: the test relies on the June purchase being held
    // by the rule that set_up_firm creates.
    tallvane::approvals::install_approval_engine();
    // The clock stands in 2025, after the last booking of 2025-06-01. Bookings and reports spell
    // out their own dates or years, so the figures do not depend on the day the tests run.
    clock_.set(*core::Timestamp::parse_rfc3339("2025-12-15T10:00:00+00:00"));
    add_user("boss", {{"default", "Admin"}}, {"default"}, true, "Beheerder");
    boss_ = add_session("boss");
    start();
    // ASSERT_NO_FATAL_FAILURE passes a fatal failure inside a helper on to SetUp, which then
    // stops. Otherwise the bookings would run without accounts and bury the first error under many
    // later ones.
    ASSERT_NO_FATAL_FAILURE(set_up_firm());
    ASSERT_NO_FATAL_FAILURE(set_up_dimensions());
    ASSERT_NO_FATAL_FAILURE(book_the_years());
    ASSERT_NO_FATAL_FAILURE(tag_the_lines());
  }

  void TearDown() override {
    // The three hooks are set through free functions and do not belong to the fixture object, so
    // they are cleared by hand. That way a later test in the same process does not start with the
    // approval hooks of this one.
    journal::set_transaction_rule_matcher(nullptr);
    journal::set_approver_notifier(nullptr);
    tallvane::approvals::set_entity_approval_step(nullptr);
    ApiTest::TearDown();
  }

  // Sends the request as the administrator and expects status 200, printing the request and the
  // answer otherwise. It uses EXPECT because gtest's fatal assertions need a function returning
  // void, so after a failure the caller still gets the body and has to cope with it.
  firm_json call(const std::string& method, const std::string& target,
                 const std::optional<firm_json>& body = std::nullopt) {
    auto r =
        as(boss_, method, target, body ? std::optional<std::string>(body->dump()) : std::nullopt);
    EXPECT_EQ(r.status, 200) << method << " " << target << " "
                             << (body ? body->dump() : std::string()) << ": " << r.body;
    // Parsing without exceptions gives a discarded value for a body that is not JSON. That body
    // comes back as a JSON string, so a comparison can still print it; a caller that looks up a
    // member needs an object and would throw on it.
    auto j = firm_json::parse(r.body, nullptr, false);
    return j.is_discarded() ? firm_json(r.body) : j;
  }

  firm_json preview(const firm_json& config) {
    return call("POST", kFirmReports + "/preview", firm_json{{"config", config}});
  }

  void set_up_firm() {
    // The account codes carry meaning for the reports: the tests select revenue as 8000-8999 and
    // costs as 4000-7999, and group accounts by their first one or two characters. 0500 is never
    // booked on, which is why no group "0" or "05" appears among the expected rows.
    struct Account {
      const char* id;
      const char* description;
      const char* type;
    } chart[] = {
        {"0500", "Eigen vermogen", "Balance"},
        {"1100", "Bank", "Balance"},
        {"1300", "Debiteuren", "Balance"},
        {"1510", "Te vorderen btw", "Balance"},
        {"1520", "Af te dragen btw hoog", "Balance"},
        {"1521", "Af te dragen btw laag", "Balance"},
        {"1600", "Crediteuren", "Balance"},
        {"4000", "Lonen", "ProfitLoss"},
        {"4300", "Huur", "ProfitLoss"},
        {"7000", "Inkoop materialen", "ProfitLoss"},
        {"8000", "Omzet installaties", "ProfitLoss"},
        {"8010", "Omzet service", "ProfitLoss"},
    };
    for (const Account& a : chart) {
      call("POST", "/api/v1/ledger",
           firm_json{{"company_id", "default"},
                     {"id", a.id},
                     {"description", a.description},
                     {"account_type", a.type}});
    }
    // The journal ids return in book() and INKOOP also in the approval rule, so renaming it in one
    // place would let the large purchase be posted.
    for (const auto& [id, name, type] : {std::tuple{"MEMO", "Memoriaal", "Memorial"},
                                         std::tuple{"VERKOOP", "Verkoopboek", "Sales"},
                                         std::tuple{"INKOOP", "Inkoopboek", "Purchase"}}) {
      call("POST", "/api/v1/journals",
           firm_json{{"company_id", "default"},
                     {"id", id},
                     {"description", name},
                     {"journal_type", type}});
    }
    // These ids are the relations on the receivable and payable lines of the bookings. CRED02 is
    // the American supplier of the dollar purchase, the one purchase booked without a VAT line.
    for (const auto& [id, name, country] :
         {std::tuple{"DEB01", "Woningstichting Zuid", "NL"},
          std::tuple{"CRED01", "Groothandel Installatie BV", "NL"},
          std::tuple{"CRED02", "Heatpump Supply Inc.", "US"}}) {
      call("POST", "/api/v1/relations",
           firm_json{{"company_id", "default"},
                     {"id", id},
                     {"name", name},
                     {"tax_registration_country", country},
                     {"street_address",
                      {{"street", "Industrieweg 4"},
                       {"city", "Eindhoven"},
                       {"postal_code", "5600AA"},
                       {"country", country}}},
                     {"bank_accounts", firm_json::array()}});
    }
    // Both years get their periods before anything is booked, since the bookings fall in 2024 as
    // well as 2025.
    call("POST", "/api/v1/periods?year=2024", firm_json::object());
    call("POST", "/api/v1/periods?year=2025", firm_json::object());
    // Purchases above 5000 wait for an approver: such a booking is held unposted.
    const firm_json group = call("POST", "/api/v1/groups/create",
                                 firm_json{{"company_id", "default"},
                                           {"name", "Goedkeurders"},
                                           {"permissions", {"booking.approve"}}});
    // This has to stop the setup before group["id"] is read below: on a const JSON object,
    // operator[] with a key that is absent is undefined behaviour, not an exception.
    ASSERT_TRUE(group.contains("id")) << group.dump();
    // Just the June purchase exceeds this limit, whether one takes its largest debit line
    // (6000.00) or its debit total (7260.00). The next largest purchase is the one of September
    // 2024 with a total of 3025.00, so the outcome does not hang on which of the two the rule
    // measures.
    const firm_json rule = call("POST", "/api/v1/approvals/rules/create",
                                firm_json{{"company_id", "default"},
                                          {"name", "Inkoop boven 5.000"},
                                          {"trigger",
                                           {{"type", "journal_and_amount"},
                                            {"journal_id", "INKOOP"},
                                            {"amount", "5000"},
                                            {"side", "debit"}}},
                                          {"approver_group_id", group["id"]},
                                          {"mode", "hard"}});
    ASSERT_EQ(rule.value("status", ""), "created") << rule.dump();
  }

  // Creates a dimension or a value and returns its id, or an empty string when the answer holds
  // none. set_up_dimensions checks the ids together at its end, so a failure here does not stop
  // the later calls.
  std::string make(const std::string& path, const firm_json& body) {
    const firm_json made = call("POST", "/api/v1/analysis" + path, body);
    // The check for an object comes first because call() may hand back a JSON string, on which
    // value() throws.
    return made.is_object() ? made.value("id", "") : "";
  }

  void set_up_dimensions() {
    // The dimensions come before their values, because each value names its dimension by the id
    // returned here.
    kp_ = make("/dimensions", {{"code", "KP"}, {"name", "Kostenplaats"}, {"sort_order", 1}});
    prj_ = make("/dimensions", {{"code", "PRJ"}, {"name", "Project"}, {"sort_order", 2}});
    verkoop_ = make("/values", {{"dimension_id", kp_}, {"code", "VERKOOP"}, {"name", "Verkoop"}});
    service_ = make("/values", {{"dimension_id", kp_}, {"code", "SERVICE"}, {"name", "Service"}});
    werkplaats_ =
        make("/values", {{"dimension_id", kp_}, {"code", "WERKPLAATS"}, {"name", "Werkplaats"}});
    web_ = make("/values", {{"dimension_id", prj_}, {"code", "WEB"}, {"name", "Website klant"}});
    nb12_ = make("/values",
                 {{"dimension_id", prj_}, {"code", "NIEUWBOUW-12"}, {"name", "Nieuwbouw 12"}});
    // The parent must exist already, as its id goes into the body. The reports keep the child
    // apart: in the workshop test the 1137.40 tagged with it stands on its own row and is not
    // added to the 800.00 of its parent.
    nb12_fase1_ = make("/values", {{"dimension_id", prj_},
                                   {"code", "NB12-FASE1"},
                                   {"name", "Fundering"},
                                   {"parent_id", nb12_}});
    // Walks over the members by pointer, so no string is copied, and ends the setup if one of the
    // ids stayed empty; a tag with an empty id would otherwise fail much later and less clearly.
    for (const std::string* id :
         {&kp_, &prj_, &verkoop_, &service_, &werkplaats_, &web_, &nb12_, &nb12_fase1_})
      ASSERT_FALSE(id->empty());
  }

  // One booking; its number. `held` when an approval rule keeps it unposted.
  std::int64_t book(const std::string& journal, const std::string& date,
                    const std::string& description, const std::vector<FirmLine>& lines,
                    const std::string& currency = "", const std::string& rate = "") {
    // Fiscal year and period are cut from the date, which therefore has to be written as
    // YYYY-MM-DD: "2025-03-20" gives year 2025 from the first four characters and period 3 from
    // "03". An empty currency and rate are passed on for the bookings in euros.
    const firm_json body =
        tallvane::testing::booking_body({"", journal, date, std::stoi(date.substr(0, 4)),
                                         std::stoi(date.substr(5, 2)), description, currency, rate},
                                        lines);
    const firm_json answer = call("POST", "/api/v1/journals/book?force=true", body);
    // A purchase held for approval is answered with "created" too, so this status says nothing
    // about posting. posted() reads that from the database.
    EXPECT_EQ(answer.value("status", ""), "created") << description << ": " << answer.dump();
    return answer.value("id", std::int64_t{0});
  }

  // Reads the flag straight from the table, giving 1 for a posted booking and 0 for a held one, so
  // the check does not lean on the reports under test.
  std::int64_t posted(std::int64_t tx) {
    return count("SELECT is_posted FROM transactions WHERE company_id = 'default' AND id = ?1",
                 {tx});
  }

  void book_the_years() {
    // 2024, the year compared against: rent 1000.00 (+21%), a sale of
    // 2000.00 (+21%) and materials 2500.00 (+21%).
    book("INKOOP", "2024-03-01", "Huur maart 2024",
         {{"4300", "1000.00", kFirmDr},
          {"1510", "210.00", kFirmDr},
          {"1600", "1210.00", kFirmCr, "CRED01", "H2024"}});
    book("VERKOOP", "2024-06-10", "Installatie 2024",
         {{"1300", "2420.00", kFirmDr, "DEB01", "V2024-1"},
          {"8000", "2000.00", kFirmCr, "DEB01"},
          {"1520", "420.00", kFirmCr}});
    book("INKOOP", "2024-09-15", "Materialen 2024",
         {{"7000", "2500.00", kFirmDr},
          {"1510", "525.00", kFirmDr},
          {"1600", "3025.00", kFirmCr, "CRED01", "M2024"}});

    // 2025. 1000.00 + 21% = 1210.00.
    t_jan_sale_ = book("VERKOOP", "2025-01-15", "V2025-1 installatie",
                       {{"1300", "1210.00", kFirmDr, "DEB01", "V2025-1"},
                        {"8000", "1000.00", kFirmCr, "DEB01"},
                        {"1520", "210.00", kFirmCr}});
    // 500.00 + 9% = 545.00.
    t_feb_service_ = book("VERKOOP", "2025-02-10", "V2025-2 onderhoud",
                          {{"1300", "545.00", kFirmDr, "DEB01", "V2025-2"},
                           {"8010", "500.00", kFirmCr, "DEB01"},
                           {"1521", "45.00", kFirmCr}});
    // 3000.00 + 21% = 3630.00.
    t_feb_sale_ = book("VERKOOP", "2025-02-20", "V2025-3 installatie",
                       {{"1300", "3630.00", kFirmDr, "DEB01", "V2025-3"},
                        {"8000", "3000.00", kFirmCr, "DEB01"},
                        {"1520", "630.00", kFirmCr}});
    // 800.00 + 21% = 968.00.
    t_materials_ = book("INKOOP", "2025-03-05", "Materialen maart",
                        {{"7000", "800.00", kFirmDr},
                         {"1510", "168.00", kFirmDr},
                         {"1600", "968.00", kFirmCr, "CRED01", "M2025-3"}});
    // USD 1234.56 at 0.9213 = 1137.400128 EUR: the books count 1137.40.
    t_usd_ = book("INKOOP", "2025-03-20", "Warmtepompen USA",
                  {{"7000", "1234.56", kFirmDr}, {"1600", "1234.56", kFirmCr, "CRED02", "US-77"}},
                  "USD", "0.9213");
    // Wages have no VAT line and go straight from the bank, so 1100 moves just here: its balance
    // over 2025 is -3000.00.
    t_wages_ = book("MEMO", "2025-04-25", "Lonen april",
                    {{"4000", "3000.00", kFirmDr}, {"1100", "3000.00", kFirmCr}});
    // 1250.00 + 21% = 1512.50.
    t_rent_ = book("INKOOP", "2025-05-01", "Huur mei",
                   {{"4300", "1250.00", kFirmDr},
                    {"1510", "262.50", kFirmDr},
                    {"1600", "1512.50", kFirmCr, "CRED01", "H2025"}});
    // 500.00 + 21% = 605.00, its revenue line left untagged.
    book("VERKOOP", "2025-05-10", "V2025-4 installatie",
         {{"1300", "605.00", kFirmDr, "DEB01", "V2025-4"},
          {"8000", "500.00", kFirmCr, "DEB01"},
          {"1520", "105.00", kFirmCr}});
    // 6000.00 + 21%: above the approval limit, so held and never counted.
    t_held_ = book("INKOOP", "2025-06-01", "Materialen nieuwbouw",
                   {{"7000", "6000.00", kFirmDr},
                    {"1510", "1260.00", kFirmDr},
                    {"1600", "7260.00", kFirmCr, "CRED01", "M2025-6"}});
    // The rent is a purchase in the same journal as the held one but stays under the limit with
    // 1512.50. The two checks together show that the rule picks by amount and does not hold the
    // whole journal.
    ASSERT_EQ(posted(t_rent_), 1);
    ASSERT_EQ(posted(t_held_), 0);
    // Two rows are expected because the debit and the credit line must both carry the rounded euro
    // amount; if just one did, the booking would no longer balance in euros. The comparison is on
    // the stored text, two decimals included.
    ASSERT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'default' AND "
                    "transaction_id = ?1 AND base_amount = '1137.40'",
                    {t_usd_}),
              2);
  }

  // Builds one tag as the routes take it. The same object serves as the whole body of /tag and as
  // an element of the list sent to /tag-batch.
  firm_json tag(std::int64_t tx, std::int64_t line, const std::string& dimension,
                const std::string& value) {
    return {{"transaction_id", tx},
            {"line_nr", line},
            {"dimension_id", dimension},
            {"value_id", value}};
  }

  // Tags just revenue and cost lines, never a VAT, bank, receivable or payable line. The first
  // sale goes through the single route, the rest through the batch, so both ways of tagging feed
  // the reports.
  void tag_the_lines() {
    const std::string lines = "/api/v1/analysis/lines";
    EXPECT_EQ(call("POST", lines + "/tag", tag(t_jan_sale_, 2, kp_, verkoop_)),
              firm_json({{"status", "tagged"}}));
    call("POST", lines + "/tag", tag(t_jan_sale_, 2, prj_, web_));
    // Thirteen tags: one for the service sale, which gets no project, and two for each of the
    // other six bookings. The held purchase is tagged like the posted ones on purpose of the
    // check: if it were missing from a report for lack of a tag, the test would not show that
    // unposted lines are left out.
    const firm_json batch = {
        {"tags",
         {tag(t_feb_service_, 2, kp_, service_), tag(t_feb_sale_, 2, kp_, verkoop_),
          tag(t_feb_sale_, 2, prj_, nb12_), tag(t_materials_, 1, kp_, werkplaats_),
          tag(t_materials_, 1, prj_, nb12_), tag(t_usd_, 1, kp_, werkplaats_),
          tag(t_usd_, 1, prj_, nb12_fase1_), tag(t_wages_, 1, kp_, werkplaats_),
          tag(t_wages_, 1, prj_, nb12_), tag(t_rent_, 1, kp_, service_),
          tag(t_rent_, 1, prj_, web_), tag(t_held_, 1, kp_, werkplaats_),
          tag(t_held_, 1, prj_, nb12_)}}};
    EXPECT_EQ(call("POST", lines + "/tag-batch", batch),
              firm_json({{"status", "tagged"}, {"count", 13}}));
    // The wages were put on the wrong project: off NIEUWBOUW-12, onto WEB.
    EXPECT_EQ(call("POST", lines + "/untag",
                   firm_json{{"transaction_id", t_wages_}, {"line_nr", 1}, {"dimension_id", prj_}}),
              firm_json({{"status", "untagged"}}));
    // Just the project tag was taken off, so the wages keep their cost centre. The workshop test
    // needs both: it still selects them by Werkplaats and now finds the 3000.00 under WEB.
    call("POST", lines + "/tag", tag(t_wages_, 1, prj_, web_));
  }

  // Revenue (credit minus debit on 8000-8999) per cost centre, a column per month.
  firm_json revenue_per_cost_centre(const std::string& from, const std::string& to) const {
    // The account range keeps the VAT and receivable lines out, so the January sale counts for
    // 1000.00 and not 1210.00. Revenue is booked on the credit side; credit minus debit turns it
    // into a positive figure. The dates are parameters so the same definition can be previewed
    // over the range that a saved report is run with.
    return {{"rows", {{"type", "dimension"}, {"dimension_id", kp_}}},
            {"columns", {{"type", "period"}, {"granularity", "month"}}},
            {"measure", "credit_minus_debit"},
            {"filter",
             {{"account_range", {"8000", "8999"}}, {"date_range", {{"from", from}, {"to", to}}}}}};
  }

  std::string boss_;
  std::string kp_, prj_, verkoop_, service_, werkplaats_, web_, nb12_, nb12_fase1_;
  // Transaction numbers handed out while booking, zero until then. The tags and the checks on
  // posting use them, so book_the_years has to run first.
  std::int64_t t_jan_sale_ = 0, t_feb_service_ = 0, t_feb_sale_ = 0, t_materials_ = 0, t_usd_ = 0,
               t_wages_ = 0, t_rent_ = 0, t_held_ = 0;
};

// Months without bookings keep their column: April and June hold nothing for any cost centre and
// still appear, filled with zeros.
TEST_F(CustomReportsFirmTest, RevenuePerCostCentreByMonthPreviewedAndRunSaved) {
  const firm_json result = preview(revenue_per_cost_centre("2025-01-01", "2025-06-30"));
  EXPECT_EQ(result["columns"],
            firm_json({"jan-2025", "feb-2025", "mrt-2025", "apr-2025", "mei-2025", "jun-2025"}));
  // January 1000.00 and February 3000.00 for Verkoop, the 9% service sale of
  // 500.00 in February, the untagged May sale of 500.00 on its own row.
  expect_firm_rows(result, {{"VERKOOP", {"1000.00", "3000.00", "0", "0", "0", "0"}},
                            {"SERVICE", {"0", "500.00", "0", "0", "0", "0"}},
                            {"(none)", {"0", "0", "0", "0", "500.00", "0"}}});
  // The row order is read from the answer itself, as the map used above sorts by code. The labels
  // come in alphabetical order with the untagged row in front, whose code "(none)" differs from
  // its label "(geen tag)".
  std::vector<std::string> labels;
  for (const firm_json& row : result["rows"]) labels.push_back(row["label"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"(geen tag)", "Service", "Verkoop"}));
  // Each total adds up the rows of its column, the untagged one included: February is 3000.00 +
  // 500.00 = 3500.00 and May consists of untagged revenue alone.
  std::vector<std::string> totals = result["totals"];
  const std::vector<std::string> expected_totals = {"1000.00", "3500.00", "0", "0", "500.00", "0"};
  // at() throws when the answer has fewer totals than months, where plain indexing would read past
  // the end.
  for (std::size_t i = 0; i < expected_totals.size(); ++i)
    EXPECT_TRUE(firm_same_amount(totals.at(i), expected_totals[i])) << i << ": " << totals.at(i);

  // Stored, then run over February and March only: equal to that preview.
  const firm_json made =
      call("POST", kFirmReports + "/create",
           firm_json{{"name", "Omzet per kostenplaats"},
                     {"config", revenue_per_cost_centre("2025-01-01", "2025-06-30")}});
  const std::string id = made.value("id", "");
  // The run below needs this id, so the test stops here when nothing was saved.
  ASSERT_FALSE(id.empty()) << made.dump();
  const firm_json run =
      call("POST", kFirmReports + "/run",
           firm_json{{"id", id}, {"date_from", "2025-02-01"}, {"date_to", "2025-03-31"}});
  EXPECT_EQ(run["columns"], firm_json({"feb-2025", "mrt-2025"}));
  // The untagged row has to be gone: its one sale is of May, outside these dates. The row count in
  // expect_firm_rows would fail if it came back as a row of zeros.
  expect_firm_rows(run, {{"VERKOOP", {"3000.00", "0"}}, {"SERVICE", {"500.00", "0"}}});
  // Compares the complete answers, labels and totals included. Objects of ordered_json keep their
  // members in a sequence, so a different member order would count as a difference too.
  EXPECT_EQ(run, preview(revenue_per_cost_centre("2025-02-01", "2025-03-31")));
}

TEST_F(CustomReportsFirmTest, CostsPerProjectOfTheWorkshopOnly) {
  // Two dimensions work together here: the filter selects lines by their cost centre and the rows
  // split what is left by project. The account range drops the VAT lines, which carry no tag
  // anyway, and the revenue.
  const firm_json config = {
      {"rows", {{"type", "dimension"}, {"dimension_id", prj_}}},
      {"columns", {{"type", "total"}}},
      {"sort", {{"by", "code"}, {"direction", "asc"}}},
      {"filter",
       {{"account_range", {"4000", "7999"}},
        {"date_range", {{"from", "2025-01-01"}, {"to", "2025-12-31"}}},
        {"dimension_filters", {{{"dimension_id", kp_}, {"value_ids", {werkplaats_}}}}}}}};
  const firm_json result = preview(config);
  // Werkplaats: materials 800.00 on NIEUWBOUW-12, the dollar purchase at its
  // 1137.40 euro on the sub-project, wages 3000.00 moved to WEB. The rent on
  // WEB belongs to Service, the 6000.00 held purchase is not in the books.
  EXPECT_EQ(result["columns"], firm_json({"Totaal"}));
  expect_firm_rows(
      result, {{"NB12-FASE1", {"1137.40"}}, {"NIEUWBOUW-12", {"800.00"}}, {"WEB", {"3000.00"}}});
  // Order by code, ascending, is checked on the answer's own sequence: NB12-FASE1 comes before
  // NIEUWBOUW-12 because "B" sorts before "I" in the second position.
  std::vector<std::string> codes;
  for (const firm_json& row : result["rows"]) codes.push_back(row["code"]);
  EXPECT_EQ(codes, (std::vector<std::string>{"NB12-FASE1", "NIEUWBOUW-12", "WEB"}));
  // 1137.40 + 800.00 + 3000.00 = 4937.40, the same sum the profit and loss test finds as total
  // expenses from February to April.
  EXPECT_TRUE(firm_same_amount(result["totals"][0], "4937.40")) << result["totals"];
}

TEST_F(CustomReportsFirmTest, AccountGroupsOfLevelOneAndTwo) {
  // The level is the number of leading characters of the account code that form a group: 1510
  // falls under "1" at level one and under "15" at level two. No account range is given, so
  // balance sheet and profit and loss accounts both take part.
  const auto groups = [&](int level) {
    return preview({{"rows", {{"type", "account_group"}, {"level", level}}},
                    {"columns", {{"type", "total"}}},
                    {"filter", {{"date_range", {{"from", "2025-01-01"}, {"to", "2025-12-31"}}}}}});
  };
  // Debit minus credit of 2025's posted lines, by the code's first characters:
  // 1100 -3000.00; 1300 1210+545+3630+605 = 5990.00; 1510 168+262.50 = 430.50;
  // 1520 -210-630-105 = -945.00; 1521 -45.00; 1600 -968-1137.40-1512.50 = -3617.90;
  // 4000 3000.00; 4300 1250.00; 7000 800+1137.40 = 1937.40; 8000/8010 -5000.00.
  expect_firm_rows(
      groups(1),
      {{"1", {"-1187.40"}}, {"4", {"4250.00"}}, {"7", {"1937.40"}}, {"8", {"-5000.00"}}});
  // The same lines split finer: 11, 13, 15 and 16 add up to -3000.00 + 5990.00 - 559.50 - 3617.90
  // = -1187.40, the figure of group "1" above, and 40 and 43 to the 4250.00 of group "4".
  expect_firm_rows(groups(2), {{"11", {"-3000.00"}},
                               {"13", {"5990.00"}},
                               {"15", {"-559.50"}},
                               {"16", {"-3617.90"}},
                               {"40", {"3000.00"}},
                               {"43", {"1250.00"}},
                               {"70", {"1937.40"}},
                               {"80", {"-5000.00"}}});
  // Posted bookings balance, so debit minus credit over the complete chart is zero. A held booking
  // that was wrongly counted would balance as well and not show here; the rows above are what
  // would catch it.
  EXPECT_TRUE(firm_same_amount(groups(2)["totals"][0], "0"));
}

TEST_F(CustomReportsFirmTest, YearAgainstLastYearWithVarianceAndInsights) {
  // No date range is set, as the two years in the columns choose the lines. The smallest change,
  // 250.00 or 25%, still lies above both thresholds, and top_n of 5 is more than the three
  // accounts that changed, so none of them is cut off.
  const firm_json config = {
      {"rows", {{"type", "account"}}},
      {"columns",
       {{"type", "comparison"},
        {"current_year", 2025},
        {"previous_year", 2024},
        {"include_variance", true}}},
      {"filter", {{"account_range", {"4000", "7999"}}}},
      {"insights",
       {{"enabled", true}, {"percent_threshold", 20}, {"amount_threshold", 100}, {"top_n", 5}}}};
  const firm_json result = preview(config);
  // The cells of a row follow these columns: current year, previous year, difference, percentage
  // of the previous year. With a previous year of zero there is nothing to divide by, hence the
  // null for the wages.
  EXPECT_EQ(result["columns"], firm_json({"2025", "2024", "Δ", "%"}));
  // Lonen new in 2025 (no percentage); Huur 1250.00 against 1000.00, +25%;
  // materials 1937.40 against 2500.00: -562.60, -562.60 / 2500.00 = -22.504%.
  expect_firm_rows(result, {{"4000", {"3000.00", "0", "3000.00", "null"}},
                            {"4300", {"1250.00", "1000.00", "250.00", "25"}},
                            {"7000", {"1937.40", "2500.00", "-562.60", "-22.504"}}});
  // Totals 6187.40 against 3500.00: +2687.40, 76.7828571428...%.
  const firm_json& totals = result["totals"];
  // The size has to be settled before the indexing below: reading past the end of a const JSON
  // array is undefined behaviour.
  ASSERT_EQ(totals.size(), 4u) << totals;
  EXPECT_TRUE(firm_same_amount(totals[0], "6187.40"));
  EXPECT_TRUE(firm_same_amount(totals[1], "3500.00"));
  EXPECT_TRUE(firm_same_amount(totals[2], "2687.40"));
  // 2687.40 / 3500.00 is a repeating fraction, so just the first 15 characters are compared: "76."
  // and twelve decimals. The check does not fix how many digits the server keeps after those.
  EXPECT_EQ(totals[3].get<std::string>().substr(0, 15), "76.782857142857") << totals[3];

  // Largest change first.
  const std::vector<std::vector<std::string>> expected = {
      {"4000", "increase", "Lonen heeft in jaar een nieuwe post van €3000,00 (vorig jaar nog €0)."},
      {"7000", "decrease",
       "Inkoop materialen is in jaar €562,60 (23%) lager dan vorig jaar (nu €1937,40, was "
       "€2500,00)."},
      {"4300", "increase",
       "Huur is in jaar €250,00 (25%) hoger dan vorig jaar (nu €1250,00, was €1000,00)."}};
  // The order follows the size of the change without its sign: 3000.00, then 562.60, then 250.00.
  // The sentences carry the sign in the words "hoger" and "lager" and show whole percentages, so
  // -22.504 in the row becomes 23% in the text.
  const firm_json& insights = result["insights"];
  ASSERT_EQ(insights.size(), expected.size()) << insights.dump();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(insights[i]["row_code"], expected[i][0]);
    EXPECT_EQ(insights[i]["direction"], expected[i][1]);
    EXPECT_EQ(insights[i]["sentence_nl"], expected[i][2]);
    EXPECT_EQ(insights[i]["period_label"], "jaar");
  }
  // A new item has no percentage, also not a zero, because the year before holds nothing to
  // compare with.
  EXPECT_TRUE(insights[0]["pct"].is_null());
  EXPECT_TRUE(firm_same_amount(insights[2]["pct"], "25"));
  EXPECT_TRUE(firm_same_amount(insights[2]["delta"], "250.00"));
}

TEST_F(CustomReportsFirmTest, PerAccountFiguresEqualTheFinancialReports) {
  // One total column per account over the given dates. The measure is a parameter because the
  // trial balance shows debit, credit and balance apart, and each of those takes its own preview.
  const auto per_account = [&](const std::string& measure, const std::string& from,
                               const std::string& to) {
    return firm_rows_by_code(preview({{"rows", {{"type", "account"}}},
                                      {"columns", {{"type", "total"}}},
                                      {"measure", measure},
                                      {"filter", {{"date_range", {{"from", from}, {"to", to}}}}}}));
  };
  // An account without a row in the report counts as zero, so a financial report that does list it
  // has to show zero for it as well.
  const auto cell = [](const FirmRows& rows, const std::string& account) {
    auto it = rows.find(account);
    return it == rows.end() ? std::string("0") : it->second.at(0);
  };

  // The trial balance as at 30 April: the lines of 2025 up to that day.
  const FirmRows balance = per_account("debit_minus_credit", "2025-01-01", "2025-04-30");
  const FirmRows debit = per_account("debit_total", "2025-01-01", "2025-04-30");
  const FirmRows credit = per_account("credit_total", "2025-01-01", "2025-04-30");
  const firm_json tb =
      call("GET", "/api/v1/reports/trial-balance?fiscal_year=2025&date=2025-04-30");
  // Counts the accounts that moved. Without this number the loop would also pass on an empty trial
  // balance, or on one where both sides are zero everywhere.
  std::size_t nonzero = 0;
  for (const firm_json& line : tb["lines"]) {
    const std::string account = line["account_id"];
    EXPECT_TRUE(firm_same_amount(cell(balance, account), line["balance"])) << account;
    EXPECT_TRUE(firm_same_amount(cell(debit, account), line["debit"])) << account;
    EXPECT_TRUE(firm_same_amount(cell(credit, account), line["credit"])) << account;
    if (!dec(line["balance"].get<std::string>()).is_zero()) ++nonzero;
  }
  // 1100, 1300, 1510, 1520, 1521, 1600, 4000, 7000, 8000, 8010 moved by then.
  EXPECT_EQ(nonzero, 10u) << tb.dump();
  // The comparison the other way round: an account in the custom report that the trial balance
  // does not list must have a zero balance. The loop above cannot see such a row, since it starts
  // from the trial balance.
  for (const auto& [account, cells] : balance) {
    bool listed = false;
    for (const firm_json& line : tb["lines"]) listed = listed || line["account_id"] == account;
    EXPECT_TRUE(listed || dec(cells.at(0)).is_zero()) << account;
  }

  // The profit and loss from February to April: revenue as credit minus
  // debit, expenses as debit minus credit.
  const FirmRows range = per_account("debit_minus_credit", "2025-02-01", "2025-04-30");
  const firm_json pl =
      call("GET", "/api/v1/reports/profit-loss?fiscal_year=2025&from=2025-02-01&to=2025-04-30");
  // An empty list would let these loops pass unnoticed; the totals checked after them make sure
  // there were figures to compare.
  for (const firm_json& line : pl["revenue"]) {
    const core::Decimal booked = dec(cell(range, line["account_id"]));
    // Subtracting from zero flips the sign: 8000 stands at -3000.00 as debit minus credit and must
    // equal the 3000.00 the profit and loss shows as revenue.
    EXPECT_EQ(core::Decimal().checked_sub(booked).value(), dec(line["amount"].get<std::string>()))
        << line.dump();
  }
  for (const firm_json& line : pl["expenses"])
    EXPECT_TRUE(firm_same_amount(cell(range, line["account_id"]), line["amount"])) << line.dump();
  // Revenue 3000.00 + 500.00; expenses 800.00 + 1137.40 + 3000.00.
  EXPECT_TRUE(firm_same_amount(pl["total_revenue"], "3500.00")) << pl.dump();
  EXPECT_TRUE(firm_same_amount(pl["total_expenses"], "4937.40")) << pl.dump();

  // A comparison's columns are the year comparison's balances, account by account.
  const FirmRows compared = firm_rows_by_code(preview(
      {{"rows", {{"type", "account"}}},
       {"columns", {{"type", "comparison"}, {"current_year", 2025}, {"previous_year", 2024}}}}));
  // The two answers order the years differently: year1 is 2024 here, while the report puts the
  // current year first. Cell 0 is therefore held against year2_balance and cell 1 against
  // year1_balance.
  const firm_json years = call("GET", "/api/v1/reports/comparison?year1=2024&year2=2025");
  // Stops on an empty list, over which the loop below would compare nothing and still pass.
  ASSERT_FALSE(years["lines"].empty()) << years.dump();
  for (const firm_json& line : years["lines"]) {
    const std::string account = line["account_id"];
    auto it = compared.find(account);
    const std::string now = it == compared.end() ? "0" : it->second.at(0);
    const std::string before = it == compared.end() ? "0" : it->second.at(1);
    EXPECT_TRUE(firm_same_amount(now, line["year2_balance"])) << account;
    EXPECT_TRUE(firm_same_amount(before, line["year1_balance"])) << account;
  }
  // Materials: 2500.00 in 2024; 800.00 + 1137.40 in 2025, the held 6000.00 left out.
  ASSERT_TRUE(compared.contains("7000"));
  EXPECT_TRUE(firm_same_amount(compared.at("7000").at(0), "1937.40"));
  EXPECT_TRUE(firm_same_amount(compared.at("7000").at(1), "2500.00"));
}

}  // namespace
}  // namespace tallvane::api::testing
