// The UBL routes through the real server: the download and the preview carry
// the same document, the key they ask for, and the coded refusals.
#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "core/json.hpp"
#include "storage/seed_permissions.hpp"

namespace tallvane::api::testing {
namespace {

// Writes one company with a single sale into the database by SQL, starts the server, and asks the
// UBL download and preview routes for that sale. `book` inserts the sale, SetUp calls it once as
// transaction 7, and both tests request that id. Requests go out under the session in `clerk_`,
// under an API key, or as a user without permissions. Since gtest builds the fixture anew for each
// test, the refusal test can delete a setting without touching the other.
class UblRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    add_company("vb");
    ASSERT_TRUE(storage::seed_company_groups(db(), "vb"));
    // An update, because add_company has already made the row.
    exec(
        "UPDATE companies SET name = 'Voorbeeld BV', tax_ident = 'NL859123456B01', street = "
        "'Kerkstraat 1', "
        "city = 'Utrecht', postal_code = '3511 AB', country = 'NL' WHERE id = 'vb'");
    put_setting("vb", "company_kvk", "12345678");
    // The refusal test deletes this setting and expects the document to be refused for it.
    put_setting("vb", "company_iban", "NL91ABNA0417164300");
    exec(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
        "('vb', '1300', 'Debiteuren', 'Balance'), ('vb', '1520', 'Btw hoog', 'Balance'), "
        "('vb', '8000', 'Omzet', 'ProfitLoss')");
    exec(
        "INSERT INTO journals (company_id, id, description, journal_type) VALUES ('vb', 'VERK', "
        "'Verkoop', 'Sales')");
    exec(
        "INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id) VALUES "
        "('vb', 'H', 'Hoog', '21', '1520')");
    exec(
        "INSERT INTO relations (company_id, id, name, commerce_nr, street_address_street, "
        "street_address_city, "
        "street_address_postal_code) VALUES ('vb', 'K001', 'Café Noord', '87654321', 'Markt 2', "
        "'Zeist', '3701 AA')");
    // The slash and the space in this reference are deliberate: the file name must carry them as
    // underscores, "invoice-2024_07_A.xml".
    book(7, "2024/07 A");
    add_user("clerk", {{"vb", "Boekhouder"}}, {"vb"});
    // Belongs to the company but to no group in it, so a refusal comes from the missing permission
    // and not from company access.
    add_user("nokeys", {}, {"vb"});
    start();
    clerk_ = add_session("clerk");
  }

  // Inserts a balanced sale, 121.00 debit against 100.00 revenue and 21.00 VAT. Customer and
  // invoice reference stand on the receivable line only.
  void book(std::int64_t id, const std::string& invoice_ref) {
    exec(
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
        "fiscal_year, date) "
        "VALUES ('vb', ?1, 'VERK', 'Advies', 3, 2024, '2024-03-15')",
        {id});
    exec(
        "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
        "effective_date, "
        "description, amount, debit_credit, relation_id, invoice_ref) VALUES "
        "('vb', ?1, 1, '1300', '2024-03-15', '', '121.00', 'Debit', 'K001', ?2), "
        "('vb', ?1, 2, '8000', '2024-03-15', '', '100.00', 'Credit', NULL, NULL), "
        "('vb', ?1, 3, '1520', '2024-03-15', '', '21.00', 'Credit', NULL, NULL)",
        {id, invoice_ref});
  }

  std::string clerk_;
};

TEST_F(UblRoutesTest, DownloadAndPreviewCarryTheSameDocument) {
  // The extra `t` parameter must not disturb the request, unlike the repeated `id` that the
  // refusal test sends.
  const auto file = as(clerk_, "GET", "/api/v1/ubl?company_id=vb&id=7&t=123");
  ASSERT_EQ(file.status, 200) << file.body;
  EXPECT_EQ(file.headers.get("content-type").value_or(""), "application/xml; charset=utf-8");
  EXPECT_NE(file.headers.get("content-disposition").value_or("").find("invoice-2024_07_A.xml"),
            std::string::npos);
  EXPECT_TRUE(file.body.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Invoice "));

  const auto preview = as(clerk_, "GET", "/api/v1/ubl/preview?id=7&company_id=vb");
  ASSERT_EQ(preview.status, 200) << preview.body;
  // An ordered_json keeps the keys as sent. The plain json type sorts them, which would give
  // filename, size_bytes, xml and hide the order checked here.
  const auto body = nlohmann::ordered_json::parse(preview.body);
  std::vector<std::string> keys;
  for (const auto& [key, _] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"filename", "xml", "size_bytes"}));
  EXPECT_EQ(body["filename"], "invoice-2024_07_A.xml");
  EXPECT_EQ(body["xml"], file.body);
  // Bytes, not characters: the customer's name has a two-byte letter.
  EXPECT_EQ(body["size_bytes"], file.body.size());
  // Confirms that the two-byte letter is really there; without such a letter a count of characters
  // would pass the size check too.
  EXPECT_NE(file.body.find("Café Noord"), std::string::npos);
}

TEST_F(UblRoutesTest, RefusesWithCodedAnswers) {
  const auto key = add_api_key("clerk", "vb");
  const struct {
    std::string target;
    bool by_key;
    int status;
    // Left empty for the 200 case, where neither branch of the loop looks at it.
    std::string said;  // the start of a plain-text answer, else the error key
  } cases[] = {
      {"/api/v1/ubl?company_id=vb&id=abc", false, 400, "Failed to deserialize query string: "},
      {"/api/v1/ubl?company_id=vb", false, 400, "Failed to deserialize query string: "},
      {"/api/v1/ubl?company_id=vb&id=7&id=7", false, 400, "Failed to deserialize query string: "},
      {"/api/v1/ubl?company_id=vb&id=99", false, 404, "error.not_found"},
      {"/api/v1/ubl/preview?company_id=vb&id=99", true, 404, "error.not_found"},
      {"/api/v1/ubl?company_id=vb&id=7", true, 200, ""},
  };
  for (const auto& c : cases) {
    const auto r = send("GET", c.target, c.by_key ? key_headers(key) : session_headers(clerk_));
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    // Query string errors come back as plain text and are compared by their start, since the
    // reason follows. Other refusals are JSON with an error key.
    if (c.status == 400) {
      EXPECT_TRUE(r.body.starts_with(c.said)) << r.body;
    } else if (c.status != 200) {
      EXPECT_EQ(nlohmann::json::parse(r.body)["error_key"], c.said) << c.target;
    }
  }
  // The text after the common prefix names the field that was left out.
  EXPECT_TRUE(send("GET", "/api/v1/ubl?company_id=vb", session_headers(clerk_))
                  .body.ends_with("missing field `id`"));

  // Without `report.export` in the company.
  const auto denied = as(add_session("nokeys"), "GET", "/api/v1/ubl?company_id=vb&id=7");
  // This refusal is a 400, not a 403, so the error key is what tells it from a malformed request.
  EXPECT_EQ(denied.status, 400);
  EXPECT_EQ(nlohmann::json::parse(denied.body)["error_key"], "error.permission_denied");

  // Data the recipient needs and the books lack: named.
  exec("DELETE FROM settings WHERE company_id = 'vb' AND key = 'company_iban'");
  const auto missing = as(clerk_, "GET", "/api/v1/ubl/preview?company_id=vb&id=7");
  ASSERT_EQ(missing.status, 400);
  const auto err = nlohmann::json::parse(missing.body);
  EXPECT_EQ(err["error_key"], "error.ubl.missing_data");
  // The item names the missing datum in the document's terms, not the settings key `company_iban`.
  EXPECT_EQ(err["error_params"]["item"], "supplier_iban");
}

}  // namespace
}  // namespace tallvane::api::testing
