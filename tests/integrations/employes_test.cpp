// The Employes connector against a scripted Employes on loopback: the March
// payrun drafted once, confirmed and booked balanced; the paths with the
// company id encoded; the test request; the failures of the Part's table.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "integrations/employes/employes.hpp"
#include "payroll_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/payroll_services_fixture.hpp"

namespace tallvane::integrations {
namespace {

using core::json::Json;
using testing::FakeProvider;
using testing::FakeReply;
using K = IntegrationError::Kind;

using testing::kEmployesKey;

// Points an EmployesProvider at a FakeProvider on loopback and gives each test its own settings
// and credentials to vary. The config names company c-42 and the fake's address, so a sync or test
// request built from it ends at the fake. Tests go through run_integration_sync for the stored
// integration, or call connector_ directly with a context that carries other settings, another key
// or an earlier period.
class EmployesTest : public payroll_test::PayrollConnectorTest {
 protected:
  // An ASSERT in the base SetUp returns only from that function, so HasFatalFailure is checked
  // before the connector is built on clients and a clock that may not be set up.
  void SetUp() override {
    PayrollConnectorTest::SetUp();
    if (HasFatalFailure()) return;
    use_connector(std::make_shared<EmployesProvider>(test_clients(), clock_));
    serve_company("c-42");
  }

  // A test that uses another company id calls this again, since SetUp serves only c-42.
  void serve_company(const std::string& company) { testing::serve_employes(fake_, company); }

  // Keys in extra replace the defaults one by one. A null or empty value is written as it stands
  // and does not remove the key, which is how the tables below get a company_id that is present
  // but unusable.
  Json config(Json extra = Json::object()) {
    Json c = payroll_test::payroll_accounts();
    c["company_id"] = "c-42";
    c["mock_base_url"] = fake_.base_url();
    for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = it.value();
    return c;
  }
  static Json credentials() { return Json{{"api_key", kEmployesKey}}; }

  FakeProvider fake_;
};

TEST_F(EmployesTest, MarchIsDraftedOnceAndBooksBalancedWhenConfirmed) {
  const std::string id = create("employes", config(), credentials());
  auto run = run_integration_sync(ctx_, id, testing::kCompany, kManualTrigger);
  ASSERT_TRUE(run) << sync_failure_key(run.error());
  EXPECT_EQ(*run, (SyncOutcome{1, 0, "2025-03", std::nullopt}));
  // One period is due, so its totals are asked for exactly once.
  EXPECT_EQ(fake_.request_count("/companies/c-42/payruns/2025-03/totals"), 1);
  // The Employes company names the event; the row belongs to the bookkeeping company.
  EXPECT_EQ(text("SELECT external_id || ' ' || company_id || ' ' || provider FROM "
                 "integration_events WHERE integration_id = ?1",
                 {id}),
            "c-42-2025-03 default employes");

  // Passing 2025-02 puts the position back a month, so March is fetched a second time. The stored
  // event turns it into one skipped and none processed, and the event count stays at 1.
  auto again = connector_->sync(context(id, config(), credentials(), "2025-02"));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, (SyncOutcome{0, 1, "2025-03", std::nullopt}));
  EXPECT_EQ(events_of(id), 1);

  // Zero stands for no booking; the check must stop the test here because the id is bound in the
  // next query.
  const std::int64_t booked = confirm_the_draft(id);
  ASSERT_NE(booked, 0);
  // The booking is dated on the last day of the period, 2025-03-31, and not on the day of the run.
  EXPECT_EQ(text("SELECT date || ' ' || description FROM transactions WHERE company_id = ?1 AND "
                 "id = ?2",
                 {std::string(testing::kCompany), booked}),
            "2025-03-31 Loonjournaal employes 03/2025 (12 werknemers)");
  EXPECT_EQ(balances(), payroll_test::march_balances());
}

// The id holds a space and a slash, two characters that cannot stand unescaped inside one path
// segment. The fake is asked for its counts with the plain id, and the event must keep that plain
// form too.
TEST_F(EmployesTest, TheCompanyIdIsEncodedInBothPathsAndKeptInTheEvent) {
  serve_company("ab c/1");
  const std::string id = create("employes", config({{"company_id", "ab c/1"}}), credentials());
  // The context repeats the company id because config() would otherwise fall back to c-42.
  const auto ctx = context(id, config({{"company_id", "ab c/1"}}), credentials());
  ASSERT_TRUE(connector_->test_connection(ctx));
  auto got = connector_->sync(ctx);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->events_processed, 1u);
  EXPECT_EQ(fake_.request_count("/companies/ab c/1"), 1);
  EXPECT_EQ(fake_.request_count("/companies/ab c/1/payruns/2025-03/totals"), 1);
  // The external id is the company id, a dash and the period: "ab c/1" and 2025-03 give "ab
  // c/1-2025-03".
  EXPECT_EQ(text("SELECT external_id FROM integration_events WHERE integration_id = ?1", {id}),
            "ab c/1-2025-03");
}

// All cases share one integration and one period; they differ in settings, credentials and the
// scripted totals.
TEST_F(EmployesTest, AnswersAndSettingsOfThePartsTable) {
  const std::string id = create("employes", config(), credentials());
  const std::string totals = "/companies/c-42/payruns/2025-03/totals";
  // A row with want must fail, a row with note must succeed without storing, and a row with
  // neither must store a draft of the given number of lines.
  struct Case {
    std::string name;
    Json config;
    Json credentials;
    std::optional<FakeReply> reply;        // scripted for the totals
    std::optional<IntegrationError> want;  // none: stored or a note
    std::optional<std::string> note = std::nullopt;
    std::size_t lines = 0;
  };
  // In the first row 6000 gross equals 1500 tax plus 4500 net, which gives three lines. The second
  // row's figures would balance as well (5000 = 1200 + 3800), but they stand under other member
  // names, so the event is stored with no lines. A company id given as the number 42 counts as
  // missing, just like an empty one.
  const std::vector<Case> cases = {
      {"three figures", config(), credentials(),
       FakeReply::json({{"employeeCount", 2},
                        {"grossWages", 6000},
                        {"payrollTax", 1500},
                        {"netPayable", 4500}}),
       std::nullopt, std::nullopt, 3},
      {"Loket's member names", config(), credentials(),
       FakeReply::json({{"grossSalary", "5000"}, {"wageTax", "1200"}, {"netSalary", "3800"}}),
       std::nullopt, std::nullopt, 0},
      {"404", config(), credentials(), FakeReply::text(404, "none"), std::nullopt,
       "integrations.payroll.period_not_available"},
      {"401", config(), credentials(), FakeReply::text(401, "nope"),
       IntegrationError::provider("Employes /payruns returned 401 Unauthorized")},
      {"an array", config(), credentials(), FakeReply::json(Json::array()),
       IntegrationError::provider("Employes /payruns answer is not a JSON object")},
      {"null", config(), credentials(), FakeReply::json(Json(nullptr)),
       IntegrationError::provider("Employes /payruns answer is not a JSON object")},
      {"no key", config(), Json::object(), std::nullopt,
       IntegrationError::invalid_credentials("api_key missing")},
      // Both missing: the key is reported.
      {"no key and no company", Json::object(), Json::object(), std::nullopt,
       IntegrationError::invalid_credentials("api_key missing")},
      {"no company", config({{"company_id", ""}}), credentials(), std::nullopt,
       IntegrationError::config("company_id missing")},
      {"company a number", config({{"company_id", 42}}), credentials(), std::nullopt,
       IntegrationError::config("company_id missing")},
      {"accounts unreadable", config({{"netto_te_betalen_account_id", 1840}}), credentials(),
       std::nullopt,
       IntegrationError::config(
           "PayrollBookingConfig: netto_te_betalen_account_id: invalid type: integer `1840`, "
           "expected a string")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An event left by an earlier row would make the next March count as skipped and would upset
    // the checks for zero events.
    exec("DELETE FROM integration_events");
    if (c.reply) fake_.script("GET", totals, {}, *c.reply);
    // Starting from 2025-02 makes 2025-03 the period asked for, which is the path the reply was
    // scripted on.
    auto got = connector_->sync(context(id, c.config, c.credentials, "2025-02"));
    if (c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, c.want->kind);
      // Only the start of the detail is compared, so a provider error may carry more text after
      // it; the kind must match exactly.
      EXPECT_TRUE(got.error().detail.starts_with(c.want->detail)) << got.error().detail;
      EXPECT_EQ(events_of(id), 0);
      continue;
    }
    ASSERT_TRUE(got) << got.error().display();
    if (c.note) {
      // Without totals the position stays at 2025-02, where a stored run moves it to 2025-03.
      // March is therefore not passed over.
      EXPECT_EQ(*got, (SyncOutcome{0, 0, "2025-02", c.note}));
      EXPECT_EQ(events_of(id), 0);
      continue;
    }
    EXPECT_EQ(got->events_processed, 1u);
    // The draft is read back from the stored JSON, so the check covers what was written and not
    // only what sync returned.
    auto draft = parse_suggested_booking(text(
        "SELECT suggested_lines_json FROM integration_events WHERE integration_id = ?1", {id}));
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->lines.size(), c.lines);
  }
}

TEST_F(EmployesTest, TheTestRequest) {
  const std::string id = create("employes", config(), credentials());
  EXPECT_TRUE(connector_->test_connection(context(id, config(), credentials())));
  // Here want is not optional: the one success is checked before the table, and each row must
  // fail.
  struct Case {
    std::string name;
    Json config;
    Json credentials;
    std::optional<FakeReply> reply;
    IntegrationError want;
  };
  // The wrong key row scripts nothing and relies on the company served in SetUp to refuse the key.
  const std::vector<Case> cases = {
      {"wrong key", config(), Json{{"api_key", "other"}}, std::nullopt,
       IntegrationError::invalid_credentials("Employes API-key afgewezen (401)")},
      {"404", config(), credentials(), FakeReply::text(404, "x"),
       IntegrationError::provider("Employes /companies returned 404 Not Found")},
      {"no company, before any request", config({{"company_id", nullptr}}), credentials(),
       std::nullopt, IntegrationError::config("company_id missing")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply) fake_.script("GET", "/companies/c-42", {}, *c.reply);
    // Taken anew for each row, because the success above and earlier rows have already added
    // requests.
    const auto before = fake_.request_count();
    auto got = connector_->test_connection(context(id, c.config, c.credentials));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
    // A settings error must be found before anything is sent, so the total over all paths may not
    // move.
    if (c.want.kind == K::Config) {
      EXPECT_EQ(fake_.request_count(), before);
    }
  }
}

// The capture is declared before the run so that it sees the lines the failure writes.
TEST_F(EmployesTest, AFailedRunLogsNeitherKeyNorAddress) {
  testing::LogCapture log;
  const std::string id = create(
      "employes", config({{"mock_base_url", FakeProvider::closed_port_url()}}), credentials());
  auto run = run_integration_sync(ctx_, id, testing::kCompany, kManualTrigger);
  ASSERT_FALSE(run);
  EXPECT_EQ(sync_failure_key(run.error()), "error.integrations.network");
  // Shows that the failure was logged at all; with an empty log the two checks below would pass
  // without proving anything.
  EXPECT_FALSE(log.lines("failed").empty());
  EXPECT_FALSE(log.contains(kEmployesKey));
  EXPECT_FALSE(log.contains("/payruns/"));
}

// Needs no fixture, as the descriptor is read from a default-constructed provider without any
// request.
TEST(EmployesDescriptor, FieldsWithoutAccountHelp) {
  const EmployesProvider employes;
  EXPECT_EQ(employes.id(), "employes");
  EXPECT_EQ(employes.api_version(), "v4");
  EXPECT_EQ(employes.credential_fields().at(0).help_key, "integrations.help.employes_api_key");
  const auto fields = employes.config_fields();
  // Must be an ASSERT, since the indexing below would run past the end of a shorter list.
  ASSERT_EQ(fields.size(), 10u);
  EXPECT_EQ(fields[0].id, "company_id");
  EXPECT_EQ(fields[0].label_key, "integrations.employes.field.company_id");
  EXPECT_EQ(fields[0].help_key, "integrations.employes.help.company_id");
  // Index 0 is company_id, the one field with a help text; the other nine must have none.
  for (std::size_t i = 1; i < fields.size(); ++i) EXPECT_FALSE(fields[i].help_key) << fields[i].id;
  EXPECT_NE(build_provider_registry().get_provider("employes"), nullptr);
}

}  // namespace
}  // namespace tallvane::integrations
