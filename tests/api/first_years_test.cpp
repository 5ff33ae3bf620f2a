// A new administration's first two fiscal years through the real server and
// nothing else: the company is made, given a chart, booked in, its first year
// closed, and the second year's reports are checked against each other and
// against figures worked out by hand below.
#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "core/json.hpp"
#include "support/booking_body.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

// The hand computation. The fiscal year runs from April to March and is named
// by the calendar year it starts in: year 2025 is 2025-04-01..2026-03-31.
//
// Fiscal year 2025
//   2025-05-02  capital paid into the bank       bank +10,000.00  capital 10,000.00
//   2025-06-10  purchase INK-2025-01 (Pieters)   costs 500.00, input VAT 105.00,
//                                                creditor 605.00
//   2025-06-24  purchase paid                    bank -605.00, creditor 0
//   2026-02-16  sales invoice F2026-001 (Jansen) debtor 1,210.00 = revenue 1,000.00
//               (period 11 of 2025)              + output VAT 210.00; unpaid
//   result 2025 = 1,000.00 - 500.00 = 500.00, carried to result earlier years
//   bank at the close = 10,000.00 - 605.00 = 9,395.00
//
// Fiscal year 2026
//   2026-06-01  sales invoice F2026-002 (De Vries)  debtor 2,420.00 = revenue
//                                                   2,000.00 + output VAT 420.00
//   2026-06-10  F2026-002 paid                      bank +2,420.00
//   reports on 2026-06-15
namespace first_years_hand {
const std::string kBank = "11815.00";        // 9,395.00 + 2,420.00
const std::string kReceivables = "1210.00";  // only F2026-001 is open
const std::string kInputVat = "105.00";      // from the purchase
const std::string kOutputVat = "630.00";     // 210.00 + 420.00
const std::string kCapital = "10000.00";
// The result of 2025, carried to equity once: the closing booking's line on
// the current-year result account stays in 2025.
const std::string kCarriedResult = "500.00";
const std::string kTotalAssets = "13130.00";       // 11,815.00 + 1,210.00 + 105.00
const std::string kTotalLiabilities = "11130.00";  // 630.00 + 10,000.00 + 500.00
const std::string kResult2026 = "2000.00";         // the difference: this year's sales
// F2026-001 is 119 days old on 2026-06-15: 12 days left in February, 31 in
// March, 30 in April, 31 in May and 15 in June. F2026-002 and its payment are
// both younger than 31 days and cancel out.
const std::string kAgedOver90 = "1210.00";
// The forecast starts from the bank and expects F2026-001 in its first week:
// its payment date (30 days after 2026-02-16) has passed.
const std::string kForecastWeek1Balance = "13025.00";  // 11,815.00 + 1,210.00
}  // namespace first_years_hand

class FirstYearsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    add_user("boss", {{"default", "Admin"}}, {"default"});
    start();
    on("2025-04-15");
  }

  // Moves the clock to `date` and signs the administrator in anew.
  void on(const std::string& date) {
    clock_.set(*core::Timestamp::parse_rfc3339(date + "T10:00:00+00:00"));
    admin_ = add_session("boss");
  }

  json call(const std::string& method, const std::string& target,
            std::optional<std::string> body = {}) {
    auto r = as(admin_, method, target, std::move(body));
    EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
    return r.status == 200 ? json::parse(r.body) : json();
  }

  void relation(const std::string& id, const std::string& name) {
    const json r = {{"company_id", "bloem"},
                    {"id", id},
                    {"name", name},
                    {"tax_registration_country", "NL"},
                    {"street_address",
                     {{"street", "Markt 1"},
                      {"city", "Utrecht"},
                      {"postal_code", "3511AA"},
                      {"country", "NL"}}},
                    {"bank_accounts", json::array()}};
    call("POST", "/api/v1/relations?company_id=bloem", r.dump());
  }

  using Line = tallvane::testing::BookingLine;

  // One booking through the journal route; the year and period are those the
  // fiscal calendar gives the date.
  void book(const std::string& journal, const std::string& date, int year, int period,
            const std::string& description, const std::vector<Line>& lines) {
    const json t =
        tallvane::testing::booking_body({"bloem", journal, date, year, period, description}, lines);
    const json answer = call("POST", "/api/v1/journals/book", t.dump());
    EXPECT_EQ(answer.value("status", ""), "created") << description << ": " << answer.dump();
  }

  std::string admin_;
};

TEST_F(FirstYearsTest, SecondYearReportsAgreeWithTheHandFigures) {
  using namespace first_years_hand;
  // The fiscal year of new companies starts in April.
  put_setting("default", "fiscal_year_start_month", "4");
  call("POST", "/api/v1/companies", R"({"id":"bloem","name":"Bloem BV"})");
  const json applied = call("POST", "/api/v1/coa-templates/apply",
                            R"({"company_id":"bloem","template_id":"algemeen"})");
  EXPECT_EQ(applied.value("status", ""), "applied") << applied.dump();
  relation("DEB1", "Jansen BV");
  relation("DEB2", "De Vries BV");
  relation("CRED1", "Groothandel Pieters");

  on("2025-05-02");
  book("BANK", "2025-05-02", 2025, 2, "Storting kapitaal",
       {{"11000", "10000.00", "Debit"}, {"20000", "10000.00", "Credit"}});
  on("2025-06-10");
  book("INKOOP", "2025-06-10", 2025, 3, "Inkoop INK-2025-01",
       {{"40000", "500.00", "Debit"},
        {"15200", "105.00", "Debit"},
        {"16000", "605.00", "Credit", "CRED1", "INK-2025-01"}});
  on("2025-06-24");
  book("BANK", "2025-06-24", 2025, 3, "Betaling INK-2025-01",
       {{"16000", "605.00", "Debit", "CRED1", "INK-2025-01"}, {"11000", "605.00", "Credit"}});
  on("2026-02-16");
  book("VERKOOP", "2026-02-16", 2025, 11, "Factuur F2026-001",
       {{"13000", "1210.00", "Debit", "DEB1", "F2026-001"},
        {"80000", "1000.00", "Credit"},
        {"15010", "210.00", "Credit"}});

  on("2026-04-15");
  const json closed = call("POST", "/api/v1/yearend/2025/close?company_id=bloem");
  EXPECT_EQ(closed.value("status", ""), "closed") << closed.dump();
  EXPECT_EQ(closed.value("net_result", ""), kCarriedResult);
  EXPECT_EQ(closed.value("opening_balance_generated", false), true);

  on("2026-06-01");
  book("VERKOOP", "2026-06-01", 2026, 3, "Factuur F2026-002",
       {{"13000", "2420.00", "Debit", "DEB2", "F2026-002"},
        {"80000", "2000.00", "Credit"},
        {"15010", "420.00", "Credit"}});
  on("2026-06-10");
  book("BANK", "2026-06-10", 2026, 3, "Ontvangst F2026-002",
       {{"11000", "2420.00", "Debit"}, {"13000", "2420.00", "Credit", "DEB2", "F2026-002"}});

  on("2026-06-15");
  const json bs = call("GET", "/api/v1/reports/balance-sheet?company_id=bloem&fiscal_year=2026");
  EXPECT_EQ(bs["assets"].dump(),
            json::array(
                {{{"account_id", "11000"}, {"description", "Bank"}, {"amount", kBank}},
                 {{"account_id", "13000"}, {"description", "Debiteuren"}, {"amount", kReceivables}},
                 {{"account_id", "15200"},
                  {"description", "BTW voorbelasting hoog"},
                  {"amount", kInputVat}}})
                .dump());
  EXPECT_EQ(bs["liabilities"].dump(),
            json::array(
                {{{"account_id", "15010"},
                  {"description", "BTW af te dragen hoog"},
                  {"amount", kOutputVat}},
                 {{"account_id", "20000"}, {"description", "Eigen vermogen"}, {"amount", kCapital}},
                 {{"account_id", "99997"},
                  {"description", "Resultaat vorige boekjaren"},
                  {"amount", kCarriedResult}}})
                .dump());
  EXPECT_EQ(bs["total_assets"], kTotalAssets);
  EXPECT_EQ(bs["total_liabilities"], kTotalLiabilities);
  const json pl = call("GET", "/api/v1/reports/profit-loss?company_id=bloem&fiscal_year=2026");
  EXPECT_EQ(pl["net_result"], kResult2026);

  const json debtors = call("GET", "/api/v1/reports/debtors?company_id=bloem&fiscal_year=2026");
  EXPECT_EQ(debtors.dump(), json({{"type", "debtors"},
                                  {"fiscal_year", 2026},
                                  {"items", json::array({{{"relation_id", "DEB1"},
                                                          {"relation_name", "Jansen BV"},
                                                          {"debit", kReceivables},
                                                          {"credit", "0"},
                                                          {"balance", kReceivables}}})},
                                  {"total_open", kReceivables}})
                                .dump());
  const json creditors = call("GET", "/api/v1/reports/creditors?company_id=bloem&fiscal_year=2026");
  EXPECT_EQ(creditors["items"].size(), 0U) << creditors.dump();
  EXPECT_EQ(creditors["total_open"], "0");

  const json aging =
      call("GET", "/api/v1/reports/aging?company_id=bloem&fiscal_year=2026&type=debtors");
  const json buckets = {{"bucket_0_30", "0"},
                        {"bucket_31_60", "0"},
                        {"bucket_61_90", "0"},
                        {"bucket_90_plus", kAgedOver90},
                        {"total", kReceivables}};
  ASSERT_EQ(aging["items"].size(), 1U) << aging.dump();
  EXPECT_EQ(aging["items"][0]["relation_id"], "DEB1");
  for (const auto& [key, value] : buckets.items()) {
    EXPECT_EQ(aging["items"][0][key], value) << key << " " << aging.dump();
    EXPECT_EQ(aging["totals"][key], value) << key << " " << aging.dump();
  }
  EXPECT_EQ(aging["date"], "2026-06-15");

  const json forecast = call("GET", "/api/v1/reports/liquidity-forecast?company_id=bloem&weeks=4");
  EXPECT_EQ(forecast["starting_balance"], kBank);
  EXPECT_EQ(forecast["as_of"], "2026-06-15");
  ASSERT_EQ(forecast["items"].size(), 4U) << forecast.dump();
  EXPECT_EQ(forecast["items"][0]["inflow"], kReceivables) << forecast.dump();
  EXPECT_EQ(forecast["items"][0]["outflow"], "0");
  EXPECT_EQ(forecast["items"][0]["balance"], kForecastWeek1Balance);
  for (std::size_t w = 1; w < 4; ++w) {
    EXPECT_EQ(forecast["items"][w]["net"], "0") << w << " " << forecast.dump();
    EXPECT_EQ(forecast["items"][w]["balance"], kForecastWeek1Balance) << w;
  }
}

}  // namespace
}  // namespace tallvane::api::testing
