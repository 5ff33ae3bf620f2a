// The Loket connector against a scripted Loket on loopback: March 2025 read,
// drafted once, confirmed and booked balanced; the month chosen; the test
// request; every failure of the Part's table; nothing of the key or the
// request's query in an error text or a log line.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integrations/loket/loket.hpp"
#include "integrations/payroll/payroll_sync.hpp"
#include "payroll_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/payroll_services_fixture.hpp"

namespace tallvane::integrations {
namespace {

using core::json::Json;
using testing::FakeProvider;
using testing::FakeReply;
using K = IntegrationError::Kind;

using testing::kLoketKey;
// The blank in "A 1" must survive the trip through the request address: recorded requests are
// compared with this plain form.
const std::string kLoketTotalsPath = "/salaryadministrations/A 1/monthly-totals";
Json march_answer() { return testing::loket_march_answer(); }

// gtest builds a new fixture for every test, so request counts and scripted answers of the fake
// start afresh each time.
class LoketTest : public payroll_test::PayrollConnectorTest {
 protected:
  void SetUp() override {
    PayrollConnectorTest::SetUp();
    // A fatal failure in the base SetUp merely returns from that function. Without this check the
    // connector would be built on a half-made fixture.
    if (HasFatalFailure()) return;
    use_connector(std::make_shared<LoketProvider>(test_clients(), clock_));
    // The bearer key is checked for every request.
    testing::serve_loket(fake_, "A 1");
  }

  // A complete, working configuration pointing at the fake. The extra keys are copied last and so
  // replace the defaults, including the address; they cannot remove a key, which a test has to
  // erase itself.
  Json config(Json extra = Json::object()) {
    Json c = payroll_test::payroll_accounts();
    c["salary_administration_id"] = "A 1";
    c["mock_base_url"] = fake_.base_url();
    for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = it.value();
    return c;
  }
  static Json credentials() { return Json{{"api_key", kLoketKey}}; }

  FakeProvider fake_;
};

// Follows one month through the whole chain: fetched, stored as a draft, skipped when fetched
// again, then confirmed into a transaction. The steps build on each other, so their order matters.
TEST_F(LoketTest, MarchIsDraftedOnceAndBooksBalancedWhenConfirmed) {
  const std::string id = create("loket", config(), credentials());
  auto run = run_integration_sync(ctx_, id, testing::kCompany, kManualTrigger);
  ASSERT_TRUE(run) << sync_failure_key(run.error());
  // The outcome holds, in order, the events processed, the events skipped, the cursor and a note.
  // Here one draft was made, none skipped, and the cursor moved to March.
  EXPECT_EQ(*run, (SyncOutcome{1, 0, "2025-03", std::nullopt}));
  EXPECT_EQ(cursor_of(id), "2025-03");
  const auto asked = fake_.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].path, kLoketTotalsPath);
  EXPECT_EQ(asked[0].param("year"), "2025");
  // The month goes out with two digits, "03" and not "3".
  EXPECT_EQ(asked[0].param("month"), "03");
  // The external id joins the administration and the month, "A 1" and "2025-03".
  EXPECT_EQ(text("SELECT external_id || ' ' || provider || ' ' || event_type || ' ' || "
                 "match_status FROM integration_events WHERE integration_id = ?1",
                 {id}),
            "A 1-2025-03 loket payroll.monthly pending_review");
  // The answer is kept as received, compactly.
  EXPECT_EQ(text("SELECT payload_json FROM integration_events WHERE integration_id = ?1", {id}),
            march_answer().dump());

  // The same month fetched again (a second run from the same cursor, as two
  // runs at once would): nothing new.
  auto again = connector_->sync(context(id, config(), credentials(), std::nullopt));
  ASSERT_TRUE(again) << again.error().display();
  // The context passed in has no cursor, so the connector falls back to the month before today,
  // March, although the stored cursor already stands there. The fetched month counts as skipped.
  EXPECT_EQ(*again, (SyncOutcome{0, 1, "2025-03", std::nullopt}));
  EXPECT_EQ(events_of(id), 1);
  // The next run would ask for April, which has not ended on 15 April: no
  // request, nothing stored, the cursor stays.
  auto april = run_integration_sync(ctx_, id, testing::kCompany, kManualTrigger);
  ASSERT_TRUE(april) << sync_failure_key(april.error());
  EXPECT_EQ(*april, (SyncOutcome{0, 0, "2025-03", "integrations.payroll.period_not_available"}));
  // The two requests are those of the first run and of the direct sync; the run for April added
  // none.
  EXPECT_EQ(fake_.request_count(), 2);
  EXPECT_EQ(cursor_of(id), "2025-03");

  const std::int64_t booked = confirm_the_draft(id);
  ASSERT_NE(booked, 0);
  // The booking is dated on the last day of the payroll month, not on the day of confirming.
  EXPECT_EQ(text("SELECT date || ' ' || journal_id || ' ' || description FROM transactions WHERE "
                 "company_id = ?1 AND id = ?2",
                 {std::string(testing::kCompany), booked}),
            "2025-03-31 MEMO Loonjournaal loket 03/2025 (12 werknemers)");
  EXPECT_EQ(balances(), payroll_test::march_balances());
  // Confirmed once: a second confirmation books nothing.
  const std::string draft =
      text("SELECT id FROM integration_events WHERE integration_id = ?1", {id});
  // The refusal alone would not show that nothing was written, so the transactions are counted
  // right after it.
  EXPECT_FALSE(confirm_integration_draft(*pool(), testing::kCompany, draft, std::nullopt, false));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = ?1",
                  {std::string(testing::kCompany)}),
            1);
}

// Two threads run the connector directly with the same context, and the store has to settle which
// of them makes the draft.
TEST_F(LoketTest, TwoSyncsAtOnceDraftTheMonthOnce) {
  const std::string id = create("loket", config(), credentials());
  // The cursor is fixed at February, so both threads ask for March whatever the other has stored
  // meanwhile.
  const auto ctx = context(id, config(), credentials(), "2025-02");
  // Each thread writes its own result, and they are read after both joins, so no lock is needed.
  std::optional<IntegrationResult<SyncOutcome>> first, second;
  // Must come before the threads start; otherwise one sync could finish before the other has begun
  // and nothing would overlap.
  fake_.hold();
  std::thread a([&] { first = connector_->sync(ctx); });
  std::thread b([&] { second = connector_->sync(ctx); });
  // Both wait in the service, then store at the same moment.
  for (int i = 0; i < 500 && fake_.request_count() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Has to precede the joins, since the threads are waiting for the held answers.
  fake_.release();
  a.join();
  b.join();
  ASSERT_TRUE(*first) << first->error().display();
  ASSERT_TRUE(*second) << second->error().display();
  // Either thread may win, so the sums are checked: 1 + 0 or 0 + 1 processed, and likewise for
  // skipped.
  EXPECT_EQ((*first)->events_processed + (*second)->events_processed, 1u);
  EXPECT_EQ((*first)->events_skipped + (*second)->events_skipped, 1u);
  EXPECT_EQ(events_of(id), 1);
  // No run_integration_sync takes part here, so it is the connector's own sync that stores the
  // cursor.
  EXPECT_EQ(cursor_of(id), "2025-03");
}

// Even with auto_confirm_mode set to "always", the draft waits for review and has no transaction.
TEST_F(LoketTest, APayrollDraftIsNeverBookedAutomatically) {
  const std::string id = create("loket", config({{"auto_confirm_mode", "always"}}), credentials());
  auto run = run_integration_sync(ctx_, id, testing::kCompany, kManualTrigger);
  ASSERT_TRUE(run) << sync_failure_key(run.error());
  EXPECT_EQ(run->events_processed, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE integration_id = ?1 AND "
                  "match_status = 'pending_review' AND transaction_id IS NULL",
                  {id}),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 0);
}

TEST_F(LoketTest, TheMonthAskedForIsAnEndedOneAfterTheCursor) {
  const std::string id = create("loket", config(), credentials());
  // Stores March beforehand, so a case below that fetches March again reports it as skipped, not
  // processed.
  ASSERT_TRUE(connector_->sync(context(id, config(), credentials(), std::nullopt)));
  struct Case {
    std::optional<std::string> cursor;
    std::string year, month;  // empty: no request
  };
  // The month after the cursor is asked for, across the year's end too: "2024-12" gives January
  // 2025. "2025-2" and "2025-13" are not months in the expected form and count as no cursor, which
  // gives March. After "2025-03" comes April, which has not ended, and "2030-01" lies ahead of
  // today, so neither leads to a request.
  const std::vector<Case> cases = {
      {std::nullopt, "2025", "03"}, {"2024-12", "2025", "01"}, {"2025-2", "2025", "03"},
      {"2025-13", "2025", "03"},    {"2025-03", "", ""},       {"2030-01", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cursor.value_or("<none>"));
    const auto before = fake_.request_count();
    auto got = connector_->sync(context(id, config(), credentials(), c.cursor));
    ASSERT_TRUE(got) << got.error().display();
    if (c.year.empty()) {
      EXPECT_EQ(fake_.request_count(), before);
      EXPECT_EQ(*got, (SyncOutcome{0, 0, c.cursor, "integrations.payroll.period_not_available"}));
      continue;
    }
    // The last recorded request belongs to this case only if exactly one was added.
    ASSERT_EQ(fake_.request_count(), before + 1);
    const auto r = fake_.requests().back();
    EXPECT_EQ(r.param("year"), c.year);
    EXPECT_EQ(r.param("month"), c.month);
    // Only March has totals; another month leaves the cursor as it came.
    if (c.month == "03") {
      EXPECT_EQ(*got, (SyncOutcome{0, 1, "2025-03", std::nullopt}));
    } else {
      // Keeping the cursor means a later run asks for the same month again and does not pass over
      // it.
      EXPECT_EQ(*got, (SyncOutcome{0, 0, c.cursor, "integrations.payroll.period_not_available"}));
    }
  }
  // In January the month before is December of the year before.
  set_today(2025, 1, 15);
  auto december = connector_->sync(context(id, config(), credentials(), std::nullopt));
  ASSERT_TRUE(december) << december.error().display();
  EXPECT_EQ(fake_.requests().back().param("year"), "2024");
  EXPECT_EQ(fake_.requests().back().param("month"), "12");
  // Loket has no totals for December: a note, the cursor that came in.
  EXPECT_EQ(*december,
            (SyncOutcome{0, 0, std::nullopt, "integrations.payroll.period_not_available"}));
}

// Each case replaces the answer for March and checks what the sync makes of it: a draft, a
// Provider error for an answer that is wrong, or a Network error for one that does not arrive
// whole.
TEST_F(LoketTest, AnswersOtherThanAMonthOfFigures) {
  const std::string id = create("loket", config(), credentials());
  struct Case {
    std::string name;
    FakeReply reply;
    std::optional<K> kind;  // none: stored
    std::string detail;     // prefix
    std::size_t lines = 0;
  };
  // In the first case the gross salary of 9000.00 equals wage tax 2000.00 plus net salary 7000.00,
  // so three lines balance and the figures left out add no line. The answer that is not JSON
  // contains the key, which gives the check for the key in the error text something to find.
  const std::vector<Case> cases = {
      {"three figures",
       FakeReply::json({{"employeeCount", 3},
                        {"grossSalary", "9000.00"},
                        {"wageTax", "2000.00"},
                        {"netSalary", "7000.00"}}),
       std::nullopt, "", 3},
      {"an array", FakeReply::json(Json::array({1, 2})), K::Provider,
       "Loket /monthly-totals answer is not a JSON object"},
      {"a string", FakeReply::json(Json("totals")), K::Provider,
       "Loket /monthly-totals answer is not a JSON object"},
      {"not JSON", FakeReply::text(200, std::string("<html>") + kLoketKey), K::Provider,
       "parse JSON: "},
      {"401", FakeReply::text(401, "nope"), K::Provider,
       "Loket /monthly-totals returned 401 Unauthorized"},
      {"503 with a body", FakeReply::text(503, "down for maintenance"), K::Provider,
       "Loket /monthly-totals returned 503 Service Unavailable"},
      {"slower than the time-out", FakeReply::json(march_answer()).slowed(std::chrono::seconds(5)),
       K::Network, ""},
      {"cut mid-body", FakeReply::text(200, std::string(4000, ' ')).cut_off(), K::Network, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves a draft for March behind, which would upset the count of zero in the
    // failing cases.
    exec("DELETE FROM integration_events");
    fake_.script("GET", kLoketTotalsPath, {}, c.reply);
    auto got = connector_->sync(context(id, config(), credentials(), "2025-02"));
    if (!c.kind) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(got->events_processed, 1u);
      auto draft = parse_suggested_booking(text(
          "SELECT suggested_lines_json FROM integration_events WHERE integration_id = ?1", {id}));
      ASSERT_TRUE(draft);
      EXPECT_EQ(draft->lines.size(), c.lines);
      // The number of employees in the text comes from the answer's employeeCount.
      EXPECT_EQ(draft->description, "Loonjournaal loket 03/2025 (3 werknemers)");
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, *c.kind);
    EXPECT_TRUE(got.error().detail.starts_with(c.detail)) << got.error().detail;
    // A prefix check would still pass if the service's answer were appended, so errors that name a
    // status are compared in full.
    if (c.kind == K::Provider && c.detail.find("returned") != std::string::npos) {
      EXPECT_EQ(got.error().detail, c.detail);  // no body quoted
    }
    EXPECT_EQ(got.error().detail.find(kLoketKey), std::string::npos);
    // An error text that quoted the full request address would contain the query, and this would
    // catch it.
    EXPECT_EQ(got.error().detail.find("year="), std::string::npos);
    EXPECT_EQ(events_of(id), 0);
  }
}

// For each faulty setting both the sync and the connection test are tried, because they do not
// need the same things.
TEST_F(LoketTest, SettingsAndCredentialsRefusedBeforeAnyRequest) {
  const std::string id = create("loket", config(), credentials());
  struct Case {
    std::string name;
    Json config;
    Json credentials;
    IntegrationError sync;
    std::optional<IntegrationError> test;  // none: the test succeeds
  };
  // Extra keys given to config() can replace a setting but not take it away, so the key is erased
  // here.
  Json no_admin = config();
  no_admin.erase("salary_administration_id");
  // Without an administration the sync fails but the connection test succeeds. With the number 12
  // the whole record fails to read and its address is lost too, so the test finds no base address,
  // while the sync still reports the missing administration. A missing, empty or numeric key gives
  // the same error for both.
  const std::vector<Case> cases = {
      {"no key", config(), Json::object(), IntegrationError::invalid_credentials("api_key missing"),
       IntegrationError::invalid_credentials("api_key missing")},
      {"empty key", config(), Json{{"api_key", ""}},
       IntegrationError::invalid_credentials("api_key missing"),
       IntegrationError::invalid_credentials("api_key missing")},
      {"key a number", config(), Json{{"api_key", 7}},
       IntegrationError::invalid_credentials("api_key missing"),
       IntegrationError::invalid_credentials("api_key missing")},
      {"no administration", no_admin, credentials(),
       IntegrationError::config("salary_administration_id missing"), std::nullopt},
      {"empty administration", config({{"salary_administration_id", ""}}), credentials(),
       IntegrationError::config("salary_administration_id missing"), std::nullopt},
      {"administration a number", config({{"salary_administration_id", 12}}), credentials(),
       IntegrationError::config("salary_administration_id missing"),
       // The whole record does not read, so neither does the test address.
       IntegrationError::config("no base address for loket")},
      {"refused test address", config({{"mock_base_url", "http://10.1.2.3:80"}}), credentials(),
       IntegrationError::config("base address refused: "),
       IntegrationError::config("base address refused: ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = fake_.request_count();
    const auto ctx = context(id, c.config, c.credentials, "2025-02");
    auto synced = connector_->sync(ctx);
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error().kind, c.sync.kind);
    // Compared as a prefix because the refused address message ends in a colon and may go on after
    // it.
    EXPECT_TRUE(synced.error().detail.starts_with(c.sync.detail)) << synced.error().detail;
    auto tested = connector_->test_connection(ctx);
    if (c.test) {
      ASSERT_FALSE(tested);
      EXPECT_EQ(tested.error().kind, c.test->kind);
      EXPECT_TRUE(tested.error().detail.starts_with(c.test->detail)) << tested.error().detail;
      // The count was taken before both calls, so this covers the sync as well as the test. Where
      // the connection test succeeds it does send a request, and the count is not compared.
      EXPECT_EQ(fake_.request_count(), before);
    } else {
      EXPECT_TRUE(tested) << tested.error().display();
    }
  }
  EXPECT_EQ(events_of(id), 0);
}

TEST_F(LoketTest, TheTestRequestAndTheBuiltInAddress) {
  const std::string id = create("loket", config(), credentials());
  EXPECT_TRUE(connector_->test_connection(context(id, config(), credentials())));
  auto refused = connector_->test_connection(context(id, config(), Json{{"api_key", "other"}}));
  ASSERT_FALSE(refused);
  // A 401 means a rejected key in the connection test, whereas the same status during a sync is a
  // Provider error.
  EXPECT_EQ(refused.error(),
            IntegrationError::invalid_credentials("Loket API-key afgewezen (401)"));
  fake_.script("GET", "/me", {}, FakeReply::text(500, "broken"));
  auto broken = connector_->test_connection(context(id, config(), credentials()));
  ASSERT_FALSE(broken);
  // A failing status other than 401 says nothing about the key, so it is reported as the
  // provider's error with its status.
  EXPECT_EQ(broken.error(),
            IntegrationError::provider("Loket /me returned 500 Internal Server Error"));
  auto closed = connector_->test_connection(
      context(id, config({{"mock_base_url", FakeProvider::closed_port_url()}}), credentials()));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, K::Network);

  // Without a test address (an empty one, or not a string) the installation's
  // setting is the address.
  exec(
      "INSERT INTO settings (company_id, key, value) VALUES ('default', "
      "'integration_base_url_loket', ?1)",
      {fake_.base_url() + "/v2"});
  // The setting ends in "/v2", and the path is appended to it: "/v2" and "/me" make "/v2/me". A
  // separate path makes it visible which address was used.
  fake_.on("GET", "/v2/me", [](const testing::RecordedRequest&) { return FakeReply::json({}); });
  for (const Json& mock : {Json(""), Json(5), Json(nullptr)}) {
    const auto before = fake_.request_count("/v2/me");
    Json c = config();
    c["mock_base_url"] = mock;
    // Null stands for the absent key in this loop, so that case removes it instead of sending
    // null.
    if (mock.is_null()) c.erase("mock_base_url");
    // A number makes the whole connection record unreadable: the setting too.
    auto tested = connector_->test_connection(context(id, c, credentials()));
    ASSERT_TRUE(tested) << tested.error().display();
    // A successful test alone could also have come from the fake's plain "/me"; the count for
    // "/v2/me" shows that the setting supplied the address.
    EXPECT_EQ(fake_.request_count("/v2/me"), before + 1) << mock.dump();
  }
}

TEST_F(LoketTest, NoLogLineOrStoredErrorCarriesTheKeyOrTheQuery) {
  // Has to exist before the run so that the run's log lines are captured.
  testing::LogCapture log;
  const std::string id = create("loket", config(), credentials());
  // The answer repeats the key, so logging the answer's text would show up below.
  fake_.script("GET", kLoketTotalsPath, {}, FakeReply::text(500, std::string("echo ") + kLoketKey));
  auto run = run_integration_sync(ctx_, id, testing::kCompany, kManualTrigger);
  ASSERT_FALSE(run);
  EXPECT_EQ(sync_failure_key(run.error()), "error.integrations.provider");
  // Also shows that the log was captured at all; with an empty log the two checks for absence
  // would pass without proving anything.
  EXPECT_TRUE(log.contains("Loket /monthly-totals returned 500 Internal Server Error"));
  EXPECT_FALSE(log.contains(kLoketKey));
  EXPECT_FALSE(log.contains("month=03"));
  // What is stored on the integration is the translation key, not the detailed text that went to
  // the log.
  EXPECT_EQ(text("SELECT last_sync_error FROM integrations WHERE id = ?1", {id}),
            "error.integrations.provider");
  // A failed run leaves the cursor unset, so the month is not taken as done.
  EXPECT_EQ(cursor_of(id), "<null>");
}

TEST(LoketDescriptor, FieldsAsTheFormShowsThem) {
  // Built without clients or a clock: describing the connector needs neither.
  const LoketProvider loket;
  EXPECT_EQ(loket.id(), "loket");
  EXPECT_EQ(loket.label_key(), "integrations.provider.loket");
  EXPECT_EQ(loket.api_version(), "v2-modelled");
  EXPECT_FALSE(loket.supports_sandbox());
  const auto creds = loket.credential_fields();
  ASSERT_EQ(creds.size(), 1u);
  EXPECT_EQ(creds[0].id, "api_key");
  EXPECT_EQ(creds[0].kind, FieldKind::Password);
  EXPECT_EQ(creds[0].help_key, "integrations.help.loket_api_key");
  const auto fields = loket.config_fields();
  // The fields are checked by index, so inserting or moving one breaks the checks below, even when
  // the set of fields is right.
  ASSERT_EQ(fields.size(), 10u);
  EXPECT_EQ(fields[0].id, "salary_administration_id");
  EXPECT_EQ(fields[0].help_key, "integrations.help.salary_administration_id");
  EXPECT_EQ(fields[1].id, "bruto_loon_account_id");
  EXPECT_EQ(fields[1].kind, FieldKind::Account);
  // The label and help keys use the account's name without its ending: "bruto_loon_account_id"
  // becomes "bruto_loon".
  EXPECT_EQ(fields[1].label_key, "integrations.payroll.field.bruto_loon");
  EXPECT_EQ(fields[1].help_key, "integrations.payroll.help.bruto_loon");
  EXPECT_EQ(fields[4].id, "vakantiegeld_kosten_account_id");
  // Help is optional, and this account has none.
  EXPECT_FALSE(fields[4].help_key);
  EXPECT_EQ(fields[9].id, "sociale_lasten_te_betalen_account_id");
  for (const auto& f : fields) EXPECT_TRUE(f.required) << f.id;
}

TEST(PayrollRegistry, TheProductShipsThePayrollConnectors) {
  const ProviderRegistry registry = build_provider_registry();
  // Looks the connector up by its id in the registry the product builds, so a provider that works
  // but was never registered fails here.
  EXPECT_NE(registry.get_provider("loket"), nullptr);
}

}  // namespace
}  // namespace tallvane::integrations
