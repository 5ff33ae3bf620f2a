// The review queue of integration drafts and the payout matching through the
// real server, on a company whose chart comes from a built-in template: a
// payout meets its bank line (a longer reference never), the queue lists,
// counts, reads, edits, confirms and rejects, and two people confirming at
// once book once. Who is refused lives in integration_screens_test.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/routes/integration_drafts/drafts_records.hpp"
#include "api_fixture.hpp"
#include "core/json.hpp"
#include "integrations/confirm.hpp"
#include "journal/approval_seam.hpp"
#include "storage/companies.hpp"

namespace tallvane::api::testing {
namespace {

using drafts_json = nlohmann::ordered_json;

// Tests append further parameters to kDraftsQuery with "&", because it already opens the query
// string with "?company_id=winkel". A path part has to come before it.
constexpr const char* kDraftsCompany = "winkel";
const std::string kDraftsQuery = std::string("?company_id=") + kDraftsCompany;

// Gives each test a fresh start of one company, an administrator, a bookkeeper, a chart of
// accounts and one stored `int_mollie` integration. The helpers insert payouts and bank lines
// straight into the database, while matching and reviewing go through the running server.
class IntegrationDraftsApiTest : public ApiTest {
 protected:
  // The order matters: users and sessions refer to the company, so it is made first, and the chart
  // is applied through a route, so start() must come before it. The integration is inserted last,
  // and its config names accounts 11000 and 12000, which the bookings post to.
  void SetUp() override {
    ApiTest::SetUp();
    ASSERT_TRUE(
        storage::create_company_ready_for_use(db(), kDraftsCompany, "Winkel", 2025, std::nullopt));
    add_user("boss", {{kDraftsCompany, "Admin"}}, {kDraftsCompany});
    add_user("clerk", {{kDraftsCompany, "Boekhouder"}}, {kDraftsCompany});
    boss_ = add_session("boss");
    clerk_ = add_session("clerk");
    // The setter is a free function, so the matcher it replaces is kept and put back in TearDown;
    // otherwise the empty one would stay in place for tests that run later in this process. It is
    // emptied before start(), so no rule is at work while the server answers.
    previous_matcher_ = journal::set_transaction_rule_matcher({});
    start();
    auto applied =
        as(boss_, "POST", "/api/v1/coa-templates/apply" + kDraftsQuery,
           drafts_json{{"company_id", kDraftsCompany}, {"template_id", "algemeen"}}.dump());
    ASSERT_EQ(applied.status, 200) << applied.body;
    // Bank 11000, the provider's balance on 12000.
    exec(
        "INSERT INTO integrations (id, company_id, provider, name, config_json, sync_journal_id, "
        "credentials_encrypted, "
        "created_at, updated_at) VALUES ('int_mollie', ?1, 'mollie', 'Mollie', "
        "'{\"bank_account_id\":\"11000\",\"bank_mollie_account_id\":\"12000\"}', 'MEMO', X'', "
        "'2025-05-01T10:00:00+00:00', '2025-05-01T10:00:00+00:00')",
        {std::string(kDraftsCompany)});
  }
  void TearDown() override {
    journal::set_transaction_rule_matcher(previous_matcher_);
    ApiTest::TearDown();
  }

  // Inserts a payout that still waits for its bank line and returns its event id: "stl_1" becomes
  // "evt_stl_1". suggested_lines_json is left unset, so a suggestion seen later comes from the
  // matching. The arguments are pasted into the JSON text without escaping, so they must hold no
  // quotes or backslashes.
  std::string add_settlement(const std::string& external_id, const std::string& reference,
                             const std::string& amount) {
    const std::string id = "evt_" + external_id;
    exec(
        "INSERT INTO integration_events (id, integration_id, company_id, provider, external_id, "
        "event_type, payload_json, processed_at, match_status) VALUES (?1, 'int_mollie', ?2, "
        "'mollie', ?3, 'settlement.paid', ?4, '2025-05-20T09:00:00+00:00', "
        "'settlement_pending_bank')",
        {id, std::string(kDraftsCompany), external_id,
         R"({"id":")" + external_id + R"(","reference":")" + reference +
             R"(","amount":{"value":")" + amount +
             R"(","currency":"EUR"},"settledAt":"2025-05-20T08:00:00+00:00"})"});
    return id;
  }
  // The description doubles as the dedup hash (?3 is used twice), so give each line in a test its
  // own text. The returned id is the highest in the table, which is the new line as long as
  // nothing else inserts lines meanwhile.
  std::int64_t add_bank_line(const std::string& description, const std::string& amount) {
    exec(
        "INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, "
        "description, dedup_hash) VALUES (?1, '2025-05-21', ?2, 'Credit', ?3, ?3)",
        {std::string(kDraftsCompany), amount, description});
    return count("SELECT MAX(id) FROM bank_staging_lines");
  }
  // Parses without exceptions: a body that is not JSON gives a discarded value, so a comparison
  // fails as a normal expectation instead of ending the test with a throw.
  static drafts_json body_of(const http::ClientResponse& r) {
    return drafts_json::parse(r.body, nullptr, false);
  }
  // Falls back to the raw body when there is no `error_key`, so a failed comparison prints what
  // the server really said. The is_object() check is needed because value() throws on anything but
  // an object.
  static std::string error_key_of(const http::ClientResponse& r) {
    const drafts_json j = body_of(r);
    return j.is_object() ? j.value("error_key", r.body) : r.body;
  }
  http::ClientResponse match_payouts(const std::string& token) {
    return as(token, "POST",
              "/api/v1/integrations/match-payouts" + kDraftsQuery + "&id=int_mollie");
  }
  // The path goes before the query and the id after it: ("/get", "evt_stl_1") gives
  // "/api/v1/integrations/drafts/get?company_id=winkel&id=evt_stl_1". Ids are not URL-encoded
  // here, so they must be plain characters.
  std::string drafts_target(const std::string& path, const std::string& id = "") {
    return "/api/v1/integrations/drafts" + path + kDraftsQuery + (id.empty() ? "" : "&id=" + id);
  }
  // Writes the queue, the statuses of the bank lines and the number of bookings as one text, so
  // that two moments can be compared with a single EXPECT_EQ. COALESCE is needed because joining a
  // NULL with || makes the whole row NULL in SQLite, and ORDER BY keeps the text independent of
  // row order.
  std::string queue_state() {
    std::string out;
    auto rows = db().query(
        "SELECT id || ':' || COALESCE(match_status, '-') || ':' || COALESCE(transaction_id, '-') "
        "|| "
        "':' || COALESCE(suggested_lines_json, '-') || ':' || COALESCE(matched_relation_id, '-') "
        "FROM integration_events ORDER BY id");
    EXPECT_TRUE(rows);
    if (rows) {
      for (const storage::Row& r : *rows) out += r.str(0) + "\n";
    }
    auto lines = db().query("SELECT id || ':' || status FROM bank_staging_lines ORDER BY id");
    if (lines) {
      for (const storage::Row& r : *lines) out += r.str(0) + "\n";
    }
    return out + std::to_string(count("SELECT COUNT(*) FROM transactions")) + " bookings";
  }

  std::string boss_, clerk_;
  journal::TransactionRuleMatcher previous_matcher_;
};

// Calls the record converters directly, without a server or database. The same stored text is put
// in three columns at once, since they differ in what an unusable text becomes: null for the
// suggestion and payload, an empty array for the reasons.
TEST(IntegrationDraftRecord, StoredJsonTextsPassOnOrBecomeNull) {
  struct Case {
    std::optional<std::string> stored;
    drafts_json suggestion;
    drafts_json reasons;
  };
  // A text must be JSON from start to end: `{"a":1} x` begins well but counts as unusable because
  // of what follows, while surrounding white space is accepted. The last case shows that reasons
  // are passed on as stored, even when they are no array.
  const Case cases[] = {
      {std::nullopt, nullptr, drafts_json::array()},
      {"not json", nullptr, drafts_json::array()},
      {R"({"a":1} x)", nullptr, drafts_json::array()},
      {" \n[1,2]\t", drafts_json::array({1, 2}), drafts_json::array({1, 2})},
      {R"("tekst")", "tekst", "tekst"},
  };
  for (const Case& c : cases) {
    integrations::IntegrationDraft d;
    d.id = "evt_1";
    d.suggested_lines_json = c.stored;
    d.match_reasons_json = c.stored;
    d.payload_json = c.stored;
    const drafts_json j = routes::integration_drafts::draft_detail_to_json(d);
    EXPECT_EQ(j["suggestion"], c.suggestion) << c.stored.value_or("NULL");
    EXPECT_EQ(j["payload"], c.suggestion) << c.stored.value_or("NULL");
    EXPECT_EQ(j["match_reasons"], c.reasons) << c.stored.value_or("NULL");
    // Fifteen is the thirteen keys the queue lists plus `payload` and `match_reasons`, which
    // belong to the detail. A field added to either record changes this number and the key list in
    // the next test.
    EXPECT_EQ(j.size(), 15u);
    EXPECT_FALSE(routes::integration_drafts::draft_to_json(d).contains("payload"));
  }
}

// Follows one payout through its whole life; the steps build on each other, so a new one has to
// fit the state left by the one before.
TEST_F(IntegrationDraftsApiTest, APayoutMeetsItsBankLineAndIsReviewedAndBooked) {
  const std::string payout = add_settlement("stl_1", "STL-1", "250.00");
  // "STL-10" contains "STL-1" and the amount is equal, so the reference alone can keep this line
  // from being taken. It stays in the table beside the right line and must still be unbooked at
  // the end.
  const std::int64_t longer = add_bank_line("Mollie uitbetaling STL-10", "250.00");
  // A longer reference is another payout.
  auto none = match_payouts(boss_);
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(body_of(none), drafts_json({{"matched", 0}}));
  const std::int64_t line = add_bank_line("Mollie uitbetaling STL-1 ", "250.00");
  EXPECT_EQ(body_of(match_payouts(clerk_)), drafts_json({{"matched", 1}}));
  // A second run finds nothing: the payout left the waiting state at its first match, so repeating
  // the call is harmless.
  EXPECT_EQ(body_of(match_payouts(clerk_)), drafts_json({{"matched", 0}}));

  // Listed, counted and read.
  auto listed = as(clerk_, "GET", drafts_target(""));
  ASSERT_EQ(listed.status, 200) << listed.body;
  const drafts_json items = body_of(listed)["items"];
  ASSERT_EQ(items.size(), 1u) << listed.body;
  // ordered_json keeps the order in which keys were written, so this compares their order as well
  // as their names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : items[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "integration_id", "integration_name", "provider", "external_id",
                      "event_type", "match_confidence", "matched_invoice_id", "matched_relation_id",
                      "match_status", "processed_at", "transaction_id", "suggestion"}));
  EXPECT_EQ(items[0]["suggestion"]["lines"][0],
            drafts_json({{"account_id", "11000"},
                         {"debit", "250.00"},
                         {"credit", "0"},
                         {"description", "Mollie payout stl_1"}}));
  EXPECT_EQ(body_of(as(clerk_, "GET", drafts_target("/count"))),
            drafts_json({{"pending_total", 1},
                         {"pending_high", 1},
                         {"pending_medium", 0},
                         {"pending_low_or_none", 0},
                         {"auto_booked_last_7d", 0}}));
  const drafts_json one = body_of(as(clerk_, "GET", drafts_target("/get", payout)));
  EXPECT_EQ(one["payload"]["reference"], "STL-1");
  EXPECT_EQ(one["match_reasons"][0]["i18n_key"], "match.reason.settlement_bank_reference");
  EXPECT_EQ(error_key_of(as(clerk_, "GET", drafts_target("/get", "evt_nope"))), "error.not_found");

  // A proposal must be whole, with its amounts as texts.
  for (const char* broken :
       {R"({"suggestion":{"date":"2025-05-20","description":"x","lines":[]}})",
        R"({"suggestion":{"date":"2025-05-20","description":"x","issues":[],"lines":[)"
        R"({"account_id":"11000","debit":10,"credit":"0","description":"a"}]}})"}) {
    EXPECT_EQ(as(clerk_, "POST", drafts_target("/update", payout), broken).status, 422) << broken;
  }
  // Edited, then booked: the bank line is booked with it.
  drafts_json suggestion = items[0]["suggestion"];
  suggestion["description"] = "Uitbetaling Mollie mei";
  auto edited = as(clerk_, "POST", drafts_target("/update", payout),
                   drafts_json{{"suggestion", suggestion}, {"matched_relation_id", "R1"}}.dump());
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(body_of(edited), drafts_json({{"status", "updated"}}));
  auto confirmed = as(clerk_, "POST", drafts_target("/confirm", payout), "{}");
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  // A missing id becomes 0, which matches no booking, so the counts below fail instead of the
  // lookup throwing.
  const std::int64_t tx = body_of(confirmed).value("transaction_id", std::int64_t{0});
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE id = ?1 AND journal_id = 'MEMO' AND "
                  "description = 'Uitbetaling Mollie mei'",
                  {tx}),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines WHERE id = ?1 AND status = 'booked' "
                  "AND booked_transaction_id = ?2",
                  {line, tx}),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines WHERE id = ?1 AND status = 'unbooked'",
                  {longer}),
            1);
  // The trial balance holds the hand figures: 250.00 on the bank, -250.00 on the balance.
  const drafts_json balance = body_of(
      as(boss_, "GET", "/api/v1/reports/trial-balance" + kDraftsQuery + "&fiscal_year=2025"));
  // An account missing from the report reads as an empty text through operator[], so its
  // comparison fails and prints the report.
  std::map<std::string, std::string> balances;
  for (const auto& l : balance["lines"]) {
    balances[l.value("account_id", "")] = l.value("balance", "");
  }
  EXPECT_EQ(balances["11000"], "250.00") << balance.dump();
  EXPECT_EQ(balances["12000"], "-250.00") << balance.dump();

  // A booked draft is no longer edited, confirmed or rejected.
  const std::string before = queue_state();
  EXPECT_EQ(
      as(clerk_, "POST", drafts_target("/update", payout), R"({"matched_invoice_id":"x"})").status,
      404);
  EXPECT_EQ(error_key_of(as(clerk_, "POST", drafts_target("/confirm", payout), "{}")),
            "error.integrations.already_confirmed");
  EXPECT_EQ(as(clerk_, "POST", drafts_target("/reject", payout)).status, 404);
  EXPECT_EQ(queue_state(), before);
}

// Rejecting comes first, then two races for one draft each: two requests through the server, and a
// request against a direct call of the confirm function.
TEST_F(IntegrationDraftsApiTest, RejectedOnceAndTwoConfirmationsBookOnce) {
  const std::string first = add_settlement("stl_2", "STL-2", "40.00");
  const std::string second = add_settlement("stl_3", "STL-3", "60.00");
  add_bank_line("Mollie STL-2", "40.00");
  add_bank_line("Mollie STL-3", "60.00");
  ASSERT_EQ(body_of(match_payouts(boss_)), drafts_json({{"matched", 2}}));

  auto rejected = as(clerk_, "POST", drafts_target("/reject", first));
  EXPECT_EQ(body_of(rejected), drafts_json({{"status", "rejected"}})) << rejected.body;
  EXPECT_EQ(error_key_of(as(clerk_, "POST", drafts_target("/reject", first))), "error.not_found");
  // Two payouts were matched and one rejected, so one claim on a bank line is left, for the payout
  // confirmed next.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settlement_line_claims"), 1);

  const std::int64_t bookings = count("SELECT COUNT(*) FROM transactions");
  // Sized before the threads start, so each thread writes its own element and nothing is
  // reallocated. `i` is captured by value because the loop goes on while the threads run.
  std::vector<int> statuses(2, 0);
  std::vector<std::thread> people;
  for (int i = 0; i < 2; ++i) {
    people.emplace_back([&, i] {
      statuses[i] =
          as(i == 0 ? clerk_ : boss_, "POST", drafts_target("/confirm", second), "{}").status;
    });
  }
  for (std::thread& t : people) t.join();
  // Either person may win, so the answers are sorted before comparing: one 200 and one 400, in
  // whichever order they came.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 400}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), bookings + 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines WHERE status = 'booked'"), 1);

  // A person and a sync run's automatic booking at the same time: one books.
  const std::string third = add_settlement("stl_6", "STL-6", "15.00");
  add_bank_line("Mollie STL-6", "15.00");
  ASSERT_EQ(body_of(match_payouts(boss_)), drafts_json({{"matched", 1}}));
  // Each result is written by one thread and read after both joins, so no lock is needed.
  int by_hand = 0;
  bool automatic = false;
  std::thread person(
      [&] { by_hand = as(clerk_, "POST", drafts_target("/confirm", third), "{}").status; });
  std::thread sync_run([&] {
    automatic =
        integrations::confirm_integration_draft(*pool_, kDraftsCompany, third, std::nullopt, true)
            .has_value();
  });
  person.join();
  sync_run.join();
  // The winner is not fixed, so the successes are added up: 1 + 0 or 0 + 1. A sum of 2 would mean
  // a double booking, and 0 that each side blocked the other.
  EXPECT_EQ((by_hand == 200 ? 1 : 0) + (automatic ? 1 : 0), 1) << by_hand;
  // Counted from before the first race: one booking for the second payout and one for the third.
  // The rejected payout adds none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), bookings + 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines WHERE status = 'booked'"), 2);
}

}  // namespace
}  // namespace tallvane::api::testing
