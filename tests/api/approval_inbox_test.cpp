// The approver's inbox, the counter badge and the approval history of a
// booking through the real server, on requests written straight into the
// database: who sees what (group membership per company, API keys as their
// user), the debit totals, the items of bookings and of held changes,
// requests whose rule was deleted, the badge switch read for the company
// alone, and the history with its names and refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "core/json.hpp"

namespace tallvane::api::testing {
namespace {

using inbox_json = nlohmann::ordered_json;

// Every test starts from the same rows: groups A and B in both companies, anna in A of acme and in
// B of beta, and one hard rule in acme. Bookings and requests are added per test after the server
// has started, so the answers must come from the database as it stands at the time of the request.
class ApprovalInboxTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    for (const char* company : {"acme", "beta"}) {
      // Ids carry both the group letter and the company, such as grp-A-acme, so a test can tell
      // apart two groups that share the name "Groep A".
      for (const char* g : {"A", "B"}) {
        exec("INSERT INTO groups (id, company_id, name) VALUES (?1, ?2, ?3)",
             {std::string("grp-") + g + "-" + company, std::string(company),
              std::string("Groep ") + g});
      }
    }
    add_user("anna", {{"acme", "Boekhouder"}, {"beta", "Boekhouder"}}, {"acme", "beta"}, true,
             "Anna de Vries");
    exec(
        "INSERT INTO user_groups (company_id, user_id, group_id) VALUES ('acme', 'anna', "
        "'grp-A-acme')");
    // Membership of B in beta is no membership of B in acme.
    exec(
        "INSERT INTO user_groups (company_id, user_id, group_id) VALUES ('beta', 'anna', "
        "'grp-B-beta')");
    // The administrator gets no row in user_groups. That absence is what the inbox test relies on,
    // so adding boss to a group here would break it.
    add_user("boss", {{"default", "Admin"}}, {"default"});
    anna_ = add_session("anna");
    boss_ = add_session("boss");
    exec(
        "INSERT INTO approval_rules (id, company_id, name, approver_group_id, mode) "
        "VALUES ('rule-1', 'acme', 'Inkoop boven 5.000', 'grp-A-acme', 'hard')");
    start();
  }

  // Writes the booking and its lines directly, so nothing checks that debit equals credit or that
  // an amount is a number. Amounts travel as text, which lets a test store blanks or letters.
  // Booking numbers count per company, so the same id may be used again in another one.
  void add_booking(std::int64_t id, bool posted,
                   const std::vector<std::pair<std::string, std::string>>& lines,
                   const std::string& company = "acme") {
    exec(
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
        "fiscal_year, date, is_posted) VALUES (?1, ?2, 'INKOOP', 'Factuur', 3, 2025, "
        "'2025-03-10', ?3)",
        {company, id, std::int64_t{posted ? 1 : 0}});
    // Incremented before use, so the first line gets number 1.
    std::int64_t nr = 0;
    for (const auto& [amount, side] : lines) {
      exec(
          "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
          "effective_date, description, amount, debit_credit) VALUES (?1, ?2, ?3, '40000', "
          "'2025-03-10', 'r', ?4, ?5)",
          {company, id, ++nr, amount, side});
    }
  }

  // The approver group is given separately from the rule, and neither it, the rule nor the booking
  // has to exist. Tests use this to make requests whose booking, rule or group is gone. A request
  // on a held change takes tx 0 and the id of the change; without a change the column is stored as
  // NULL.
  void add_request(const std::string& id, std::int64_t tx, const std::string& group,
                   const std::string& created_at, const std::string& company = "acme",
                   const std::string& rule = "rule-1", const std::string& status = "pending",
                   std::optional<std::string> change = std::nullopt) {
    exec(
        "INSERT INTO approval_requests (id, company_id, transaction_id, rule_id, mode, "
        "required_group_id, status, pending_change_id, created_at) "
        "VALUES (?1, ?2, ?3, ?4, 'hard', ?5, ?6, ?7, ?8)",
        {id, company, tx, rule, group, status,
         change ? storage::Value(*change) : storage::Value(storage::Null{}), created_at});
  }

  // A wrong status is recorded as a failure but does not stop the test. Parsing runs with
  // exceptions off, so a plain-text refusal comes back as a discarded value instead of throwing
  // here.
  inbox_json get_json(const std::string& token, const std::string& target, int expect = 200) {
    auto r = as(token, "GET", target);
    EXPECT_EQ(r.status, expect) << target << ": " << r.body;
    return inbox_json::parse(r.body, nullptr, false);
  }
  inbox_json pending(const std::string& token, const std::string& company = "acme") {
    return get_json(token, "/api/v1/approvals/pending?company_id=" + company)["items"];
  }
  // Keeps the order of the list, so comparing the result with a vector checks the sorting as well
  // as which requests are present.
  static std::vector<std::string> ids_of(const inbox_json& items) {
    std::vector<std::string> ids;
    for (const auto& i : items) ids.push_back(i["id"].get<std::string>());
    return ids;
  }

  std::string anna_, boss_;
};

TEST_F(ApprovalInboxTest, InboxShowsOnlyTheCallersGroupsInTheCompanyOldestFirst) {
  add_booking(1, false, {{"10.00", "Debit"}});
  // The later request is inserted first, so the expected order can only come from created_at and
  // not from the order of insertion.
  add_request("apr-late", 1, "grp-A-acme", "2025-05-02 10:00:00");
  add_request("apr-early", 1, "grp-A-acme", "2025-05-01 10:00:00");
  // Names rule-1, whose own group is A, yet asks for group B. Anna is in B of beta only, so this
  // request must stay out of her acme inbox.
  add_request("apr-B", 1, "grp-B-acme", "2025-05-01 09:00:00");
  add_request("apr-beta", 1, "grp-B-beta", "2025-05-01 09:00:00", "beta");
  // Older than the others and in anna's group, so only its status keeps it out of the list and out
  // of the count of 2.
  add_request("apr-done", 1, "grp-A-acme", "2025-05-01 08:00:00", "acme", "rule-1", "approved");
  EXPECT_EQ(ids_of(pending(anna_)), (std::vector<std::string>{"apr-early", "apr-late"}));
  EXPECT_EQ(ids_of(pending(anna_, "beta")), (std::vector<std::string>{"apr-beta"}));
  // An administrator outside the group sees and counts nothing.
  EXPECT_TRUE(pending(boss_).empty());
  EXPECT_EQ(get_json(boss_, "/api/v1/approvals/pending-count?company_id=acme"),
            inbox_json::parse(R"({"count":0,"in_app":true})"));
  EXPECT_EQ(get_json(anna_, "/api/v1/approvals/pending-count?company_id=acme"),
            inbox_json::parse(R"({"count":2,"in_app":true})"));
}

TEST_F(ApprovalInboxTest, BookingItemCarriesItsBookingAndDebitTotal) {
  // Only the debit lines add up: 100.00 + 23.45 = 123.45. Counting the credit line too would give
  // 246.90.
  add_booking(5, false, {{"100.00", "Debit"}, {"23.45", "Debit"}, {"123.45", "Credit"}});
  // Blanks around an amount do not matter; letters count as 0.
  add_booking(6, true, {{" 12.50 ", "Debit"}, {"abc", "Debit"}, {"12.50", "Credit"}});
  // Two requests on one booking make two items, each with the full total. The created_at values
  // are one second apart so that the indexes used below are fixed.
  add_request("apr-5a", 5, "grp-A-acme", "2025-05-01 10:00:00");
  add_request("apr-5b", 5, "grp-A-acme", "2025-05-01 10:00:01");
  add_request("apr-6", 6, "grp-A-acme", "2025-05-01 10:00:02");
  // A booking that is gone is still listed.
  add_request("apr-gone", 99, "grp-A-acme", "2025-05-01 10:00:03");
  inbox_json items = pending(anna_);
  ASSERT_EQ(items.size(), 4u);
  // An ordered_json object compares its members in sequence, so this check fixes the order of the
  // fields as well as their values. The currency is EUR although add_booking names none.
  const inbox_json expected_first = inbox_json::parse(R"({
    "id": "apr-5a", "transaction_id": 5, "pending_change_id": null, "kind": "transaction",
    "rule_id": "rule-1", "rule_name": "Inkoop boven 5.000", "mode": "hard",
    "required_group_id": "grp-A-acme", "status": "pending", "created_at": "2025-05-01 10:00:00",
    "tx_date": "2025-03-10", "tx_description": "Factuur", "journal_id": "INKOOP",
    "is_posted": false, "currency": "EUR", "debit_total": 123.45, "base_debit_total": 123.45,
    "entity_type": null, "operation": null,
    "entity_id": null, "payload": null})");
  EXPECT_EQ(items[0], expected_first);
  EXPECT_EQ(items[1]["debit_total"], 123.45);
  EXPECT_EQ(items[2]["debit_total"], 12.5);
  // The column holds 1, but the answer must be a JSON boolean; the number 1 would not compare
  // equal to true.
  EXPECT_EQ(items[2]["is_posted"], true);
  EXPECT_EQ(items[3]["transaction_id"], 99);
  // A missing booking still has a numeric total of zero, while the fields that describe it are
  // null.
  EXPECT_EQ(items[3]["debit_total"], 0.0);
  for (const char* key : {"tx_date", "tx_description", "journal_id", "is_posted", "currency"}) {
    EXPECT_TRUE(items[3][key].is_null()) << key;
  }
}

TEST_F(ApprovalInboxTest, ChangeItemCarriesTheEntityAndPayload) {
  exec(
      "INSERT INTO pending_changes (id, company_id, entity_type, operation, entity_id, "
      "payload_json) VALUES ('pc-1', 'acme', 'relation', 'update', 'REL1', "
      "'{\"name\":\"Nieuw\"}')");
  // The stored number 0 marks a request without a booking; the item must show it as null, not as
  // 0.
  add_request("apr-pc", 0, "grp-A-acme", "2025-05-01 10:00:00", "acme", "rule-1", "pending",
              "pc-1");
  inbox_json items = pending(anna_);
  ASSERT_EQ(items.size(), 1u);
  const inbox_json& item = items[0];
  EXPECT_EQ(item["kind"], "entity");
  EXPECT_TRUE(item["transaction_id"].is_null());
  EXPECT_EQ(item["pending_change_id"], "pc-1");
  EXPECT_EQ(item["debit_total"], 0.0);
  EXPECT_EQ(item["base_debit_total"], 0.0);
  EXPECT_TRUE(item["currency"].is_null());
  EXPECT_EQ(item["entity_type"], "relation");
  EXPECT_EQ(item["operation"], "update");
  EXPECT_EQ(item["entity_id"], "REL1");
  // The payload is handed on as a string holding the stored JSON text, not as a nested object.
  EXPECT_EQ(item["payload"], R"({"name":"Nieuw"})");
  for (const char* key : {"tx_date", "tx_description", "journal_id", "is_posted"}) {
    EXPECT_TRUE(item[key].is_null()) << key;
  }
  // The history of number 0 lists the requests on held changes.
  inbox_json history =
      get_json(anna_, "/api/v1/approvals/for-transaction?company_id=acme&transaction_id=0");
  EXPECT_EQ(ids_of(history["items"]), (std::vector<std::string>{"apr-pc"}));
}

// Bookings and changes in one list: each booking's debit total is exact to
// the last digit of its lines and found for every booking of the list at once.
TEST_F(ApprovalInboxTest, OneListOfBookingsAndChangesWithExactDebitTotals) {
  // The third decimal matters: 100.00 + 21.005 = 121.005, which a total rounded to cents would
  // miss.
  add_booking(21, false, {{"100.00", "Debit"}, {"21.005", "Debit"}, {"121.005", "Credit"}});
  // Added as doubles, 0.1 + 0.2 gives 0.30000000000000004, which does not equal the 0.3 expected
  // below.
  add_booking(22, true, {{"0.10", "Debit"}, {"0.20", "Debit"}, {"0.30", "Credit"}});
  exec(
      "INSERT INTO pending_changes (id, company_id, entity_type, operation, payload_json) "
      "VALUES ('pc-new', 'acme', 'ledger_account', 'create', '{\"id\":\"4999\"}')");
  add_request("apr-21", 21, "grp-A-acme", "2025-05-01 10:00:00");
  add_request("apr-pc", 0, "grp-A-acme", "2025-05-01 10:00:01", "acme", "rule-1", "pending",
              "pc-new");
  add_request("apr-22", 22, "grp-A-acme", "2025-05-01 10:00:02");
  // Second request on booking 21, with other items in between. If the lines were added once per
  // request, the total would become 242.01.
  add_request("apr-21b", 21, "grp-A-acme", "2025-05-01 10:00:03");
  const inbox_json items = pending(anna_);
  // Stops the test when the list differs, so the indexes below refer to the requests meant. The
  // change stands between the bookings by its time, not in a block of its own.
  ASSERT_EQ(ids_of(items), (std::vector<std::string>{"apr-21", "apr-pc", "apr-22", "apr-21b"}));
  EXPECT_EQ(items[0]["debit_total"], 121.005);
  EXPECT_EQ(items[3]["debit_total"], 121.005);  // named twice, counted once
  EXPECT_EQ(items[2]["debit_total"], 0.3);      // 0.1 + 0.2 in decimals, not in doubles
  EXPECT_EQ(items[1], inbox_json::parse(R"({
    "id": "apr-pc", "transaction_id": null, "pending_change_id": "pc-new", "kind": "entity",
    "rule_id": "rule-1", "rule_name": "Inkoop boven 5.000", "mode": "hard",
    "required_group_id": "grp-A-acme", "status": "pending", "created_at": "2025-05-01 10:00:01",
    "tx_date": null, "tx_description": null, "journal_id": null, "is_posted": null,
    "currency": null, "debit_total": 0.0, "base_debit_total": 0.0,
    "entity_type": "ledger_account", "operation": "create", "entity_id": null,
    "payload": "{\"id\":\"4999\"}"})"));
}

TEST_F(ApprovalInboxTest, RequestOfADeletedRuleStaysListedCountedAndInTheHistory) {
  add_booking(7, false, {{"50.00", "Debit"}});
  // No rule with this id is ever inserted, which leaves the same state as a deleted rule. The
  // request carries its own group and mode, so it must not drop out when the rule is looked up.
  add_request("apr-7", 7, "grp-A-acme", "2025-05-01 10:00:00", "acme", "rule-gone");
  inbox_json items = pending(anna_);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["rule_id"], "rule-gone");
  // The name stays a string when the rule is gone; it does not turn into null.
  EXPECT_EQ(items[0]["rule_name"], "");
  EXPECT_EQ(get_json(anna_, "/api/v1/approvals/pending-count?company_id=acme")["count"], 1);
  inbox_json history =
      get_json(anna_, "/api/v1/approvals/for-transaction?company_id=acme&transaction_id=7");
  ASSERT_EQ(history["items"].size(), 1u);
  EXPECT_EQ(history["items"][0]["rule_name"], "");
}

TEST_F(ApprovalInboxTest, BadgeFollowsTheCompanysOwnSwitchOnly) {
  add_booking(8, false, {{"50.00", "Debit"}});
  add_request("apr-8", 8, "grp-A-acme", "2025-05-01 10:00:00");
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // Just the exact texts "true" and "1" switch the badge on, as does having no row at all. Case
  // and blanks count, so "TRUE" and " true" mean off.
  const std::vector<Case> cases = {{"false", false}, {"0", false}, {"TRUE", false},
                                   {"yes", false},   {"", false},  {" true", false},
                                   {"true", true},   {"1", true},  {std::nullopt, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(none)"));
    // Clears the value of the previous case; without this the case that has no value would still
    // find the last one stored.
    exec("DELETE FROM settings WHERE company_id = 'acme' AND key = 'approval.notify.in_app'");
    if (c.value) put_setting("acme", "approval.notify.in_app", *c.value);
    // Switched off, the count is 0 even though apr-8 is still pending.
    inbox_json expected = {{"count", c.on ? 1 : 0}, {"in_app", c.on}};
    EXPECT_EQ(get_json(anna_, "/api/v1/approvals/pending-count?company_id=acme"), expected);
  }
  // Company default switched off is not acme's switch.
  exec("DELETE FROM settings WHERE company_id = 'acme' AND key = 'approval.notify.in_app'");
  put_setting("default", "approval.notify.in_app", "false");
  EXPECT_EQ(get_json(anna_, "/api/v1/approvals/pending-count?company_id=acme"),
            inbox_json::parse(R"({"count":1,"in_app":true})"));
}

TEST_F(ApprovalInboxTest, ApiKeyActsAsItsUser) {
  add_booking(9, false, {{"50.00", "Debit"}});
  add_request("apr-9", 9, "grp-A-acme", "2025-05-01 10:00:00");
  auto key = add_api_key("anna", "acme");
  auto r = send("GET", "/api/v1/approvals/pending?company_id=acme", key_headers(key));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ids_of(inbox_json::parse(r.body)["items"]), (std::vector<std::string>{"apr-9"}));
  r = send("GET", "/api/v1/approvals/pending-count?company_id=acme", key_headers(key));
  EXPECT_EQ(inbox_json::parse(r.body), inbox_json::parse(R"({"count":1,"in_app":true})"));
  // A key bound to acme reads no other company.
  r = send("GET", "/api/v1/approvals/pending?company_id=beta", key_headers(key));
  // Anna's own session may read beta, as the first test shows, so it is the key's company that
  // refuses here.
  EXPECT_NE(r.status, 200);
}

TEST_F(ApprovalInboxTest, HistoryListsEveryRequestWithNames) {
  add_booking(10, true, {{"50.00", "Debit"}});
  add_request("apr-a", 10, "grp-A-acme", "2025-05-01 10:00:00", "acme", "rule-1", "approved");
  // add_request leaves the decision columns unset, so they are filled in afterwards for the one
  // request that is compared in full.
  exec(
      "UPDATE approval_requests SET decided_by = 'anna', decided_at = "
      "'2025-05-02T09:00:00+00:00', decision_reason = 'Klopt' WHERE id = 'apr-a'");
  // Anna is not in this group, yet the request must appear: the history is not narrowed to the
  // caller's groups as the inbox is.
  add_request("apr-p", 10, "grp-gone", "2025-05-01 11:00:00");
  add_request("apr-r", 10, "grp-A-acme", "2025-05-01 09:00:00", "acme", "rule-1", "rejected");
  add_request("apr-c", 10, "grp-A-acme", "2025-05-01 12:00:00", "acme", "rule-1", "cancelled");
  add_request("apr-other", 11, "grp-A-acme", "2025-05-01 12:00:00");
  // Same booking number in another company, so a lookup by number alone would wrongly include it.
  add_request("apr-beta", 10, "grp-A-beta", "2025-05-01 12:00:00", "beta");
  inbox_json items = get_json(
      anna_, "/api/v1/approvals/for-transaction?company_id=acme&transaction_id=10")["items"];
  // All four statuses are listed, oldest first: 09:00, 10:00, 11:00, 12:00, which is not the order
  // of insertion.
  EXPECT_EQ(ids_of(items), (std::vector<std::string>{"apr-r", "apr-a", "apr-p", "apr-c"}));
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[1], inbox_json::parse(R"({
    "id": "apr-a", "rule_id": "rule-1", "rule_name": "Inkoop boven 5.000", "mode": "hard",
    "required_group_id": "grp-A-acme", "required_group_name": "Groep A", "status": "approved",
    "decided_by": "anna", "decided_by_name": "Anna de Vries",
    "decided_at": "2025-05-02T09:00:00+00:00", "decision_reason": "Klopt",
    "created_at": "2025-05-01 10:00:00"})"));
  EXPECT_EQ(items[2]["required_group_name"], "");
  for (const char* key : {"decided_by", "decided_by_name", "decided_at", "decision_reason"}) {
    EXPECT_TRUE(items[2][key].is_null()) << key;
  }
  // A number without requests is answered with an empty list, not with an error.
  EXPECT_EQ(get_json(anna_, "/api/v1/approvals/for-transaction?company_id=acme&transaction_id=12"),
            inbox_json::parse(R"({"items":[]})"));
}

TEST_F(ApprovalInboxTest, HistoryNeedsAWholeTransactionNumber) {
  // In turn: no number, letters, a fraction, and the number given twice.
  for (const std::string query :
       {"", "&transaction_id=abc", "&transaction_id=1.5", "&transaction_id=1&transaction_id=2"}) {
    SCOPED_TRACE(query);
    auto r = as(anna_, "GET", "/api/v1/approvals/for-transaction?company_id=acme" + query);
    EXPECT_EQ(r.status, 400);
    // Finding the text at position 0 means the body starts with it; the reason after the prefix is
    // left open.
    EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0u) << r.body;
  }
}

TEST_F(ApprovalInboxTest, CompanyTheCallerMayNotUseIsRefused) {
  add_user("solo", {{"beta", "Boekhouder"}}, {"beta"});
  const std::string solo = add_session("solo");
  for (const std::string path : {"/pending", "/pending-count", "/for-transaction"}) {
    SCOPED_TRACE(path);
    // The number is sent to all three paths because for-transaction answers 400 without it, and
    // that refusal would hide whether the company was checked.
    auto r = as(solo, "GET", "/api/v1/approvals" + path + "?company_id=acme&transaction_id=1");
    EXPECT_NE(r.status, 200);
  }
}

}  // namespace
}  // namespace tallvane::api::testing
