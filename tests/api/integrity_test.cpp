// The integrity routes through the server: the status of a company's own
// last check, who may check at once (sessions and API keys alike), the answer
// of a check and the limit on checks per client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "core/json.hpp"

namespace tallvane::api::testing {
namespace {

// Holds the users and the one booking the tests share. The users differ in the company where they
// have a group, so each test picks a caller by the right he has or lacks.
class IntegrityRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A fatal failure in the base SetUp only leaves that function. Without this check the inserts
    // below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    add_user("boss", {{"default", "Admin"}}, {"default"});
    add_user("acme_admin", {{"acme", "Admin"}}, {"acme"});
    add_user("client", {{"default", "Klant"}}, {"default"});
    // Linked to acme without a group there, so a refusal for this user comes from the absent
    // permission and not from the company link.
    add_user("linked", {}, {"acme"});
    // acme: 100.00 debit against 99.99 credit.
    exec(
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
        "fiscal_year, date) VALUES ('acme', 1, 'MEM', 'Boeking', 6, 2025, '2025-06-01')");
    // The lines differ by 100.00 - 99.99 = 0.01, the off_amount that a check of acme must report.
    exec(
        "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
        "effective_date, description, amount, debit_credit) VALUES "
        "('acme', 1, 1, '1100', '2025-06-01', 'a', '100.00', 'Debit'), "
        "('acme', 1, 2, '8000', '2025-06-01', 'b', '99.99', 'Credit')");
    start();
  }
  std::string stored(const std::string& company, const std::string& key) {
    auto row = db().query_one("SELECT value FROM settings WHERE company_id = ?1 AND key = ?2",
                              {company, key});
    // Both levels are tested before the text is read. The marker keeps an absent row apart from a
    // stored empty text.
    return row && *row ? (*row)->str(0) : "<none>";
  }
};

TEST_F(IntegrityRoutesTest, StatusShowsTheCompanysOwnLastCheckAndNeedsReportView) {
  put_setting("default", "integrity_last_check", "2025-05-01T00:00:00+00:00");
  put_setting("default", "integrity_off_amount", "3.00");
  const std::string boss = add_session("boss");
  const std::string acme_admin = add_session("acme_admin");
  // Never checked: default's rows do not stand in.
  auto r = as(acme_admin, "GET", "/api/v1/integrity/status?company_id=acme");
  EXPECT_EQ(r.status, 200);
  // A company never checked answers as balanced with amount 0; only the empty last_check tells it
  // from a checked one.
  EXPECT_EQ(r.body, R"({"company_id":"acme","last_check":"","off_amount":"0","balanced":true})");

  r = as(boss, "POST", "/api/v1/integrity/check-now?company_id=acme");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"company_id":"acme","off_amount":"0.01","balanced":false})");
  r = as(acme_admin, "GET", "/api/v1/integrity/status?company_id=acme");
  EXPECT_EQ(r.body, R"({"company_id":"acme","last_check":"2025-06-01T12:00:00+00:00",)"
                    R"("off_amount":"0.01","balanced":false})");
  // A stored text that is not a number is not balanced.
  put_setting("default", "integrity_off_amount", "twaalf");
  // Without company_id the answer is about default.
  r = as(boss, "GET", "/api/v1/integrity/status");
  EXPECT_EQ(r.body, R"({"company_id":"default","last_check":"2025-05-01T00:00:00+00:00",)"
                    R"("off_amount":"twaalf","balanced":false})");

  r = as(add_session("linked"), "GET", "/api/v1/integrity/status?company_id=acme");
  // The status route refuses with 400, where check-now below refuses with 403.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(nlohmann::json::parse(r.body)["error"], "error.permission_denied");
}

TEST_F(IntegrityRoutesTest, CheckNowNeedsAdminAuditInDefaultForSessionsAndKeysAlike) {
  struct Case {
    std::string who;
    http::Headers headers;
    std::string company;
    int status;
    std::string error;  // empty: the check ran and stored
  };
  // What counts is the right in default, not the company asked for: boss may check acme, while
  // acme's own administrator may not. A key is judged by the company it is bound to, so boss's key
  // for acme is refused.
  const std::vector<Case> cases = {
      {"default's administrator", session_headers(add_session("boss")), "acme", 200, ""},
      {"key bound to default of an administrator", key_headers(add_api_key("boss", "default")),
       "default", 200, ""},
      {"acme's administrator", session_headers(add_session("acme_admin")), "acme", 403,
       "error.access_denied.admin_only"},
      {"key bound to acme of default's administrator", key_headers(add_api_key("boss", "acme")),
       "acme", 403, "error.access_denied.admin_only"},
      {"client of the portal in default", session_headers(add_session("client")), "default", 403,
       "error.access_denied.admin_only"},
      {"no credential", {}, "acme", 401, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    // Clears the time stored by an earlier case; otherwise a refused check of acme would seem to
    // have stored one.
    exec("DELETE FROM settings WHERE key LIKE 'integrity_%'");
    auto r = send("POST", "/api/v1/integrity/check-now?company_id=" + c.company, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    // The 401 case has no error text either, so only its status and the stored time are compared.
    if (!c.error.empty()) {
      EXPECT_EQ(nlohmann::json::parse(r.body)["error"], c.error);
    }
    EXPECT_EQ(stored(c.company, "integrity_last_check"),
              c.status == 200 ? "2025-06-01T12:00:00+00:00" : "<none>");
  }
}

TEST_F(IntegrityRoutesTest, TheTwentyFirstCheckWithinFiveMinutesIsRefusedAndStoresNothing) {
  add_user("auditor", {{"default", "Klant"}}, {"default"});
  const std::string auditor = add_session("auditor");
  // Refused for want of the key: these do not count.
  for (int i = 0; i < 5; ++i) {
    // Had these five counted, the 16th allowed call below would already be the 21st and get 429.
    EXPECT_EQ(as(auditor, "POST", "/api/v1/integrity/check-now").status, 403);
  }
  // The session was made before this insert, so the 200s below also show that a new group works
  // without signing in again.
  exec(
      "INSERT INTO user_groups (company_id, user_id, group_id) SELECT 'default', 'auditor', id "
      "FROM groups WHERE company_id = 'default' AND name = 'Boekhouder'");
  for (int i = 1; i <= 20; ++i) {
    // The twenty calls fall on seconds 1 to 20 and the refused one on second 21, far inside the
    // 300 seconds.
    clock_.advance(std::chrono::seconds(1));
    ASSERT_EQ(as(auditor, "POST", "/api/v1/integrity/check-now").status, 200) << "call " << i;
  }
  // Read before the clock moves on: a refused call that still stored would leave a later time than
  // this one.
  const std::string last = stored("default", "integrity_last_check");
  clock_.advance(std::chrono::seconds(1));
  auto r = as(auditor, "POST", "/api/v1/integrity/check-now");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body,
            R"({"error":"error.rate_limited","error_key":"error.rate_limited","error_params":{}})");
  EXPECT_EQ(stored("default", "integrity_last_check"), last);
  // The count is the caller's: from another address he is still refused,
  // while another user behind his address has a count of his own.
  http::Headers elsewhere = session_headers(auditor);
  elsewhere.set("x-forwarded-for", "203.0.113.9");
  EXPECT_EQ(send("POST", "/api/v1/integrity/check-now", elsewhere).status, 429);
  add_user("auditor-2", {{"default", "Boekhouder"}}, {"default"});
  EXPECT_EQ(as(add_session("auditor-2"), "POST", "/api/v1/integrity/check-now").status, 200);
}

TEST_F(IntegrityRoutesTest, ACheckOfACompanyWithoutItsRowIsTheStorageErrorAnswer) {
  // boss passes the permission check, so the answer comes from the company id that has no row, and
  // no setting may remain under it.
  auto r = as(add_session("boss"), "POST", "/api/v1/integrity/check-now?company_id=spook");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(nlohmann::json::parse(r.body)["error_key"], "error.invalid_company_id");
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE company_id = 'spook'"), 0);
}

}  // namespace
}  // namespace tallvane::api::testing
