// The margin-scheme routes through the real server: a booked purchase, its
// sale, the good, the report and the month totals in one company, the keys
// the writes and reads need, and the refusals a client meets.
#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "core/json.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

const std::string kMargin = "/api/v1/margin";

class MarginApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that method, so this stops the seeding
    // from going on with a half-built fixture.
    if (HasFatalFailure()) return;
    add_company("acme");
    add_user("boss", {{"acme", "Admin"}}, {"acme"});
    add_user("reader", {{"acme", "Klant"}}, {"acme"});
    boss_ = add_session("boss");
    reader_ = add_session("reader");
    // The accounts and the two journals are in place before the server starts, for the bookings
    // the tests make: purchases land in INKOOP, sales in VERKAE. OR REPLACE overwrites a row that
    // already has the same key.
    exec(
        "INSERT OR REPLACE INTO ledger_accounts (company_id, id, description, account_type) "
        "VALUES ('acme', '11000', 'Bank', 'Balance'), ('acme', '13000', 'Debiteuren', 'Balance'), "
        "('acme', '80000', 'Omzet marge', 'ProfitLoss'), ('acme', '15030', 'BTW marge', "
        "'Balance'), ('acme', '30000', 'Voorraad', 'Balance'), ('acme', '30100', 'Inkoop', "
        "'ProfitLoss')");
    exec(
        "INSERT OR REPLACE INTO journals (company_id, id, description, journal_type) "
        "VALUES ('acme', 'INKOOP', 'Inkoop', 'Purchase'), ('acme', 'VERKAE', 'Verkoop', 'Sales')");
    start();
  }

  // For requests that should succeed. A wrong status is recorded with the target and body but does
  // not stop the test, and a body that is not JSON gives a discarded value instead of an
  // exception.
  json ok(const std::string& who, const std::string& method, const std::string& target,
          std::optional<std::string> body = {}) {
    auto r = as(who, method, target, std::move(body));
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  std::string boss_, reader_;
};

TEST_F(MarginApiTest, ABookedPurchaseIsSoldAndReported) {
  // auto_book makes the purchase write its transaction at once, so the answer carries the id of
  // the one row in INKOOP.
  const json bought =
      ok(boss_, "POST", kMargin + "/goods",
         R"({"company_id":"acme","description":"Kast","purchase_date":"2025-01-10",)"
         R"("purchase_price":"100.00","category":"antique","auto_book":true})");
  ASSERT_EQ(bought["status"], "created");
  const std::string id = bought["id"];
  EXPECT_EQ(
      bought["transaction_id"],
      count("SELECT id FROM transactions WHERE company_id = 'acme' AND journal_id = 'INKOOP'"));

  auto sold = as(boss_, "POST", kMargin + "/goods/sell",
                 R"({"company_id":"acme","good_id":")" + id +
                     R"(","sale_date":"2025-02-14","sale_price":"150.00"})");
  ASSERT_EQ(sold.status, 200) << sold.body;
  const std::int64_t sale_id =
      count("SELECT id FROM transactions WHERE company_id = 'acme' AND journal_id = 'VERKAE'");
  // The margin is 150.00 - 100.00 = 50.00, and the VAT is contained in it: 50.00 x 21 / 121 =
  // 8.677, rounded to 8.68.
  EXPECT_EQ(sold.body, R"({"status":"sold","id":")" + id + R"(","transaction_id":)" +
                           std::to_string(sale_id) +
                           R"(,"margin":"50.00","vat_on_margin":"8.68"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'acme' "
                  "AND transaction_id = ?1",
                  {sale_id}),
            5);

  const json good = ok(boss_, "GET", kMargin + "/goods/get?company_id=acme&id=" + id);
  EXPECT_EQ(good["status"], "sold");
  EXPECT_EQ(good["sale_transaction_id"], sale_id);
  EXPECT_EQ(good["margin"], "50.00");
  EXPECT_EQ(good["vat_on_margin"], "8.68");

  // The report is read with the client's session, which shows that reading needs less than
  // booking. Quarter 1 takes in the sale of 14 February.
  const json report =
      ok(reader_, "GET", kMargin + "/report?company_id=acme&fiscal_year=2025&quarter=1");
  EXPECT_EQ(report["period"], "Q1 2025");
  EXPECT_EQ(report["method"], "per_article");
  EXPECT_EQ(report["total_sales"], "150.00");
  EXPECT_EQ(report["total_vat"], "8.68");
  EXPECT_EQ(report["goods_sold"], 1);
  EXPECT_EQ(report["goods_in_stock"], 0);

  const json totals =
      ok(reader_, "GET", kMargin + "/period-totals?company_id=acme&fiscal_year=2025");
  // One entry per month, empty months included, with January at index 0.
  ASSERT_EQ(totals.size(), 12u);
  EXPECT_EQ(totals[0]["total_purchases"], "100.00");
  EXPECT_EQ(totals[0]["vat_on_margin"], "0");
  EXPECT_EQ(totals[1]["total_sales"], "150.00");
  // The month totals do not work per article: February gives 150.00 x 21 / 121 = 26.03, without
  // deducting the January purchase, where the report gave 8.68. January has a purchase and no
  // sale, so its VAT is 0.
  EXPECT_EQ(totals[1]["vat_on_margin"], "26.03");
}

TEST_F(MarginApiTest, WritesNeedBookingCreateAndRefusalsAnswerTheirErrors) {
  const json bought = ok(boss_, "POST", kMargin + "/goods",
                         R"({"company_id":"acme","description":"Stoel",)"
                         R"("purchase_date":"2025-03-01","purchase_price":"20"})");
  const std::string id = bought["id"];
  // Without auto_book nothing is booked, which the count of zero transactions at the end relies
  // on.
  EXPECT_TRUE(bought["transaction_id"].is_null());
  // The cases share one good and run in order. The reader's refused write-off must leave it in
  // stock for boss's write-off, and the sale after that is refused because of the status just set.
  // That last expectation needs the raw-string delimiter x, because its text contains a
  // parenthesis followed by a quote.
  struct Case {
    std::string who;
    std::string method;
    std::string target;
    std::string body;
    int status;
    // Only the start of the answer is compared; an empty string matches any body, so that case
    // tests the status alone.
    std::string body_start;
  } cases[] = {
      {reader_, "POST", "/goods",
       R"({"company_id":"acme","description":"x","purchase_date":"2025-03-01",)"
       R"("purchase_price":"1"})",
       400, R"({"error":"error.permission_denied")"},
      {reader_, "POST", "/goods/write-off", R"({"company_id":"acme","good_id":")" + id + "\"}", 400,
       R"({"error":"error.permission_denied")"},
      {boss_, "POST", "/goods",
       R"({"company_id":"acme","description":"x","purchase_date":"2025-03-01",)"
       R"("purchase_price":12.5})",
       422, "Failed to deserialize the JSON body into the target type: "},
      {boss_, "POST", "/goods",
       R"({"company_id":"acme","description":"x","purchase_date":"01-03-2025",)"
       R"("purchase_price":"1"})",
       400, R"({"error":"error.margin.invalid_date")"},
      {boss_, "GET", "/report?company_id=acme&fiscal_year=2025&quarter=7", "", 400,
       R"({"error":"error.margin.invalid_quarter|quarter=7")"},
      {boss_, "GET", "/goods/get?company_id=acme&id=nope", "", 404, ""},
      {boss_, "POST", "/goods/write-off",
       R"({"company_id":"acme","good_id":")" + id + R"(","reason":"kapot"})", 200,
       R"({"status":"written_off","id":")" + id + "\"}"},
      {boss_, "POST", "/goods/sell",
       R"({"company_id":"acme","good_id":")" + id +
           R"(","sale_date":"2025-03-02","sale_price":"30"})",
       400, R"x({"error":"Good is not in stock (status: written_off)")x"},
  };
  for (const Case& c : cases) {
    // An empty body in the table means that the request is sent without one, as for the GET cases.
    auto r = c.body.empty() ? as(c.who, c.method, kMargin + c.target)
                            : as(c.who, c.method, kMargin + c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    EXPECT_TRUE(r.body.starts_with(c.body_start)) << c.target << " " << r.body;
  }
  // Only the first good exists, so the refused creations left no row behind, and neither the
  // write-off nor the refused sale booked anything.
  EXPECT_EQ(count("SELECT COUNT(*) FROM margin_goods WHERE company_id = 'acme'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'"), 0);
  const json listed = ok(reader_, "GET", kMargin + "/goods?company_id=acme&status=written_off");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
}

}  // namespace
}  // namespace tallvane::api::testing
