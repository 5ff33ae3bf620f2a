// The depreciation posting through the real server: the register's year
// booked once in a company whose fiscal year starts in April, the year-end
// checklist then showing no asset pending, and who may post.
#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "core/json.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

const std::string kPostDepreciation = "/api/v1/annual-report/fixed-assets/post-depreciation";

// Gives each test a running server with one company, an admin and a portal user, and four assets
// chosen so that a full year, a late purchase, a residual value and a disposal within the year all
// occur at once.
class DepreciationPostingApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    add_company("acme");
    add_user("boss", {{"acme", "Admin"}}, {"acme"});
    add_user("client", {{"acme", "Klant"}}, {"acme"});
    boss_ = add_session("boss");
    client_ = add_session("client");
    // Month 4 makes fiscal 2026 run from 1 April 2026 to 31 March 2027. It decides the laptop's
    // share: bought in September it gets seven months, where a calendar year would give it four.
    put_setting("acme", "fiscal_year_start_month", "4");
    exec(
        "INSERT OR REPLACE INTO ledger_accounts (company_id, id, description, account_type) "
        "VALUES ('acme', '44400', 'Afschrijvingskosten', 'ProfitLoss'), "
        "('acme', '00400', 'Cumulatieve afschrijving', 'Balance')");
    // The fixture adds this one journal, and the posting's answer names it in journal_id.
    exec(
        "INSERT OR REPLACE INTO journals (company_id, id, description, journal_type) "
        "VALUES ('acme', 'MEMO', 'Memoriaal', 'Memorial')");
    // Straight line over price less residual value: van (38,500 - 6,500) / 5 = 6,400; building
    // (420,000 - 180,000) / 30 = 8,000; laptop 1,349 / 3 x 7/12 = 262.31; machine 12,000 / 5 x
    // 3/12 = 600. Changing a row changes the total the first test expects.
    exec(
        "INSERT INTO fixed_assets (id, company_id, description, purchase_date, purchase_price, "
        "depreciation_years, disposed_date, residual_value) VALUES "
        "('van', 'acme', 'Bestelbus', '2026-03-14', '38500.00', 5, NULL, '6500.00'), "
        "('laptop', 'acme', 'Laptop', '2026-09-02', '1349.00', 3, NULL, '0'), "
        "('building', 'acme', 'Pand', '2019-07-01', '420000.00', 30, NULL, '180000.00'), "
        "('machine', 'acme', 'Machine', '2023-04-20', '12000.00', 5, '2026-06-30', '0')");
    start();
  }

  // Reads the checklist afresh on each call, so a test can compare the step before and after a
  // posting. If the step is absent a null value comes back, which equals none of the expected
  // values.
  json depreciation_step() {
    auto r = as(boss_, "GET", "/api/v1/yearend/2026/checklist?company_id=acme");
    EXPECT_EQ(r.status, 200) << r.body;
    const json list = json::parse(r.body, nullptr, false);
    for (const json& s : list["steps"]) {
      if (s["key"] == "depreciation") return s;
    }
    return json();
  }

  std::string boss_, client_;
};

TEST_F(DepreciationPostingApiTest, TheYearBooksOnceAndTheChecklistShowsNoAssetPending) {
  // The machine counts as pending although it is disposed of in June, because it still has three
  // months to book in this year.
  EXPECT_EQ(depreciation_step()["auto_detail"]["assets_missing_depreciation"], 4);

  auto posted = as(boss_, "POST", kPostDepreciation + "?year=2026&company_id=acme");
  ASSERT_EQ(posted.status, 200) << posted.body;
  // The helper returns the first column as a number, so it serves here to fetch the new
  // transaction's id, which the expected bodies below need.
  const std::int64_t id =
      count("SELECT id FROM transactions WHERE company_id = 'acme' AND fiscal_year = 2026");
  // By hand, fiscal 2026 from April: van 6,400.00, laptop 262.31 (September
  // to March), building 8,000.00, machine 600.00 (April to June).
  EXPECT_EQ(posted.body, R"({"status":"posted","transaction_id":)" + std::to_string(id) +
                             R"(,"year":2026,"total_depreciation":"15262.31","asset_count":4,)"
                             R"("journal_id":"MEMO"})");
  // Eight lines for four assets is two per asset, not a single pair for the total.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'acme' AND "
                  "transaction_id = ?1",
                  {id}),
            8);
  // The entry is dated on the last day of the fiscal year. With April as period 1, March 2027 is
  // period 12.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme' AND id = ?1 AND "
                  "date = '2027-03-31' AND period_number = 12",
                  {id}),
            1);

  // A repeat is answered with 200 and the id of the first transaction, so a caller can tell it
  // from a failure by the status text alone.
  auto again = as(boss_, "POST", kPostDepreciation + "?year=2026&company_id=acme");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, R"({"status":"already_posted","transaction_id":)" + std::to_string(id) +
                            R"(,"year":2026,"message":"Afschrijvings-boeking voor dit jaar )"
                            R"(bestaat al."})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'"), 1);

  const json step = depreciation_step();
  EXPECT_EQ(step["auto_status"], true);
  EXPECT_EQ(step["auto_detail"]["assets_missing_depreciation"], 0);
}

// Each case gives the start of the expected body, so the parser's own wording after the fixed
// prefix is left open for the malformed year. The year 2018 ends in March 2019, before the oldest
// asset was bought in July 2019, so there is nothing to book and that still counts as success.
TEST_F(DepreciationPostingApiTest, PostingNeedsBookingCreateAndAYear) {
  struct Case {
    std::string who;
    std::string query;
    int status;
    std::string body_start;
  } cases[] = {
      {"client", "?year=2026&company_id=acme", 400, R"({"error":"error.permission_denied")"},
      {"boss", "?company_id=acme", 400, "Failed to deserialize query string: missing field `year`"},
      {"boss", "?year=20x6&company_id=acme", 400, "Failed to deserialize query string: "},
      {"boss", "?year=2018&company_id=acme", 200,
       R"({"status":"no_depreciation","year":2018,)"
       R"("message":"Geen activa met afschrijving in dit jaar."})"},
  };
  for (const Case& c : cases) {
    auto r = as(c.who == "boss" ? boss_ : client_, "POST", kPostDepreciation + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
    EXPECT_TRUE(r.body.starts_with(c.body_start)) << c.query << " " << r.body;
  }
  // Neither the refusals nor the empty year may leave a transaction behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'"), 0);
}

}  // namespace
}  // namespace tallvane::api::testing
