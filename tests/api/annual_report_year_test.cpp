// The printed annual report of a company made as a new user makes one,
// through the real server: the chart, the bv sections and their accounts, a
// year booked. By default its balance sheet balances, the year's result on
// a line of its own in equity; one that does not balance says so on its
// first page; and a company whose year begins in April prints the days its
// figures stand at and names its year by both calendar years, as its profit
// and loss report is labelled and computed for the year's own days.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "core/json.hpp"
#include "support/booking_body.hpp"
#include "support/pdf_tools.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;
using Line = tallvane::testing::BookingLine;

const std::string kYearAr = "/api/v1/annual-report";

class AnnualReportYearApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    add_user("boss", {{"default", "Admin"}}, {"default"});
    admin_ = add_session("boss");
    start();
  }

  json call(const std::string& method, const std::string& target, const json& body = nullptr) {
    auto r = body.is_null() ? as(admin_, method, target) : as(admin_, method, target, body.dump());
    EXPECT_EQ(r.status, 200) << method << ' ' << target << ' ' << r.body;
    return json::parse(r.body, nullptr, false);
  }

  // A company as the screens make it; answers the fiscal year its periods
  // were made for.
  int new_company(const std::string& id) {
    call("POST", "/api/v1/companies", json{{"id", id}, {"name", "Bakkerij " + id}});
    call("POST", "/api/v1/coa-templates/apply",
         json{{"company_id", id}, {"template_id", "algemeen"}});
    call("POST", kYearAr + "/apply-template?legal_form=bv&company_id=" + id);
    call("POST", kYearAr + "/auto-assign-mappings", json{{"company_id", id}});
    return static_cast<int>(
        count("SELECT MIN(fiscal_year) FROM fiscal_periods WHERE company_id = ?1", {id}));
  }

  void book(const std::string& company, const std::string& date, int fiscal_year, int period,
            const std::vector<Line>& lines) {
    const json body = tallvane::testing::booking_body(
        {company, "MEMO", date, fiscal_year, period, "Boeking " + date}, lines);
    call("POST", "/api/v1/journals/book?company_id=" + company + "&force=true", body);
  }

  std::string pdf_text(const std::string& company, int year) {
    auto r = as(admin_, "GET",
                kYearAr + "/pdf?company_id=" + company + "&fiscal_year=" + std::to_string(year));
    EXPECT_EQ(r.status, 200) << r.body;
    return tallvane::testing::poppler_output("pdftotext -layout", r.body, " -");
  }

  std::string admin_;
};

// The first amount printed after `label` on its line.
std::string first_amount_after(const std::string& text, const std::string& label) {
  const std::string line = tallvane::testing::line_with(text, label);
  static const std::regex kAmount(R"(\(?[0-9][0-9.]*,[0-9]{2}\)?|\s-\s)");
  std::smatch m;
  const std::string rest = line.substr(std::min(line.size(), line.find(label) + label.size()));
  if (!std::regex_search(rest, m, kAmount)) return "";
  return m.str();
}

std::string first_page(const std::string& text) { return text.substr(0, text.find('\f')); }

TEST_F(AnnualReportYearApiTest, ANewCompanysDefaultReportBalancesAndOneThatDoesNotSaysSoFirst) {
  const int year = new_company("nieuw");
  ASSERT_FALSE(HasFailure());
  const std::string y = std::to_string(year);
  book("nieuw", y + "-02-10", year, 2,
       {Line{"11000", "10000.00", "Debit"}, Line{"20000", "10000.00", "Credit"}});
  book("nieuw", y + "-03-01", year, 3,
       {Line{"13000", "1210.00", "Debit"}, Line{"80000", "1000.00", "Credit"},
        Line{"15010", "210.00", "Credit"}});
  book("nieuw", y + "-04-01", year, 4,
       {Line{"43100", "800.00", "Debit"}, Line{"11000", "800.00", "Credit"}});
  book("nieuw", y + "-12-31", year, 12,
       {Line{"48000", "333.33", "Debit"}, Line{"02100", "333.33", "Credit"}});
  ASSERT_FALSE(HasFailure());

  // A loss of 133.33: the assets 10076.67, and so the liabilities with it.
  const std::string text = pdf_text("nieuw", year);
  EXPECT_EQ(first_amount_after(text, "Totaal activa"), "10.076,67") << text;
  EXPECT_EQ(first_amount_after(text, "Totaal passiva"), "10.076,67") << text;
  EXPECT_EQ(first_amount_after(text, "Resultaat boekjaar"), "(133,33)") << text;
  EXPECT_NE(text.find("Balans per 31 december " + y), std::string::npos) << text;
  EXPECT_EQ(text.find("Let op"), std::string::npos) << first_page(text);
  json doc = call("GET", kYearAr + "/generate?company_id=nieuw&fiscal_year=" + y);
  EXPECT_EQ(doc["balance"]["check"]["balanced_current"], true) << doc["balance"]["check"];

  // A sale of the year before that no close carried into equity: that year
  // balances, this one is 250.00 out, and the first page says so.
  const std::string before = std::to_string(year - 1);
  call("POST", "/api/v1/periods?company_id=nieuw&year=" + before);
  book("nieuw", before + "-06-01", year - 1, 6,
       {Line{"11000", "250.00", "Debit"}, Line{"80000", "250.00", "Credit"}});
  const std::string out_of_balance = pdf_text("nieuw", year);
  const std::string page = first_page(out_of_balance);
  EXPECT_NE(page.find("Let op: de balans per 31 december " + y +
                      " sluit niet (verschil activa en passiva 250,00)"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("31 december " + before), std::string::npos) << page;
  EXPECT_EQ(first_amount_after(out_of_balance, "Totaal activa"), "10.326,67");
  EXPECT_EQ(first_amount_after(out_of_balance, "Totaal passiva"), "10.076,67");
}

TEST_F(AnnualReportYearApiTest, ACompanyWhoseYearBeginsInAprilPrintsItsOwnFirstAndLastDay) {
  put_setting("default", "fiscal_year_start_month", "4");
  const int year = new_company("april");
  ASSERT_FALSE(HasFailure());
  const std::string y = std::to_string(year);
  const std::string next = std::to_string(year + 1);
  book("april", y + "-04-02", year, 1,
       {Line{"11000", "10000.00", "Debit"}, Line{"20000", "10000.00", "Credit"}});
  book("april", y + "-05-10", year, 2,
       {Line{"11000", "500.00", "Debit"}, Line{"80000", "500.00", "Credit"}});
  book("april", next + "-02-15", year, 11,
       {Line{"11000", "1000.00", "Debit"}, Line{"80000", "1000.00", "Credit"}});
  call("POST", kYearAr + "/fixed-assets",
       json{{"company_id", "april"},
            {"description", "Oven"},
            {"category", "Inventaris"},
            {"purchase_date", y + "-06-15"},
            {"purchase_price", "6000.00"},
            {"depreciation_years", 5}});
  call("POST", kYearAr + "/stakeholders",
       json{{"company_id", "april"},
            {"name", "Jan"},
            {"role", "partner"},
            {"share_pct", "100"},
            {"capital_account_id", "20000"}});
  ASSERT_FALSE(HasFailure());

  json doc = call("GET", kYearAr + "/generate?company_id=april&fiscal_year=" + y);
  EXPECT_EQ(doc["fiscal_year_first_day"], y + "-04-01");
  EXPECT_EQ(doc["fiscal_year_last_day"], next + "-03-31");

  // The profit and loss report of the year: labelled with its own days, and
  // asked for those days it gives the same figures.
  const std::string pl = "/api/v1/reports/profit-loss?company_id=april&fiscal_year=" + y;
  json report = call("GET", pl);
  EXPECT_EQ(report["from_date"], y + "-04-01") << report.dump();
  EXPECT_EQ(report["to_date"], next + "-03-31") << report.dump();
  EXPECT_EQ(report["total_revenue"], "1500.00") << report.dump();
  json labelled = call("GET", pl + "&from=" + y + "-04-01&to=" + next + "-03-31");
  EXPECT_EQ(labelled["total_revenue"], report["total_revenue"]) << labelled.dump();

  const std::string text = pdf_text("april", year);
  for (const std::string& printed :
       {"Balans per 31 maart " + next, "Toelichting op de balans per 31 maart " + next,
        std::string("Aanschafwaarde per 1 april"), std::string("Afschrijvingen per 1 april"),
        std::string("Boekwaarde per 1 april"), std::string("Aanschafwaarde per 31 maart"),
        std::string("Boekwaarde per 31 maart"), std::string("Stand per 1 april"),
        std::string("Stand per 31 maart"), "Jaarrekening " + y + "/" + next,
        "Winst- en verliesrekening over " + y + "/" + next,
        "Boekjaar 1 april " + y + " tot en met 31 maart " + next,
        "Toelichting op de winst- en verliesrekening over " + y + "/" + next}) {
    EXPECT_NE(text.find(printed), std::string::npos) << printed << "\n" << text;
  }
  // The columns name both years the same way.
  const std::string columns = tallvane::testing::line_with(
      text.substr(text.find("Winst- en verliesrekening over")), std::to_string(year - 1) + "/" + y);
  EXPECT_NE(columns.find(y + "/" + next), std::string::npos) << columns;
  EXPECT_EQ(text.find("over " + y + "\n"), std::string::npos) << text;
  for (const char* calendar : {"31 december", "1 januari"}) {
    EXPECT_EQ(text.find(calendar), std::string::npos) << calendar << "\n" << text;
  }
  EXPECT_EQ(first_amount_after(text, "Totaal activa"), first_amount_after(text, "Totaal passiva"));
}

}  // namespace
}  // namespace tallvane::api::testing
