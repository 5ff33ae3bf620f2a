// The fixed-asset routes through the server: a register of four assets
// depreciated year by year as computed by hand, the small-scale investment
// deduction over it, strict zero-padded dates, the keys each route needs, and
// a company's assets out of another's reach.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api_fixture.hpp"
#include "core/json_write.hpp"
#include "support/dutch_books.hpp"

namespace tallvane::api::testing {
namespace {

// Drives the fixed-asset routes with HTTP requests and compares the JSON answers with figures
// worked out by hand. SetUp seeds three callers (one who may write in default, one who may only
// read there, one who works in acme) and starts the server; the tests then create assets through
// the API, keep the returned ids and read lists, schedules and deductions back. Several refusals
// are followed by a count of rows in fixed_assets, so a request that was refused but still wrote
// something fails. Amounts are compared as text, so their decimals are part of what is expected.
const std::string kFixedAssets = "/api/v1/annual-report/fixed-assets";

class FixedAssetsApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    admin_ = tallvane::testing::add_admin_session(db());
    // Reads reports and books, manages no master data.
    add_user("koppeling", {{"default", "Api"}}, {"default"});
    api_ = add_session("koppeling");
    add_company("acme");
    add_user("acme_bookkeeper", {{"acme", "Boekhouder"}}, {"acme"});
    acme_ = add_session("acme_bookkeeper");
    start();
  }

  // Parses without exceptions: a body that is not JSON gives a discarded value, which then fails
  // the caller's comparison instead of ending the test inside the parser.
  core::json::Json json_of(const http::ClientResponse& r) {
    return core::json::Json::parse(r.body, nullptr, false);
  }
  // Posts one asset and returns the id the server gave it. The status check is an EXPECT because
  // ASSERT cannot be used in a function that returns a value; on a refusal whose body is an object
  // without an id the caller gets an empty string and goes on.
  std::string create(const std::string& token, const core::json::Json& body) {
    auto r = as(token, "POST", kFixedAssets, body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json_of(r).value("id", "");
  }
  // Van, laptop, building and machine of the register below.
  void create_register() {
    // Bought in March with a residual value, so only 32000.00 of the 38500.00 is ever charged.
    van_ = create(admin_, {{"description", "Bestelbus"},
                           {"category", "Vervoer"},
                           {"purchase_date", "2026-03-14"},
                           {"purchase_price", "38500.00"},
                           {"residual_value", "6500.00"},
                           {"depreciation_years", 5}});
    // Has no residual value, so the whole 1349.00 is charged. 1349 / 3 does not come out even,
    // which makes this the asset that shows the rounding of the yearly amount.
    laptop_ = create(admin_, {{"description", "Laptop"},
                              {"category", "Inventaris"},
                              {"purchase_date", "2026-09-02"},
                              {"purchase_price", "1349.00"},
                              {"depreciation_years", 3}});
    // Sent without a category, and bought long before the other three so that years with only one
    // asset in use can be checked.
    building_ = create(admin_, {{"description", "Bedrijfspand"},
                                {"purchase_date", "2019-07-01"},
                                {"purchase_price", "420000.00"},
                                {"residual_value", "180000.00"},
                                {"depreciation_years", 30}});
    // Sent without a life or a residual value: the figures below expect five years and nothing
    // left over. The disposal date ends its charges halfway through 2026.
    machine_ = create(admin_, {{"description", "Machine"},
                               {"category", "Inventaris"},
                               {"purchase_date", "2023-04-20"},
                               {"purchase_price", "12000.00"},
                               {"disposed_date", "2026-06-30"}});
  }
  // Asks for the schedule of one year. Without `company` the query names none and the answer is
  // for default; a caller who may not use default, such as acme_, has to pass his own.
  core::json::Json schedule(const std::string& token, int year, const std::string& company = "") {
    auto r = as(token, "POST",
                kFixedAssets + "/calculate-depreciation?year=" + std::to_string(year) +
                    (company.empty() ? "" : "&company_id=" + company));
    EXPECT_EQ(r.status, 200) << r.body;
    return json_of(r);
  }

  // Session tokens: admin_ writes in default, api_ only reads there, and acme_ works in acme and
  // is refused in default.
  std::string admin_, api_, acme_;
  // Ids given by the server, empty until create_register() has run.
  std::string van_, laptop_, building_, machine_;
};

TEST_F(FixedAssetsApiTest, RegisterDepreciatesAsComputedByHand) {
  create_register();
  // Per year: yearly = (price - residual) / years to 2 places, monthly to 4
  // places, charge = monthly * months to 2 places, capped at what remains.
  //   van      32000.00 / 5 = 6400.00, 533.3333; March 2026: 10 months
  //   laptop    1349.00 / 3 = 449.67, 37.4725; September 2026: 4 months
  //   building 240000.00 / 30 = 8000.00, 666.6667; July 2019: 6 months
  //   machine  12000.00 / 5 = 2400.00, 200.00; April 2023: 9; disposed June 2026: 6
  const std::map<int, std::map<std::string, std::string>> by_hand = {
      {2019, {{"Bestelbus", "0"}, {"Laptop", "0"}, {"Bedrijfspand", "4000.00"}, {"Machine", "0"}}},
      {2022, {{"Bestelbus", "0"}, {"Laptop", "0"}, {"Bedrijfspand", "8000.00"}, {"Machine", "0"}}},
      {2023,
       {{"Bestelbus", "0"}, {"Laptop", "0"}, {"Bedrijfspand", "8000.00"}, {"Machine", "1800.00"}}},
      {2025,
       {{"Bestelbus", "0"}, {"Laptop", "0"}, {"Bedrijfspand", "8000.00"}, {"Machine", "2400.00"}}},
      {2026,
       {{"Bestelbus", "5333.33"},
        {"Laptop", "149.89"},
        {"Bedrijfspand", "8000.00"},
        {"Machine", "1200.00"}}},
      {2027,
       {{"Bestelbus", "6400.00"},
        {"Laptop", "449.67"},
        {"Bedrijfspand", "8000.00"},
        {"Machine", "0"}}},
  };
  // The same four assets are asked for in six separate years. An asset that is not yet bought or
  // already disposed of keeps its line with a charge of "0", so the count stays 4 even for 2019.
  for (const auto& [year, expected] : by_hand) {
    SCOPED_TRACE(year);
    const core::json::Json s = schedule(admin_, year);
    ASSERT_EQ(s["asset_count"], 4);
    // By purchase date: building, machine, van, laptop.
    EXPECT_EQ(s["schedule"][0]["asset_id"], building_);
    // Positions 0 and 3 pin the order by date, which differs from the order of creation; the check
    // of the machine further down relies on it by reading position 1.
    EXPECT_EQ(s["schedule"][3]["asset_id"], laptop_);
    for (const core::json::Json& line : s["schedule"]) {
      // Lines are matched by description, not by position, and at() throws on a description that
      // is not in the table. The comparison is of strings: an idle year must read "0", not "0.00".
      EXPECT_EQ(line["depreciation_this_year"], expected.at(line["description"]))
          << line["description"];
    }
  }
  const core::json::Json s2026 = schedule(admin_, 2026);
  EXPECT_EQ(s2026["year"], 2026);
  EXPECT_EQ(s2026["company_id"], "default");
  // The sum of the rounded charges: 5333.33 + 149.89 + 8000.00 + 1200.00.
  EXPECT_EQ(s2026["total_depreciation"], "14683.22");
  // The machine: 1800.00 + 2400.00 + 2400.00 + 1200.00, then frozen.
  for (int year : {2026, 2027, 2040}) {
    // Taken as a copy, since the schedule it is read from is a temporary that is gone after this
    // line.
    const core::json::Json machine = schedule(admin_, year)["schedule"][1];
    EXPECT_EQ(machine["accumulated_depreciation"], "7800.00") << year;
    EXPECT_EQ(machine["book_value_end_of_year"], "4200.00") << year;
    // January up to and including the month of disposal gives 6 in 2026. Later years count 0
    // months, while the accumulated amount and the book value of 4200.00 stay as they were.
    EXPECT_EQ(machine["months_in_year"], year == 2026 ? 6 : 0) << year;
  }
  // The building: 4000.00 + 7 * 8000.00 by the end of 2026.
  EXPECT_EQ(s2026["schedule"][0]["book_value_end_of_year"], "360000.00");
  // The price stays the original one; only the book value goes down.
  EXPECT_EQ(s2026["schedule"][0]["purchase_price"], "420000.00");
}

TEST_F(FixedAssetsApiTest, InvestmentDeductionOverTheYearsPurchases) {
  create_register();
  // Priced exactly at the minimum, to show that an asset must cost more than 450 to count. It is
  // bought in the same year as the van and the laptop, so price is the only thing that keeps it
  // out.
  create(
      admin_,
      {{"description", "Nietmachine"}, {"purchase_date", "2026-01-05"}, {"purchase_price", "450"}});
  auto r = as(admin_, "GET", kFixedAssets + "/kia?year=2026");
  ASSERT_EQ(r.status, 200) << r.body;
  const core::json::Json kia = json_of(r);
  // 38500.00 + 1349.00; 450 itself does not qualify. 39849.00 * 0.28 = 11157.72.
  EXPECT_EQ(kia["total_investment"], "39849.00");
  // Two of the three purchases of 2026 remain. The machine and the building were bought in other
  // years and are not looked at here.
  EXPECT_EQ(kia["qualifying_count"], 2);
  // In order of purchase: the van of March comes before the laptop of September.
  EXPECT_EQ(kia["qualifying_assets"][0]["id"], van_);
  EXPECT_EQ(kia["qualifying_assets"][1]["id"], laptop_);
  // The deduction is in whole euros, so 11157.72 is answered as 11158, as a string without
  // decimals.
  EXPECT_EQ(kia["kia"]["kia_amount"], "11158");
  EXPECT_EQ(kia["kia"]["rate_description"], "28% van het investeringsbedrag");
  EXPECT_EQ(kia["kia_available"], true);
  // Disposals are picked by the year of disposal, not of purchase: the machine was bought in 2023
  // and is listed for 2026.
  ASSERT_EQ(kia["disposal_candidates"].size(), 1u);
  EXPECT_EQ(kia["disposal_candidates"][0]["id"], machine_);
  EXPECT_EQ(kia["disposal_candidates"][0]["disposed_date"], "2026-06-30");
  // A plain number, unlike the amounts above, which are strings.
  EXPECT_EQ(kia["min_investment_per_asset"], 450);

  const core::json::Json other_year = json_of(as(admin_, "GET", kFixedAssets + "/kia?year=2023"));
  EXPECT_EQ(other_year["total_investment"], "12000.00");
  // For 2023 the investment of 12000.00 is still added up, but there is no deduction to give:
  // `kia` is null and kia_available tells so. A reader of the answer has to check that before
  // reaching into `kia`.
  EXPECT_TRUE(other_year["kia"].is_null());
  EXPECT_EQ(other_year["kia_available"], false);
}

TEST_F(FixedAssetsApiTest, DatesAreOnlyZeroPaddedAndStoredSo) {
  // `text` is the badly written date, which the error message has to quote as it was sent.
  struct Case {
    std::string method;
    std::string path;
    core::json::Json body;
    std::string text;
  };
  // The one valid asset: both updates below aim at it, and it must be the only row left at the
  // end.
  const std::string id = create(
      admin_, {{"description", "Bus"}, {"purchase_date", "2026-03-14"}, {"purchase_price", "100"}});
  // Month and day are each tried without their zero, in the purchase date and in the disposal
  // date, spread over create and update.
  for (const Case& c : std::vector<Case>{
           {"POST",
            "",
            {{"description", "Bus"}, {"purchase_date", "2026-3-14"}, {"purchase_price", "1"}},
            "2026-3-14"},
           {"POST",
            "",
            {{"description", "Bus"},
             {"purchase_date", "2026-03-14"},
             {"purchase_price", "1"},
             {"disposed_date", "2027-1-5"}},
            "2027-1-5"},
           {"PUT", "/update", {{"id", id}, {"purchase_date", "2026-03-4"}}, "2026-03-4"},
           {"PUT", "/update", {{"id", id}, {"disposed_date", "2027-01-5"}}, "2027-01-5"},
       }) {
    auto r = as(admin_, c.method, kFixedAssets + c.path, c.body.dump());
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(json_of(r)["error_key"], "error.validation") << r.body;
    EXPECT_NE(r.body.find("Invalid date: " + c.text), std::string::npos) << r.body;
  }
  // Finds the first asset with its purchase date unchanged and no disposal date, so neither update
  // got through.
  EXPECT_EQ(count("SELECT COUNT(*) FROM fixed_assets WHERE purchase_date = '2026-03-14' "
                  "AND disposed_date IS NULL"),
            1);
  // The year filter compares the stored text.
  EXPECT_EQ(json_of(as(admin_, "GET", kFixedAssets + "?year=2026")).size(), 1u);
  EXPECT_EQ(json_of(as(admin_, "GET", kFixedAssets + "?year=2025")).size(), 0u);
}

// A life outside its bound is refused with the bound's own key and limits,
// on a create as on an update.
TEST_F(FixedAssetsApiTest, ALifeOutsideItsBoundIsRefusedWithItsLimits) {
  // A valid asset for the updates to aim at, so that they are refused for the life sent and not
  // for an unknown id.
  const std::string id = create(
      admin_,
      {{"description", "Kassa"}, {"purchase_date", "2026-01-05"}, {"purchase_price", "900.00"}});
  // 0 and 101 lie directly outside the bounds of 1 and 100; -3 shows that a negative life gets the
  // same answer as zero.
  for (const std::int64_t years : {std::int64_t{0}, std::int64_t{-3}, std::int64_t{101}}) {
    SCOPED_TRACE(years);
    const auto made = as(admin_, "POST", kFixedAssets,
                         core::json::Json{{"description", "Kassa"},
                                          {"purchase_date", "2026-01-05"},
                                          {"purchase_price", "900.00"},
                                          {"depreciation_years", years}}
                             .dump());
    const auto changed = as(admin_, "PUT", kFixedAssets + "/update",
                            core::json::Json{{"id", id}, {"depreciation_years", years}}.dump());
    // Both answers go through the same checks, so a create and an update cannot drift apart in
    // what they report.
    for (const http::ClientResponse* r : {&made, &changed}) {
      EXPECT_EQ(r->status, 400) << r->body;
      const core::json::Json answer = json_of(*r);
      EXPECT_EQ(answer.value("error_key", ""), "error.fixed_asset.depreciation_years_out_of_range")
          << r->body;
      // The limits are sent as strings, ready to be filled into a message.
      EXPECT_EQ(answer["error_params"], (core::json::Json{{"min", "1"}, {"max", "100"}}))
          << r->body;
    }
  }
}

TEST_F(FixedAssetsApiTest, WritesNeedLedgerManageReadsReportView) {
  const std::string id = create(
      admin_, {{"description", "Bus"}, {"purchase_date", "2026-03-14"}, {"purchase_price", "100"}});
  const std::string body =
      R"({"description":"Bus","purchase_date":"2026-03-14","purchase_price":"1"})";
  // One request for each kind of write. All three are well formed and aim at an existing asset, so
  // the missing key is the only ground for refusal.
  for (const auto& [method, target, sent] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", kFixedAssets, body},
           {"PUT", kFixedAssets + "/update", R"({"id":")" + id + R"(","notes":"x"})"},
           {"DELETE", kFixedAssets + "/delete?id=" + id, ""}}) {
    // An empty text stands for no body at all, as for the DELETE.
    auto r = as(api_, method, target, sent.empty() ? std::nullopt : std::optional(sent));
    EXPECT_EQ(json_of(r)["error_key"], "error.permission_denied") << method << " " << r.body;
  }
  // One count covers the three refusals: a create that got through would make it 2, and an update
  // of the notes or a delete would make it 0.
  EXPECT_EQ(count("SELECT COUNT(*) FROM fixed_assets WHERE notes IS NULL"), 1);
  EXPECT_EQ(as(api_, "GET", kFixedAssets).status, 200);
  // A POST, yet open to a caller who may only read: it is the right to view reports that counts
  // here, not the method.
  EXPECT_EQ(as(api_, "POST", kFixedAssets + "/calculate-depreciation?year=2026").status, 200);
  EXPECT_EQ(as(api_, "GET", kFixedAssets + "/kia?year=2026").status, 200);
}

TEST_F(FixedAssetsApiTest, AnotherCompanysAssetsAreOutOfReach) {
  const std::string id = create(
      admin_, {{"description", "Bus"}, {"purchase_date", "2026-03-14"}, {"purchase_price", "100"}});
  // Acme's bookkeeper in acme: the asset of default is not there.
  auto update = as(acme_, "PUT", kFixedAssets + "/update",
                   R"({"company_id":"acme","id":")" + id + R"(","description":"Weg"})");
  // 404 and not 403: acme is a company he may use, and within it the id does not exist.
  EXPECT_EQ(update.status, 404) << update.body;
  EXPECT_EQ(as(acme_, "DELETE", kFixedAssets + "/delete?company_id=acme&id=" + id).status, 404);
  EXPECT_EQ(json_of(as(acme_, "GET", kFixedAssets + "?company_id=acme")).size(), 0u);
  EXPECT_EQ(schedule(acme_, 2026, "acme")["asset_count"], 0);
  // And not in default at all.
  EXPECT_EQ(as(acme_, "GET", kFixedAssets).status, 403);
  EXPECT_EQ(as(acme_, "POST", kFixedAssets + "/calculate-depreciation?year=2026").status, 403);
  // The asset still has its first description, so it was neither renamed to "Weg" nor deleted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM fixed_assets WHERE description = 'Bus'"), 1);

  // The same id works for its own company, which shows that the refusals above came from the
  // company and not from a wrong id. A second delete finds nothing and answers 404.
  auto removed = as(admin_, "DELETE", kFixedAssets + "/delete?id=" + id);
  EXPECT_EQ(removed.body, R"({"status":"deleted"})");
  EXPECT_EQ(as(admin_, "DELETE", kFixedAssets + "/delete?id=" + id).status, 404);
}

// Bought on 15 June 2025 over five years, 100.00 a month: a company whose
// fiscal year begins in April is charged June 2025 to March 2026 in fiscal
// 2025 and a full year in fiscal 2026; the calendar company keeps its figures.
TEST_F(FixedAssetsApiTest, AFiscalYearFromAprilIsChargedItsOwnMonths) {
  // Set for acme only; default keeps a year that starts in January, so the same purchase can be
  // compared under both.
  put_setting("acme", "fiscal_year_start_month", "4");
  // Each company is asked by a caller who may use it, as acme_ is refused in default.
  const auto token = [this](const std::string& company) {
    return company == "acme" ? acme_ : admin_;
  };
  for (const std::string& company : {std::string("acme"), std::string("default")}) {
    // The query and the body name the same company.
    auto r = as(token(company), "POST", kFixedAssets + "?company_id=" + company,
                core::json::Json{{"company_id", company},
                                 {"description", "Oven"},
                                 {"purchase_date", "2025-06-15"},
                                 {"purchase_price", "6000.00"},
                                 {"depreciation_years", 5}}
                    .dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  struct Case {
    std::string company;
    int year;
    const char* depreciation;
    std::int64_t months;
  };
  // The month of purchase counts in full although the oven came on the 15th. June to March is 10
  // months, 1000.00, for acme; June to December is 7 months, 700.00, for default. A fiscal year
  // carries the number of the calendar year it starts in.
  for (const Case& c : std::vector<Case>{{"acme", 2025, "1000.00", 10},
                                         {"acme", 2026, "1200.00", 12},
                                         {"default", 2025, "700.00", 7},
                                         {"default", 2026, "1200.00", 12}}) {
    SCOPED_TRACE(c.company + " " + std::to_string(c.year));
    const core::json::Json got = schedule(token(c.company), c.year, c.company);
    // An ASSERT, because the lines below read the first entry and there has to be one.
    ASSERT_EQ(got["schedule"].size(), 1u) << got.dump();
    EXPECT_EQ(got["schedule"][0]["depreciation_this_year"], c.depreciation);
    EXPECT_EQ(got["schedule"][0]["months_in_year"], c.months);
  }
}

}  // namespace
}  // namespace tallvane::api::testing
