// The printed annual report through the real server: a small company booked
// in two years comes back as an inline PDF whose text shows its sections with
// the figures of the report document, page numbers on every page; and a
// company id that no header may carry as it is still gives one safe header.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "annual_report/report_data.hpp"
#include "api_fixture.hpp"
#include "core/json.hpp"
#include "storage/periods_repo.hpp"
#include "storage/seed_permissions.hpp"
#include "support/booking_body.hpp"
#include "support/pdf_tools.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

const std::string kArPdfOddCompany = "ac\"m\re";

class AnnualReportPdfApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    add_company("acme");
    exec("UPDATE companies SET name = 'Acme Handel', city = 'Utrecht' WHERE id = 'acme'");
    // A company id with a quote and a carriage return, which no header may
    // carry as it is.
    add_company(kArPdfOddCompany);
    ASSERT_TRUE(storage::seed_company_groups(db(), kArPdfOddCompany));
    // A company without sections has no report to print.
    exec(
        "INSERT INTO annual_report_sections (company_id, parent, label) "
        "VALUES (?1, 'balance_assets', 'Liquide middelen')",
        {kArPdfOddCompany});
    add_user("boss", {{"default", "Admin"}, {"acme", "Admin"}, {kArPdfOddCompany, "Admin"}},
             {"default", "acme", kArPdfOddCompany});
    admin_ = add_session("boss");
    for (const auto& [id, type] :
         std::vector<std::pair<std::string, std::string>>{{"0500", "Balance"},
                                                          {"1100", "Balance"},
                                                          {"4000", "ProfitLoss"},
                                                          {"8000", "ProfitLoss"}}) {
      exec(
          "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
          "VALUES ('acme', ?1, ?2, ?3)",
          {id, "Rekening " + id, type});
    }
    exec(
        "INSERT INTO journals (company_id, id, description, journal_type) "
        "VALUES ('acme', 'MEMO', 'Memoriaal', 'Memorial')");
    for (int year : {2023, 2024}) ASSERT_TRUE(storage::ensure_fiscal_periods(db(), "acme", year));
    section("balance_assets", "Liquide middelen", "1100");
    section("balance_liabilities", "Eigen vermogen", "0500");
    section("pl_revenue", "Netto-omzet", "8000");
    section("pl_expenses", "Huisvesting", "4000");
    exec(
        "INSERT INTO annual_report_texts (company_id, key, value) VALUES ('acme', "
        "'business_activity', 'Handel in gereedschap')");
    start();
    book("2023-05-01", 2023, 5, "8000", "250.00");
    book("2024-01-02", 2024, 1, "0500", "10000.00");
    book("2024-03-01", 2024, 3, "8000", "1234.56");
    book("2024-04-01", 2024, 4, "4000", "-500.50");
  }

  void section(const std::string& parent, const std::string& label, const std::string& account) {
    exec(
        "INSERT INTO annual_report_sections (company_id, parent, sort_order, label) "
        "VALUES ('acme', ?1, 1, ?2)",
        {parent, label});
    exec(
        "INSERT INTO annual_report_section_accounts (section_id, company_id, account_id) "
        "SELECT id, 'acme', ?1 FROM annual_report_sections WHERE company_id = 'acme' AND label = "
        "?2",
        {account, label});
  }

  // Money into the bank from `account`; a leading "-" pays it out instead.
  void book(const std::string& date, int year, int period, const std::string& account,
            std::string amount) {
    const bool out = amount.starts_with('-');
    if (out) amount.erase(0, 1);
    using Line = tallvane::testing::BookingLine;
    const json body =
        tallvane::testing::booking_body({"acme", "MEMO", date, year, period, "boeking"},
                                        {Line{"1100", amount, out ? "Credit" : "Debit"},
                                         Line{account, amount, out ? "Debit" : "Credit"}});
    auto r = as(admin_, "POST", "/api/v1/journals/book?company_id=acme&force=true", body.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }

  std::string admin_;
};

TEST_F(AnnualReportPdfApiTest, ASmallCompanyPrintsItsSectionsWithTheFiguresOfItsReport) {
  auto r = as(admin_, "GET", "/api/v1/annual-report/pdf?company_id=acme&fiscal_year=2024");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/pdf");
  const auto disposition = r.headers.get_all("content-disposition");
  ASSERT_EQ(disposition.size(), 1U);
  EXPECT_TRUE(disposition[0].starts_with("inline; filename=\"jaarrekening-2024-acme.pdf\""))
      << disposition[0];

  // The document the report is drawn from gives the same figures as counted
  // by hand: the bank from both years, this year's sales, rent and result.
  annual_report::AnnualReportOptions options;
  options.fiscal_year = 2024;
  auto doc = annual_report::compute_annual_report_data(db(), clock_, "acme", options);
  ASSERT_TRUE(doc) << doc.error().display();
  EXPECT_EQ((*doc)["balance"]["assets"]["total_current"], "10984.06");
  EXPECT_EQ((*doc)["profit_loss"]["result_before_tax"]["current"], "734.06");

  const std::string text = tallvane::testing::poppler_output("pdftotext -layout", r.body, " -");
  const struct {
    const char* label;
    const char* current;
    const char* previous;
  } rows[] = {{"Liquide middelen", "10.984,06", "250,00"},
              {"Totaal activa", "10.984,06", "250,00"},
              {"Eigen vermogen", "10.000,00", "-"},
              {"Netto-omzet", "1.234,56", "250,00"},
              {"Huisvesting", "500,50", "-"},
              {"Resultaat voor belastingen", "734,06", "250,00"},
              {"1100 Rekening 1100", "10.984,06", "250,00"}};
  for (const auto& row : rows) {
    const std::string line = tallvane::testing::line_with(text, row.label);
    ASSERT_FALSE(line.empty()) << row.label << "\n" << text;
    const auto current = line.find(row.current, line.find(row.label) + 1);
    ASSERT_NE(current, std::string::npos) << line;
    EXPECT_NE(line.find(row.previous, current + std::string(row.current).size()), std::string::npos)
        << line;
  }
  EXPECT_NE(text.find("Acme Handel \xE2\x80\x94 Utrecht \xE2\x80\x94 Jaarrekening 2024"),
            std::string::npos);
  EXPECT_NE(text.find("Handel in gereedschap"), std::string::npos);
  int numbered = 0;
  std::istringstream pages(text);
  for (std::string page; std::getline(pages, page, '\f');) {
    if (page.find_first_not_of(" \n") == std::string::npos) continue;
    ++numbered;
    EXPECT_NE(page.find("Pagina " + std::to_string(numbered)), std::string::npos) << page;
  }
  EXPECT_GE(numbered, 6);
  EXPECT_EQ(tallvane::testing::rendered_page_count(r.body), numbered);

  // A failing computation is the coded error, not a PDF.
  section("balance_assets", "Vreemd", "9999");
  auto missing = as(admin_, "GET", "/api/v1/annual-report/pdf?company_id=acme&fiscal_year=2024");
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(json::parse(missing.body, nullptr, false).value("error_key", ""), "error.not_found");
}

TEST_F(AnnualReportPdfApiTest, ACompanyIdWithQuoteAndCarriageReturnGivesOneSafeHeader) {
  auto r = as(admin_, "GET", "/api/v1/annual-report/pdf?company_id=ac%22m%0De&fiscal_year=2024");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto disposition = r.headers.get_all("content-disposition");
  ASSERT_EQ(disposition.size(), 1U);
  const std::string value(disposition[0]);
  EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos);
  // The quoted name holds neither the quote nor the carriage return.
  EXPECT_TRUE(value.starts_with("inline; filename=\"jaarrekening-2024-ac_me.pdf\"")) << value;
  EXPECT_NE(value.find("filename*=UTF-8''jaarrekening-2024-ac%22me.pdf"), std::string::npos)
      << value;
  EXPECT_TRUE(r.body.starts_with("%PDF-"));
}

}  // namespace
}  // namespace tallvane::api::testing
