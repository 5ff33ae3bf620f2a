// The bulk-edit routes over a booked year: every action previewed and
// applied through the server, a document beyond the default body limit
// attached, malformed requests refused by the reader, and a `Klant` user
// refused on both routes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "core/encoding.hpp"
#include "core/json_write.hpp"
#include "support/dutch_books.hpp"
#include "vat/return_status.hpp"

namespace tallvane::api::testing {
namespace {

// Each test gets its own booked year in company `default`, with three callers of different
// standing: an administrator, a `Klant` of the same company, and a bookkeeper whose only role is
// in `acme`. The extra rows are in place before `start()`, so the server sees them from its first
// request.
class BulkEditApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    tallvane::testing::book_a_dutch_year(db(), "default");
    // Account 1521 goes in ahead of VAT code L9, which names it as its claim account.
    exec(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
        "VALUES ('default', '1521', 'Voorbelasting laag', 'Balance')");
    exec(
        "INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id, "
        "to_claim_account_id) VALUES ('default', 'H21', 'Hoog', '21', '1510', '1520'), "
        "('default', 'L9', 'Laag', '9', '1511', '1521')");
    // Bought at 1000.00 and sold at 1121.00, the margin is 121.00 with VAT included. At 21% that
    // holds 121 × 21 / 121 = 21.00 of VAT, and the sale date puts it in period 3, which is what
    // the margin test looks up.
    exec(
        "INSERT INTO margin_goods (id, company_id, description, purchase_date, purchase_price, "
        "sale_date, sale_price, status) VALUES "
        "('g1', 'default', 'Kast', '2024-03-02', '1000.00', '2024-03-20', '1121.00', 'sold')");
    admin_ = tallvane::testing::add_admin_session(db());
    add_user("klant", {{"default", "Klant"}}, {"default"});
    klant_ = add_session("klant");
    add_company("acme");
    add_user("acme_bookkeeper", {{"acme", "Boekhouder"}}, {"acme"});
    acme_ = add_session("acme_bookkeeper");
    start();
  }

  std::string admin_;
  std::string klant_;
  std::string acme_;
};

// Pads a PDF header with `x` up to exactly `size` bytes, then encodes. Base64 turns 3 bytes into 4
// characters, so the 3 MiB asked for below becomes 4,194,304 characters in the request body.
std::string pdf_base64(std::size_t size) {
  std::string bytes = "%PDF-1.4\n";
  bytes.resize(size, 'x');
  return core::base64_encode(core::as_bytes(bytes));
}

// The cases share one database and run in order, so each starts from what the earlier applies left
// behind. A new case belongs where its counts still hold.
TEST_F(BulkEditApiTest, EachActionIsPreviewedThenApplied) {
  struct Case {
    std::string body;
    // Preview and apply have their own expectations because they need not agree: the VAT code
    // change previews 6 transactions and reports 15 affected, and the attachment previews 6 lines
    // but reports 2.
    std::int64_t preview_transactions;
    std::int64_t preview_lines;
    std::int64_t applied_transactions;
    std::int64_t applied_lines;
  };
  const std::vector<Case> cases = {
      {R"({"filter":{"account_id":"8010","fiscal_year":2024},)"
       R"("action":{"type":"move_account","new_account_id":"8000","stray":1}})",
       12, 12, 12, 12},
      {R"({"filter":{"date_from":"2024-10-01"},)"
       R"("action":{"type":"change_vat_code","from_vat_code_id":"H21","to_vat_code_id":"L9"}})",
       6, 6, 15, 6},
      {R"({"filter":{"journal_id":"INK","date_to":"2024-02-29"},"action":{"type":"add_attachment",)"
       R"("filename":"../bon 1.pdf","mime_type":"application/pdf","data_base64":")" +
           pdf_base64(3 * 1024 * 1024) + R"("}})",
       2, 6, 2, 2},
      {R"({"action":{"type":"recompute_margin"}})", 1, 0, 0, 1},
  };
  // The same body goes to the preview first. After the apply the first case's filter would match
  // nothing, since no line is left on account 8010.
  for (const Case& c : cases) {
    auto preview = as(admin_, "POST", "/api/v1/bulk-edit/preview", c.body);
    ASSERT_EQ(preview.status, 200) << preview.body;
    auto seen = core::json::Json::parse(preview.body, nullptr, false);
    // Only the first 80 characters of the body are printed on failure, as the attachment case
    // carries megabytes of base64.
    EXPECT_EQ(seen["transaction_count"], c.preview_transactions) << c.body.substr(0, 80);
    EXPECT_EQ(seen["line_count"], c.preview_lines) << c.body.substr(0, 80);
    auto apply = as(admin_, "POST", "/api/v1/bulk-edit/apply", c.body);
    ASSERT_EQ(apply.status, 200) << apply.body.substr(0, 300);
    auto done = core::json::Json::parse(apply.body, nullptr, false);
    EXPECT_EQ(done["status"], "applied");
    EXPECT_EQ(done["affected_transactions"], c.applied_transactions) << c.body.substr(0, 80);
    EXPECT_EQ(done["affected_lines"], c.applied_lines) << c.body.substr(0, 80);
    EXPECT_TRUE(done["audit_id"].is_null());
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE account_id = '8010'"), 0);
  // The slash of `../bon 1.pdf` is stored as an underscore, so the name holds no path. The size is
  // that of the decoded file, 3 × 1024 × 1024 = 3145728, and there is one row for each of the two
  // transactions.
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE filename = '.._bon 1.pdf' "
                  "AND size_bytes = 3145728"),
            2);
  // The cast compares by number, so a stored text such as `21.00` matches as well as `21`.
  EXPECT_EQ(count("SELECT COUNT(*) FROM margin_period_totals WHERE period_number = 3 "
                  "AND CAST(vat_on_margin AS REAL) = 21"),
            1);
  // The pattern has no trailing wildcard, so `user` must be the last member of the details. Four
  // rows means one for each apply, even though the answers gave a null `audit_id`.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action LIKE 'bulk_%' "
                  "AND details LIKE '%\"user\":\"beheerder\"}'"),
            4);
}

// The preview of a request the apply would refuse answers 200 with the
// apply's refusal, key and parameters as the apply answers them; one the
// apply carries out says nothing.
TEST_F(BulkEditApiTest, ThePreviewSaysWhyTheApplyWillBeRefused) {
  // With the first quarter filed and period 5 closed, the date filters below pick the obstacle: up
  // to 31 March meets the filed quarter, from 1 April meets the closed period, and from 1 July
  // meets neither.
  ASSERT_TRUE(vat::mark_return_filed(db(), "default", vat::ReturnPeriod{2024, "quarter", 1},
                                     std::string("beheerder"), std::string("OB-2024-Q1")));
  exec(
      "UPDATE fiscal_periods SET status = 'Closed' WHERE company_id = 'default' AND "
      "fiscal_year = 2024 AND period_number = 5");
  // The filter text is spliced in after `account_id` and a comma, so it must be at least one
  // complete JSON member. Neither argument is escaped.
  const auto move = [](const std::string& filter, const std::string& to) {
    return R"({"filter":{"account_id":"8010",)" + filter +
           R"(},"action":{"type":"move_account","new_account_id":")" + to + R"("}})";
  };
  struct Case {
    std::string name;
    std::string body;
    // Null marks a request that the apply carries out. Otherwise this is the whole expected
    // `apply_refused` object.
    core::json::Json refused;
  };
  // Only the last case changes the books, so the refused ones before it all see the lines as
  // booked. The missing target account is tried over a range that also holds the closed period,
  // which fixes that the account is reported first. The undecodable attachment has 11 base64
  // characters, one short of a multiple of four.
  const std::vector<Case> cases = {
      {"a filed quarter",
       move(R"("date_to":"2024-03-31")", "8000"),
       {{"error_key", "error.bulk_edit.vat_period_filed"},
        {"error_params", {{"fiscal_year", "2024"}, {"quarter", "1"}}}}},
      {"a VAT code's lines in a filed quarter",
       R"({"filter":{"date_to":"2024-03-31"},"action":{"type":"change_vat_code",)"
       R"("from_vat_code_id":"H21","to_vat_code_id":"L9"}})",
       {{"error_key", "error.bulk_edit.vat_period_filed"},
        {"error_params", {{"fiscal_year", "2024"}, {"quarter", "1"}}}}},
      {"a closed period", move(R"("date_from":"2024-04-01")", "8000"),
       {{"error_key", "error.bulk_edit.closed_periods_blocked"},
        {"error_params", core::json::Json::object()}}},
      {"no such target account", move(R"("date_from":"2024-04-01")", "8099"),
       {{"error_key", "error.bulk_edit.target_account_missing"},
        {"error_params", {{"account_id", "8099"}}}}},
      {"an attachment that does not decode",
       R"({"filter":{"date_from":"2024-07-01"},"action":{"type":"add_attachment",)"
       R"("filename":"a.pdf","mime_type":"application/pdf","data_base64":"JVBERi0xLjQ"}})",
       {{"error_key", "error.bulk_edit.bad_base64"},
        {"error_params", {{"reason", "missing padding"}}}}},
      {"after the closed period", move(R"("date_from":"2024-07-01")", "8000"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto preview = as(admin_, "POST", "/api/v1/bulk-edit/preview", c.body);
    ASSERT_EQ(preview.status, 200) << preview.body;
    auto seen = core::json::Json::parse(preview.body, nullptr, false);
    // A refusal must not come from an empty selection, and the preview still has to count the
    // lines when it announces one.
    EXPECT_GT(seen["line_count"].get<std::int64_t>(), 0) << preview.body;
    auto apply = as(admin_, "POST", "/api/v1/bulk-edit/apply", c.body);
    if (c.refused.is_null()) {
      EXPECT_EQ(apply.status, 200) << apply.body;
      EXPECT_TRUE(seen["apply_refused"].is_null()) << preview.body;
      continue;
    }
    EXPECT_EQ(apply.status, 400) << apply.body;
    const auto answered = core::json::Json::parse(apply.body, nullptr, false);
    EXPECT_EQ(seen["apply_refused"]["error_key"], answered["error_key"]) << apply.body;
    EXPECT_EQ(seen["apply_refused"]["error_params"], answered["error_params"]) << apply.body;
    // Comparing the whole object also catches an extra member, which the two comparisons by key
    // would let pass.
    EXPECT_EQ(seen["apply_refused"], c.refused) << preview.body;
  }
}

TEST_F(BulkEditApiTest, RefusalsOfReaderAndRights) {
  const std::string move =
      R"({"filter":{"account_id":"8010"},"action":{"type":"move_account","new_account_id":"8000"}})";
  struct Case {
    std::string token;
    std::string path;
    std::string body;
    int status;
    std::string contains;
  };
  // A body that cannot be decoded answers 422, while a well-formed request that is refused answers
  // 400, missing rights included. `filter` may be left out but may not be null, and the year must
  // be a number. An empty `contains` is found in any body, so those rows check the status alone.
  const std::vector<Case> cases = {
      {klant_, "/preview", move, 400, "error.permission_denied"},
      {klant_, "/apply", move, 400, "error.permission_denied"},
      {admin_, "/preview", R"({"action":{"type":"delete"}})", 422, "recompute_margin"},
      {admin_, "/preview", R"({"filter":null,"action":{"type":"recompute_margin"}})", 422, ""},
      {admin_, "/preview", R"({"action":{"type":"change_vat_code","from_vat_code_id":"H21"}})", 422,
       "to_vat_code_id"},
      {admin_, "/preview",
       R"({"filter":{"fiscal_year":"2024"},"action":{"type":"recompute_margin"}})", 422, ""},
      {admin_, "/apply", R"({"action":{"type":"move_account","new_account_id":"8000"}})", 400,
       "error.bulk_edit.account_filter_required"},
      {admin_, "/apply",
       R"({"action":{"type":"add_attachment","filename":"a.pdf","mime_type":"x","data_base64":"JVBERi0xLjQ"}})",
       400, "error.bulk_edit.bad_base64"},
  };
  for (const Case& c : cases) {
    auto r = as(c.token, "POST", "/api/v1/bulk-edit" + c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body;
  }
  // All twelve lines are still on account 8010, so the refused calls moved nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE account_id = '8010'"), 12);
  EXPECT_EQ(as(admin_, "GET", "/api/v1/bulk-edit/preview").status, 405);
}

// The body is admitted before it is read, from the query alone: a caller of
// another company than `default` names it in the query too.
TEST_F(BulkEditApiTest, ACallerOfAnotherCompanyNamesItInTheQuery) {
  const std::string body = R"({"company_id":"acme","action":{"type":"recompute_margin"}})";
  auto applied = as(acme_, "POST", "/api/v1/bulk-edit/apply?company_id=acme", body);
  EXPECT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE company_id = 'acme' "
                  "AND action = 'bulk_recompute_margin'"),
            1);
  // The query admits the caller for `acme`, but the body then names `default`, and the request is
  // refused with 400. The last call turns this round: the query names a company the caller does
  // not belong to, and 403 comes back although the body names his own.
  auto elsewhere = as(acme_, "POST", "/api/v1/bulk-edit/apply?company_id=acme",
                      R"({"company_id":"default","action":{"type":"recompute_margin"}})");
  EXPECT_EQ(elsewhere.status, 400) << elsewhere.body;
  EXPECT_EQ(as(acme_, "POST", "/api/v1/bulk-edit/apply?company_id=default", body).status, 403);
}

}  // namespace
}  // namespace tallvane::api::testing
