// Who may do what, against the real server, where a narrower right used to
// be enough: closing a year takes the key of closing a period; deleting a
// booking template takes more than making bookings; a new company's id is a
// plain name; and a company's mail recipients and switches are written only
// by whom the company gave `admin.settings` (the mailbox's switches:
// `integration.manage`), never with an API key or by a client of the portal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "core/json_write.hpp"

namespace tallvane::api::testing {
namespace {

using core::json::Json;

// Sets up three users of company `default` with different groups, starts the server and sends
// requests as each of them. A refusal here is an HTTP 400, as is bad input, so the tests tell the
// two apart by error_key. After a refusal they also count the rows, since the answer alone does
// not show that nothing was written. Most refusals have a counterpart that is allowed, which shows
// that the request itself was in order.
class AccessGuardTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A fatal failure in the base SetUp returns from that function only, so without this check the
    // set-up would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    add_user("admin", {{"default", "Admin"}});
    admin_ = add_session("admin");
    // A group that may make bookings and nothing else.
    exec("INSERT INTO groups (id, company_id, name) VALUES ('g-boeker', 'default', 'Boeker')");
    // This must stay the group's only key: the refusals below prove something only as long as the
    // booker holds nothing wider.
    exec(
        "INSERT INTO group_permissions (company_id, group_id, permission_key) "
        "VALUES ('default', 'g-boeker', 'booking.create')");
    add_user("booker", {{"default", "Boeker"}}, {"default"});
    booker_ = add_session("booker");
    add_user("clerk", {{"default", "Boekhouder"}}, {"default"});
    clerk_ = add_session("clerk");
    start();
  }

  // Stores a monthly template as the administrator and returns its id, or "" when the answer holds
  // none, so callers must check it. The two lines balance: 950.00 debit on 4000 against 950.00
  // credit on 1100.
  std::string save_template(const std::string& name) {
    const std::string body =
        core::json::dump(Json{{"company_id", "default"},
                              {"name", name},
                              {"journal_id", "MEM"},
                              {"is_recurring", true},
                              {"recurrence_interval", "monthly"},
                              {"lines", Json::array({Json{{"account_id", "4000"},
                                                          {"description", "Huur"},
                                                          {"amount", "950.00"},
                                                          {"debit_credit", "Debit"}},
                                                     Json{{"account_id", "1100"},
                                                          {"description", "Huur"},
                                                          {"amount", "950.00"},
                                                          {"debit_credit", "Credit"}}})}});
    auto r = as(admin_, "POST", "/api/v1/templates?company_id=default", body);
    EXPECT_EQ(r.status, 200) << r.body;
    // With exceptions switched off, a body that is not JSON yields a discarded value, which is not
    // an object and so ends as "".
    auto j = Json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("id", "") : "";
  }
  // An empty result can mean that the request succeeded, that the error has no key or that the
  // body is not JSON; check the status as well where that matters.
  std::string error_key(const http::ClientResponse& r) {
    auto j = Json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("error_key", "") : "";
  }
  // Works for company acme only and names it in both the query and the body. The flag decides
  // whether the token is sent as an API key or as a session.
  http::ClientResponse save_setting(const std::string& token, const std::string& key,
                                    const std::string& value, bool api_key = false) {
    return send("POST", "/api/v1/settings?company_id=acme",
                api_key ? key_headers(token) : session_headers(token),
                core::json::dump(Json{{"company_id", "acme"}, {"key", key}, {"value", value}}));
  }

  std::string admin_;
  std::string booker_;
  std::string clerk_;
};

TEST_F(AccessGuardTest, MakingBookingsIsNotEnoughToCloseTheYearOrDeleteATemplate) {
  auto close = as(booker_, "POST", "/api/v1/yearend/2024/close?company_id=default");
  EXPECT_EQ(close.status, 400) << close.body;
  EXPECT_EQ(error_key(close), "error.permission_denied");
  // A close that was refused halfway would show up here as a booking or as a closed period.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'default'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'default' AND "
                  "status = 'Closed'"),
            0);

  // Made by the administrator, so the booker is refused on a template that really exists.
  const std::string id = save_template("Huur kantoor");
  ASSERT_FALSE(id.empty());
  auto removed = as(booker_, "DELETE", "/api/v1/templates/delete?company_id=default&id=" + id);
  EXPECT_EQ(removed.status, 400) << removed.body;
  EXPECT_EQ(error_key(removed), "error.permission_denied");
  EXPECT_EQ(count("SELECT COUNT(*) FROM booking_templates WHERE id = ?1", {id}), 1);

  // A bookkeeper keeps both.
  auto kept = as(clerk_, "DELETE", "/api/v1/templates/delete?company_id=default&id=" + id);
  EXPECT_EQ(kept.status, 200) << kept.body;
  auto closed = as(clerk_, "POST", "/api/v1/yearend/2024/close?company_id=default");
  // The close may still fail for reasons of the bookkeeping; the point is only that the clerk's
  // rights are not the reason.
  EXPECT_NE(error_key(closed), "error.permission_denied") << closed.body;
}

TEST_F(AccessGuardTest, ANewCompanyIdIsAPlainName) {
  // Path steps, separators, line breaks, a space and a non-ASCII letter. The last id is 32
  // characters, within the length limit, so it is the slash that gets it refused.
  for (const std::string& id :
       std::vector<std::string>{"../x", "..", ".", "a/b", "a\\b", "a\r\nb", "met spatie", "café",
                                "a/" + std::string(30, 'a')}) {
    auto r = as(admin_, "POST", "/api/v1/companies",
                core::json::dump(Json{{"id", id}, {"name", "Nieuw"}}));
    EXPECT_EQ(r.status, 400) << id << ": " << r.body;
    EXPECT_EQ(error_key(r), "error.company.invalid_id") << id;
    EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = ?1", {id}), 0) << id;
  }
  // The audit file carries the id as the company's identifier: at most 35.
  for (const std::string& id :
       std::vector<std::string>{std::string(36, 'a'), std::string(300, 'b')}) {
    // Both ids consist of permitted letters, so only their length can refuse them; 36 is the first
    // length over the limit.
    auto r = as(admin_, "POST", "/api/v1/companies",
                core::json::dump(Json{{"id", id}, {"name", "Nieuw"}}));
    EXPECT_EQ(r.status, 400) << id << ": " << r.body;
    EXPECT_EQ(error_key(r), "error.text_too_long") << id;
    // The limit is sent as the string "35", not as a number.
    EXPECT_EQ(Json::parse(r.body, nullptr, false)["error_params"],
              (Json{{"field", "id"}, {"max", "35"}}))
        << r.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = ?1", {id}), 0) << id;
  }
  // The accepted side of both rules: hyphen, underscore, capital and digit may be used, and
  // exactly 35 characters still fit.
  for (const std::string& id :
       std::vector<std::string>{"bakkerij-de_Vries2", std::string(35, 'z')}) {
    auto r = as(admin_, "POST", "/api/v1/companies",
                core::json::dump(Json{{"id", id}, {"name", "Nieuw"}}));
    EXPECT_EQ(r.status, 200) << id << ": " << r.body;
  }
}

TEST_F(AccessGuardTest, OnlyTheCompanysAdministratorSetsWhereItsFiguresAreMailed) {
  add_company("acme");
  add_user("acme-clerk", {{"acme", "Boekhouder"}}, {"acme"});
  add_user("acme-boss", {{"acme", "Admin"}}, {"acme"});
  add_user("acme-client", {{"acme", "Klant"}}, {"acme"});
  // A client who was given the mailbox's key as well stays a client.
  exec(
      "INSERT INTO group_permissions (company_id, group_id, permission_key) "
      "SELECT 'acme', id, 'integration.manage' FROM groups WHERE company_id = 'acme' AND "
      "name = 'Klant'");
  const std::string acme_clerk = add_session("acme-clerk");
  const std::string acme_boss = add_session("acme-boss");
  const std::string acme_client = add_session("acme-client");
  // The key belongs to the same user who is allowed below with a session, so a refusal is due to
  // the key and not to missing rights.
  const std::string boss_key = add_api_key("acme-boss", "acme");

  struct Case {
    std::string who;
    std::string token;
    bool api_key;
    std::string key;
    bool allowed;
  };
  // ui_density is the control row: the bookkeeper and the client may both save it, so their
  // refusals concern the particular key and not the settings route. The client's refusal on
  // mailbox_enabled holds despite the integration.manage granted above.
  const std::vector<Case> cases = {
      {"bookkeeper", acme_clerk, false, "accountant_email", false},
      {"bookkeeper", acme_clerk, false, "weekly_summary_recipient", false},
      {"bookkeeper", acme_clerk, false, "weekly_summary_enabled", false},
      {"bookkeeper", acme_clerk, false, "email_on_period_close", false},
      {"bookkeeper", acme_clerk, false, "mailbox_enabled", true},
      {"bookkeeper", acme_clerk, false, "mailbox_filter_mode", true},
      {"bookkeeper", acme_clerk, false, "ui_density", true},
      {"client", acme_client, false, "accountant_email", false},
      {"client", acme_client, false, "mailbox_enabled", false},
      {"client", acme_client, false, "ui_density", true},
      {"administrator's key", boss_key, true, "accountant_email", false},
      {"administrator's key", boss_key, true, "mailbox_filter_mode", false},
      {"company administrator", acme_boss, false, "accountant_email", true},
      {"company administrator", acme_boss, false, "weekly_summary_recipient", true},
      {"company administrator", acme_boss, false, "mailbox_enabled", true},
  };
  for (const Case& c : cases) {
    // Each key gets a value of a fitting form: "true" for the switches, "strict" for the filter
    // mode and a mail address for the recipients. ui_density also falls through to the address.
    const std::string value = c.key.ends_with("enabled") || c.key == "email_on_period_close"
                                  ? "true"
                              : c.key == "mailbox_filter_mode" ? "strict"
                                                               : "buiten@example.com";
    // Clears what an earlier case stored. The bookkeeper's mailbox_enabled row would otherwise
    // still be there when the client is refused, and would be counted as stored by the client.
    exec("DELETE FROM settings WHERE company_id = 'acme' AND key = ?1", {c.key});
    auto r = save_setting(c.token, c.key, value, c.api_key);
    const std::int64_t stored =
        count("SELECT COUNT(*) FROM settings WHERE company_id = 'acme' AND key = ?1", {c.key});
    if (c.allowed) {
      EXPECT_EQ(r.status, 200) << c.who << " " << c.key << ": " << r.body;
      EXPECT_EQ(stored, 1) << c.who << " " << c.key;
    } else {
      EXPECT_EQ(r.status, 400) << c.who << " " << c.key << ": " << r.body;
      EXPECT_EQ(error_key(r), "error.permission_denied") << c.who << " " << c.key;
      EXPECT_EQ(stored, 0) << c.who << " " << c.key;
    }
  }
}

}  // namespace
}  // namespace tallvane::api::testing
