// The UBL download over every kind of sale Voorbeeld BV books, through the
// real server: each answer is the document the books give, valid UBL 2.1,
// passing the EN 16931 and Peppol rules, and reading back its totals, also
// when uploaded as a received invoice.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <tuple>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"
#include "einvoicing/ubl_invoice.hpp"
#include "einvoicing/ubl_reader.hpp"
#include "einvoicing/ubl_writer.hpp"
#include "http_client/client.hpp"
#include "storage/periods_repo.hpp"
#include "storage/seed_permissions.hpp"
#include "storage/sequences.hpp"
#include "support/temp_dir.hpp"
#include "support/ubl_rules.hpp"
#include "support/ubl_voorbeeld.hpp"
#include "support/xaf_schema_check.hpp"

namespace tallvane::api::testing {
namespace {

// Seeds a company and its sales straight into the database, starts the server, and compares its
// download, preview and upload answers with what the einvoicing functions compute from the same
// database. SetUp leaves the sale ids in `sales_` and a session in `clerk_`; the tests pass both
// to the routes. One test walks the seeded sales, one books further sales over HTTP, and one adds
// a rate row that makes some of them refusable. Documents that must pass the rule sets are first
// collected as files, so those rules run once over the whole batch.
class UblBooksRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function; without this check the
    // seeding would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    add_company("vb");
    ASSERT_TRUE(storage::seed_company_groups(db(), "vb"));
    const tallvane::testing::UblSqlRunner run = [this](std::string_view sql,
                                                       const std::vector<storage::Value>& params) {
      exec(std::string(sql), params);
    };
    tallvane::testing::seed_voorbeeld_bv(run, "vb");
    // The order of the ids matters: the refusal test picks sales by their index.
    sales_ = tallvane::testing::book_voorbeeld_sales(run, "vb", 1);
    add_user("clerk", {{"vb", "Boekhouder"}}, {"vb"});
    start();
    clerk_ = add_session("clerk");
  }

  std::string download_target(std::int64_t id) const {
    return "/api/v1/ubl?company_id=vb&id=" + std::to_string(id);
  }

  // The document as a supplier's invoice would come in: the upload's answer.
  nlohmann::json upload_back(const std::string& xml) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/peppol/upload?company_id=vb";
    request.headers = session_headers(clerk_);
    request.body = http::MultipartBody{{{"file", xml, "factuur.xml", std::nullopt}}};
    auto response = http::Client().send(std::move(request));
    // EXPECT rather than ASSERT: gtest's fatal macros return no value, so they cannot stand in a
    // function that returns json.
    EXPECT_TRUE(response) << (response ? "" : response.error().message);
    // A failed request gives a null json, which contains no "extracted", so the caller's assertion
    // stops there.
    if (!response) return {};
    EXPECT_EQ(response->status, 200) << response->body;
    // With exceptions off, an answer that is not JSON becomes a discarded value instead of ending
    // the test with a throw.
    return nlohmann::json::parse(response->body, nullptr, false);
  }

  std::vector<std::int64_t> sales_;
  std::string clerk_;
};

TEST_F(UblBooksRoutesTest, EverySaleDownloadsAsADocumentThatPassesTheRules) {
  // Without this an empty list would pass, since the loop would check nothing.
  ASSERT_EQ(sales_.size(), 7U);
  const std::filesystem::path maindoc =
      tallvane::testing::ubl_data_dir() / "UBL-2.1" / "xsdrt" / "maindoc";
  // Lives outside the loop because the rule check after it still reads the files by path.
  const tallvane::testing::TempDir dir;
  std::vector<std::filesystem::path> written;
  int credit_notes = 0;
  for (const std::int64_t id : sales_) {
    const auto file = as(clerk_, "GET", download_target(id));
    ASSERT_EQ(file.status, 200) << id << ": " << file.body;
    // The reference is built in the test process from the server's own database, and the download
    // must equal it byte for byte.
    auto built = einvoicing::build_ubl_invoice(db(), "vb", id);
    ASSERT_TRUE(built) << built.error().message;
    EXPECT_EQ(file.body, built->xml) << id;
    EXPECT_NE(file.headers.get("content-disposition").value_or("").find(built->file_name),
              std::string::npos)
        << id;

    // The trailing space ends the element name, so a longer name that merely begins with
    // CreditNote does not count.
    const bool credit = file.body.find("<CreditNote ") != std::string::npos;
    credit_notes += credit ? 1 : 0;
    // Invoices and credit notes have separate UBL schemas, so the root element found above picks
    // the one to check against. An empty string means no errors.
    EXPECT_EQ(tallvane::testing::xaf_schema_errors(
                  file.body, maindoc / (credit ? "UBL-CreditNote-2.1.xsd" : "UBL-Invoice-2.1.xsd")),
              "")
        << id;

    auto booked = einvoicing::load_ubl_invoice(db(), "vb", id);
    ASSERT_TRUE(booked) << booked.error().message;
    // Totals computed from the booked sale, to hold against the amounts that the reader takes out
    // of the XML.
    const einvoicing::UblTotals totals = einvoicing::ubl_totals(*booked);
    auto back = einvoicing::read_ubl_document(file.body);
    ASSERT_TRUE(back.has_value()) << id;
    EXPECT_EQ(back->is_credit_note, credit) << id;
    EXPECT_EQ(back->payable_amount, totals.payable) << id;
    // In UBL these two differ by document-level allowances and charges, so equality also requires
    // that those net to nothing.
    EXPECT_EQ(back->tax_exclusive_amount, totals.line_extension) << id;
    const nlohmann::json uploaded = upload_back(file.body);
    // Must come before the lookups below: operator[] on a const json has no defined result for a
    // missing key.
    ASSERT_TRUE(uploaded.contains("extracted")) << id << ": " << uploaded.dump();
    // The upload answers amounts as strings; parsing them compares decimals instead of spellings.
    EXPECT_EQ(core::Decimal::parse(uploaded["extracted"]["payable_amount"].get<std::string>()),
              totals.payable)
        << id;
    EXPECT_EQ(
        core::Decimal::parse(uploaded["extracted"]["tax_exclusive_amount"].get<std::string>()),
        totals.line_extension)
        << id;

    const auto preview =
        as(clerk_, "GET", "/api/v1/ubl/preview?company_id=vb&id=" + std::to_string(id));
    ASSERT_EQ(preview.status, 200) << preview.body;
    EXPECT_EQ(nlohmann::json::parse(preview.body)["xml"], file.body) << id;
    written.push_back(dir.write(built->file_name, file.body));
  }
  // Shows that both outcomes of the credit branch, and so both schemas, were exercised.
  EXPECT_EQ(credit_notes, 1);
  const auto failures = tallvane::testing::ubl_rule_failures(written);
  EXPECT_TRUE(failures.empty()) << tallvane::testing::describe(failures);
}

// Sales booked through the server, quickly from a gross amount and in full
// with several rates: each downloads as a document holding the revenue
// booked at each rate (no zero-rated line the books do not hold) that passes
// the schema and both rule sets.
TEST_F(UblBooksRoutesTest, SalesAtSeveralRatesDownloadWithTheirOwnBreakdown) {
  exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES "
       "('vb', 'VERKOOP', 'Verkoop', 'Sales')");
  // The sales below are dated 2024-03-15, in period 3 of 2024, so that year's periods are made
  // first.
  ASSERT_TRUE(storage::ensure_fiscal_periods(db(), "vb", 2024));
  // The seven sales were written directly: the server numbers on after them.
  exec("INSERT OR REPLACE INTO sequences (company_id, name, value) VALUES ('vb', ?1, 100)",
       {std::string(storage::kTransactionSequence)});
  // Books against 1300, the receivable, for customer K001; the revenue account follows the rate,
  // 8000 for 21 and 8010 otherwise.
  auto quick = [&](const std::string& gross, int rate) {
    const auto r = as(clerk_, "POST", "/api/v1/transactions/quick-book",
                      R"({"company_id":"vb","kind":"income","amount_inc_vat":")" + gross +
                          R"(","vat_rate":)" + std::to_string(rate) +
                          R"(,"date":"2024-03-15","category_account_id":")" +
                          (rate == 21 ? "8000" : "8010") +
                          R"(","payment_account_id":"1300","relation_id":"K001"})");
    EXPECT_EQ(r.status, 200) << r.body;
    // An answer without an id gives 0, which the loop over the cases rejects before it downloads
    // anything.
    return nlohmann::json::parse(r.body).value("id", std::int64_t{0});
  };
  // Lines of (account, amount, side); the relation on the receivable.
  auto book = [&](const std::string& relation,
                  const std::vector<std::tuple<std::string, std::string, std::string>>& lines) {
    nlohmann::json body = {{"company_id", "vb"},      {"id", 0},
                           {"journal_id", "VERK"},    {"description", "Verkoop"},
                           {"period_number", 3},      {"fiscal_year", 2024},
                           {"date", "2024-03-15"},    {"lines", nlohmann::json::array()}};
    // Incremented before use, so the line numbers start at 1.
    int nr = 0;
    for (const auto& [account, amount, side] : lines) {
      nlohmann::json line = {{"line_nr", ++nr},         {"account_id", account},
                             {"effective_date", "2024-03-15"}, {"description", "Verkoop"},
                             {"amount", amount},        {"debit_credit", side}};
      if (account == "1300") line["relation_id"] = relation;
      body["lines"].push_back(line);
    }
    const auto r = as(clerk_, "POST", "/api/v1/journals/book?force=true", body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return nlohmann::json::parse(r.body).value("id", std::int64_t{0});
  };
  // The sales are booked while this array is initialised, in the order written. The quick ones
  // split the gross: 100.00 / 1.21 = 82.64 net with 17.36 tax, and 10.06 / 1.09 = 9.23 with 0.83.
  const struct {
    std::string name;
    std::int64_t id;
    // Follows the order of the subtotals in the document, not of the booking: the 9% part comes
    // first though its line was booked second. Both revenue lines of that sale are on 8000, so the
    // account alone cannot tell the rates apart. Its tax is 10.05 x 9% = 0.9045, booked as 0.90,
    // and 100.00 + 10.05 + 21.00 + 0.90 makes the 131.95 receivable.
    std::string breakdown;  // category:percent:taxable/tax, as written
  } cases[] = {
      {"100.00 gross at 21% quick-booked", quick("100.00", 21), "S:21.00:82.64/17.36"},
      {"10.06 gross at 9% quick-booked", quick("10.06", 9), "S:9.00:9.23/0.83"},
      {"100.00 at 21% and 10.05 at 9%",
       book("K001", {{"1300", "131.95", "Debit"},
                     {"8000", "100.00", "Credit"},
                     {"8000", "10.05", "Credit"},
                     {"1520", "21.00", "Credit"},
                     {"1521", "0.90", "Credit"}}),
       "S:9.00:10.05/0.90 S:21.00:100.00/21.00"},
      {"a 0% export beside a 21% line",
       book("UK01", {{"1300", "171.00", "Debit"},
                     {"8000", "100.00", "Credit"},
                     {"8100", "50.00", "Credit"},
                     {"1520", "21.00", "Credit"}}),
       "S:21.00:100.00/21.00 G:0.00:50.00/0.00"},
  };
  const std::filesystem::path xsd =
      tallvane::testing::ubl_data_dir() / "UBL-2.1" / "xsdrt" / "maindoc" / "UBL-Invoice-2.1.xsd";
  // Captures taxable amount, tax, category and percent, in that order. A subtotal in another
  // currency or with other elements in between does not match, so it would be missing from the
  // breakdown and fail the comparison.
  const std::regex subtotal(
      R"(<cac:TaxSubtotal>\s*<cbc:TaxableAmount currencyID="EUR">([-0-9.]+)</cbc:TaxableAmount>\s*)"
      R"(<cbc:TaxAmount currencyID="EUR">([-0-9.]+)</cbc:TaxAmount>\s*<cac:TaxCategory>\s*)"
      R"(<cbc:ID>([A-Z]+)</cbc:ID>\s*<cbc:Percent>([0-9.]+)</cbc:Percent>)");
  const tallvane::testing::TempDir dir;
  std::vector<std::filesystem::path> written;
  for (const auto& c : cases) {
    ASSERT_NE(c.id, 0) << c.name;
    const auto file = as(clerk_, "GET", download_target(c.id));
    ASSERT_EQ(file.status, 200) << c.name << ": " << file.body;
    EXPECT_EQ(tallvane::testing::xaf_schema_errors(file.body, xsd), "") << c.name;
    std::string breakdown;
    for (auto it = std::sregex_iterator(file.body.begin(), file.body.end(), subtotal);
         it != std::sregex_iterator(); ++it) {
      // Puts the category and percent (groups 3 and 4) before the amounts (1 and 2), with a space
      // between subtotals: 100.00 at 21% reads "S:21.00:100.00/21.00".
      breakdown += std::string(breakdown.empty() ? "" : " ") + (*it)[3].str() + ":" +
                   (*it)[4].str() + ":" + (*it)[1].str() + "/" + (*it)[2].str();
    }
    EXPECT_EQ(breakdown, c.breakdown) << c.name;
    // Named by transaction id, so no sale overwrites another's file.
    written.push_back(dir.write("sale-" + std::to_string(c.id) + ".xml", file.body));
  }
  const auto failures = tallvane::testing::ubl_rule_failures(written);
  EXPECT_TRUE(failures.empty()) << tallvane::testing::describe(failures);
}

// A rate period whose rate is no number gives no rate to write: the code is
// named, nothing is guessed.
TEST_F(UblBooksRoutesTest, AnUnreadableVatRateIsRefusedNamingTheCode) {
  // The period starts in 2024 and has no end date; its rate is a word where a number belongs.
  exec(
      "INSERT INTO vat_rate_periods (company_id, vat_code_id, rate, valid_from, valid_to) VALUES "
      "('vb', 'L', 'negen', '2024-01-01', NULL)");
  const struct {
    std::size_t sale;  // index into the seven sales
    int status;
    // The first sale must still download: an unreadable rate blocks the sales that need it, not
    // the whole company.
    std::string code;  // "" when the document is written
  } cases[] = {{0, 200, ""}, {1, 400, "L"}, {2, 400, "L"}};
  for (const auto& c : cases) {
    const auto r = as(clerk_, "GET", download_target(sales_[c.sale]));
    EXPECT_EQ(r.status, c.status) << c.sale << ": " << r.body;
    // A written document is XML, which the JSON parse below would throw on.
    if (c.code.empty()) continue;
    const auto err = nlohmann::json::parse(r.body);
    EXPECT_EQ(err["error_key"], "error.ubl.vat_rate_unreadable") << r.body;
    EXPECT_EQ(err["error_params"]["code"], c.code) << r.body;
  }
}

}  // namespace
}  // namespace tallvane::api::testing
