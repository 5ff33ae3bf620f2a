// The UBL download over every kind of sale Voorbeeld BV books, through the
// real server: each answer is the document the books give, valid UBL 2.1,
// passing the EN 16931 and Peppol rules, and reading back its totals, also
// when uploaded as a received invoice.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"
#include "einvoicing/ubl_invoice.hpp"
#include "einvoicing/ubl_reader.hpp"
#include "einvoicing/ubl_writer.hpp"
#include "http_client/client.hpp"
#include "storage/seed_permissions.hpp"
#include "support/temp_dir.hpp"
#include "support/ubl_rules.hpp"
#include "support/ubl_voorbeeld.hpp"
#include "support/xaf_schema_check.hpp"

namespace tallvane::api::testing {
namespace {

class UblBooksRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    add_company("vb");
    ASSERT_TRUE(storage::seed_company_groups(db(), "vb"));
    const tallvane::testing::UblSqlRunner run = [this](std::string_view sql,
                                                       const std::vector<storage::Value>& params) {
      exec(std::string(sql), params);
    };
    tallvane::testing::seed_voorbeeld_bv(run, "vb");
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
    EXPECT_TRUE(response) << (response ? "" : response.error().message);
    if (!response) return {};
    EXPECT_EQ(response->status, 200) << response->body;
    return nlohmann::json::parse(response->body, nullptr, false);
  }

  std::vector<std::int64_t> sales_;
  std::string clerk_;
};

TEST_F(UblBooksRoutesTest, EverySaleDownloadsAsADocumentThatPassesTheRules) {
  ASSERT_EQ(sales_.size(), 7U);
  const std::filesystem::path maindoc =
      tallvane::testing::ubl_data_dir() / "UBL-2.1" / "xsdrt" / "maindoc";
  const tallvane::testing::TempDir dir;
  std::vector<std::filesystem::path> written;
  int credit_notes = 0;
  for (const std::int64_t id : sales_) {
    const auto file = as(clerk_, "GET", download_target(id));
    ASSERT_EQ(file.status, 200) << id << ": " << file.body;
    auto built = einvoicing::build_ubl_invoice(db(), "vb", id);
    ASSERT_TRUE(built) << built.error().message;
    EXPECT_EQ(file.body, built->xml) << id;
    EXPECT_NE(file.headers.get("content-disposition").value_or("").find(built->file_name),
              std::string::npos)
        << id;

    const bool credit = file.body.find("<CreditNote ") != std::string::npos;
    credit_notes += credit ? 1 : 0;
    EXPECT_EQ(tallvane::testing::xaf_schema_errors(
                  file.body, maindoc / (credit ? "UBL-CreditNote-2.1.xsd" : "UBL-Invoice-2.1.xsd")),
              "")
        << id;

    auto booked = einvoicing::load_ubl_invoice(db(), "vb", id);
    ASSERT_TRUE(booked) << booked.error().message;
    const einvoicing::UblTotals totals = einvoicing::ubl_totals(*booked);
    auto back = einvoicing::read_ubl_document(file.body);
    ASSERT_TRUE(back.has_value()) << id;
    EXPECT_EQ(back->is_credit_note, credit) << id;
    EXPECT_EQ(back->payable_amount, totals.payable) << id;
    EXPECT_EQ(back->tax_exclusive_amount, totals.line_extension) << id;
    const nlohmann::json uploaded = upload_back(file.body);
    ASSERT_TRUE(uploaded.contains("extracted")) << id << ": " << uploaded.dump();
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
  EXPECT_EQ(credit_notes, 1);
  const auto failures = tallvane::testing::ubl_rule_failures(written);
  EXPECT_TRUE(failures.empty()) << tallvane::testing::describe(failures);
}

// A rate period whose rate is no number gives no rate to write: the code is
// named, nothing is guessed.
TEST_F(UblBooksRoutesTest, AnUnreadableVatRateIsRefusedNamingTheCode) {
  exec(
      "INSERT INTO vat_rate_periods (company_id, vat_code_id, rate, valid_from, valid_to) VALUES "
      "('vb', 'L', 'negen', '2024-01-01', NULL)");
  const struct {
    std::size_t sale;  // index into the seven sales
    int status;
    std::string code;  // "" when the document is written
  } cases[] = {{0, 200, ""}, {1, 400, "L"}, {2, 400, "L"}};
  for (const auto& c : cases) {
    const auto r = as(clerk_, "GET", download_target(sales_[c.sale]));
    EXPECT_EQ(r.status, c.status) << c.sale << ": " << r.body;
    if (c.code.empty()) continue;
    const auto err = nlohmann::json::parse(r.body);
    EXPECT_EQ(err["error_key"], "error.ubl.vat_rate_unreadable") << r.body;
    EXPECT_EQ(err["error_params"]["code"], c.code) << r.body;
  }
}

}  // namespace
}  // namespace tallvane::api::testing
