// The sync run of one integration and the background pass over them, against
// a connector that pages a feed served on 127.0.0.1: what a run records
// (status columns, cursor, run row, audit row, all or nothing), which drafts
// it books per mode and confidence, the lease that keeps runs of one
// integration apart, the pruning of old runs and the due rule of the pass.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"
#include "integrations/loop_pass.hpp"
#include "integrations/registry.hpp"
#include "integrations/store.hpp"
#include "integrations/sync_run.hpp"
#include "support/fake_provider.hpp"
#include "support/fake_feed_connector.hpp"
#include "support/ledger_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/test_services.hpp"
#include "support/write_lock_race.hpp"

namespace tallvane::integrations {
namespace {

using core::json::Json;
using testing::FakeFeed;
using testing::FakeFeedConnector;
using testing::FeedEvent;

constexpr std::string_view kFeedToken = "feedtoken-9f3b77c1d2";

std::vector<FeedEvent> three_payments() {
  return {{"ev-1", "2024-04-02", "121.00", "Bouwcentrum Noord BV", "high"},
          {"ev-2", "2024-04-09", "60.50", "Bakkerij De Korenschoof BV", "high"},
          {"ev-3", "2024-05-14", "18.15", "Jansen BV", "high"}};
}

class SyncRunTest : public testing::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    if (HasFatalFailure()) return;
    tallvane::testing::allow_test_services(db());
    auto registry = std::make_shared<ProviderRegistry>();
    registry->register_provider(connector_);
    ctx_.pool = pool();
    ctx_.master_key.fill(0x5a);
    ctx_.registry = registry;
    options_.clock = &clock_;
  }

  std::string add_integration(const Json& config, std::optional<std::string> journal = "BANK",
                              std::string token = std::string(kFeedToken),
                              std::string company = "default", std::string name = "feed") {
    NewIntegration n;
    n.company_id = std::move(company);
    n.provider = std::string(FakeFeedConnector::kId);
    n.name = std::move(name);
    n.config = config;
    n.config["mock_base_url"] = feed_.base_url();
    n.credentials = Json{{"token", std::move(token)}};
    n.sync_journal_id = std::move(journal);
    auto id = create_integration(ctx_, n);
    EXPECT_TRUE(id) << (id ? "" : id.error().display());
    return id ? *id : "";
  }

  std::string column(std::string_view name, const std::string& id) {
    return text(fmt::format("SELECT {} FROM integrations WHERE id = ?1", name),
                {storage::Value(id)});
  }
  std::int64_t runs(const std::string& id) {
    return count("SELECT COUNT(*) FROM integration_runs WHERE integration_id = ?1",
                 {storage::Value(id)});
  }
  std::int64_t audits(const std::string& id) {
    return count(
        "SELECT COUNT(*) FROM audit_log WHERE action = 'integration.sync' AND entity_id = ?1",
        {storage::Value(id)});
  }

  FakeFeed feed_{std::string(kFeedToken), three_payments()};
  std::shared_ptr<FakeFeedConnector> connector_ = std::make_shared<FakeFeedConnector>();
  IntegrationContext ctx_;
  core::ManualClock clock_{*core::Timestamp::parse_rfc3339("2024-06-01T10:00:00Z")};
  SyncRunOptions options_;
};

// What one run that reached the connector leaves behind, by trigger and outcome.
TEST_F(SyncRunTest, RecordsStatusCursorRunAndAuditRowByOutcomeAndTrigger) {
  struct Case {
    std::string trigger;
    bool good_token;
    std::optional<std::string> cursor_before;
    std::string status;
    std::int64_t events;
    std::string cursor_after;  // "<null>" when none
    std::string error;         // "<null>" when none
    std::string audit;         // "" when no row
  };
  const std::vector<Case> cases = {
      {"scheduled", true, std::nullopt, "ok", 3, "ev-3", "<null>", "outcome=ok, events=3"},
      // Nothing new after the cursor: no changes, the cursor is handed back.
      {"scheduled", true, "ev-3", "no_changes", 0, "ev-3", "<null>",
       "outcome=no_changes, events=0"},
      {"scheduled", false, "ev-1", "error", 0, "ev-1", "error.integrations.invalid_credentials",
       "outcome=error, events=0, error=error.integrations.invalid_credentials"},
      {"manual", true, std::nullopt, "ok", 3, "ev-3", "<null>", ""},
      {"Scheduled", true, std::nullopt, "ok", 3, "ev-3", "<null>", ""},
      {"scheduled ", false, std::nullopt, "error", 0, "<null>",
       "error.integrations.invalid_credentials", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trigger + " " + c.status);
    const std::string id =
        add_integration(Json::object(), "BANK", c.good_token ? std::string(kFeedToken) : "wrong",
                        "default", "feed " + std::to_string(++n));
    if (c.cursor_before) {
      exec("UPDATE integrations SET last_cursor = ?1 WHERE id = ?2",
           {storage::Value(*c.cursor_before), storage::Value(id)});
    }
    auto result = run_integration_sync(ctx_, id, "default", c.trigger, options_);
    ASSERT_EQ(result.has_value(), c.good_token);
    if (result) {
      EXPECT_EQ(result->events_processed, static_cast<std::uint64_t>(c.events));
    } else {
      EXPECT_EQ(sync_failure_key(result.error()), c.error);
    }
    EXPECT_EQ(column("last_sync_status", id), c.status);
    EXPECT_EQ(column("last_sync_error", id), c.error);
    EXPECT_EQ(column("last_cursor", id), c.cursor_after);
    EXPECT_EQ(column("last_sync_at", id), "2024-06-01T10:00:00+00:00");
    EXPECT_EQ(text("SELECT status || '|' || events_processed || '|' || COALESCE(error, '-') || "
                   "'|' || trigger || '|' || started_at || '|' || finished_at "
                   "FROM integration_runs WHERE integration_id = ?1",
                   {storage::Value(id)}),
              fmt::format("{}|{}|{}|{}|2024-06-01T10:00:00+00:00|2024-06-01T10:00:00+00:00",
                          c.status, c.events, c.error == "<null>" ? "-" : c.error, c.trigger));
    EXPECT_EQ(audits(id), c.audit.empty() ? 0 : 1);
    if (!c.audit.empty()) {
      EXPECT_EQ(text("SELECT company_id || '|' || entity_type || '|' || details FROM audit_log "
                     "WHERE action = 'integration.sync' AND entity_id = ?1",
                     {storage::Value(id)}),
                "default|integration|" + c.audit);
    }
    EXPECT_EQ(column("sync_lease_owner", id), "<null>");  // given back
  }
}

// A run that stops before its connector writes nothing and calls nothing.
TEST_F(SyncRunTest, StopsBeforeTheConnectorWithoutWritingAnything) {
  add_company("other", "Ander BV");
  const std::string foreign =
      add_integration(Json::object(), std::nullopt, std::string(kFeedToken), "other", "feed");
  const std::string off =
      add_integration(Json::object(), "BANK", std::string(kFeedToken), "default", "off");
  exec("UPDATE integrations SET enabled = 0 WHERE id = ?1", {storage::Value(off)});
  const std::string unknown =
      add_integration(Json::object(), "BANK", std::string(kFeedToken), "default", "unknown");
  exec("UPDATE integrations SET provider = 'FakeFeed' WHERE id = ?1", {storage::Value(unknown)});
  const std::string broken =
      add_integration(Json::object(), "BANK", std::string(kFeedToken), "default", "broken");
  exec("UPDATE integrations SET credentials_encrypted = x'00112233' WHERE id = ?1",
       {storage::Value(broken)});
  struct Case {
    std::string id;
    IntegrationError error;
  };
  const std::vector<Case> cases = {
      {foreign, IntegrationError::not_found(foreign)},
      {"no-such-id", IntegrationError::not_found("no-such-id")},
      {off, IntegrationError::coded(IntegrationError::Kind::Config, kIntegrationDisabledKey,
                                    "integration disabled")},
      {unknown, IntegrationError::unknown_provider("FakeFeed")},
      {broken, IntegrationError{IntegrationError::Kind::Crypto, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto result = run_integration_sync(ctx_, c.id, "default", "scheduled", options_);
    ASSERT_FALSE(result);
    const auto* error = std::get_if<IntegrationError>(&result.error());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, c.error.kind);
    EXPECT_EQ(error->key(), c.error.key());
    if (!c.error.detail.empty()) {
      EXPECT_EQ(error->detail, c.error.detail);
    }
  }
  EXPECT_EQ(connector_->syncs(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_runs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'integration.sync'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM integrations WHERE last_sync_at IS NOT NULL OR "
                  "sync_lease_owner IS NOT NULL"),
            0);
}

// An integration switched off or deleted between the run's loading of it and
// its taking of the lease is answered as such, not as a run in progress.
TEST_F(SyncRunTest, SwitchedOffOrDeletedWhileTheRunStartsIsSaidSo) {
  struct Case {
    std::string label;
    std::string change;  // run by another connection while the run waits
    std::string key;
  };
  const Case cases[] = {
      {"switched off", "UPDATE integrations SET enabled = 0 WHERE id = ?1",
       "error.integrations.disabled"},
      {"deleted", "DELETE FROM integrations WHERE id = ?1", "error.integrations.not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string id = add_integration(Json::object(), "BANK", std::string(kFeedToken),
                                           "default", "feed " + c.label);
    auto holder = pool()->acquire();
    ASSERT_TRUE(holder);
    auto tx = storage::Tx::begin(**holder, storage::Tx::Mode::Immediate);
    ASSERT_TRUE(tx);
    auto waiter = pool()->acquire();
    ASSERT_TRUE(waiter);
    std::optional<SyncRunResult> result;
    tallvane::testing::run_behind_write_lock(
        **waiter,
        [&](storage::Connection&) {
          result = run_integration_sync(ctx_, id, "default", "manual", options_);
        },
        [&] {
          ASSERT_TRUE((*holder)->execute(c.change, {storage::Value(id)}));
          ASSERT_TRUE(tx->commit());
        },
        c.label);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_EQ(sync_failure_key(result->error()), c.key);
  }
  EXPECT_EQ(connector_->syncs(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_runs"), 0);
}

// Which drafts a run books: the mode of the integration's configuration
// against each draft's confidence; nothing without a journal.
TEST_F(SyncRunTest, BooksThePendingDraftsTheModeAllowsOnce) {
  feed_.add({"ev-4", "2024-05-20", "10.00", "Medium", "medium"});
  feed_.add({"ev-5", "2024-05-21", "20.00", "Low", "low"});
  feed_.add({"ev-6", "2024-05-22", "30.00", "None", "none"});
  feed_.add({"ev-7", "2024-05-23", "40.00", "Capitals", "HIGH"});
  feed_.add(
      {"ev-8", "2024-05-24", "50.00", "Open issue", "high", "integrations.issue.no_relation"});
  struct Case {
    Json mode;  // the configuration's auto_confirm_mode, or null for none
    std::optional<std::string> journal;
    std::string booked;  // external ids, in order
  };
  const std::vector<Case> cases = {
      {nullptr, "BANK", ""},
      {"never", "BANK", ""},
      {"green_only", "BANK", "ev-1,ev-2,ev-3"},
      {"always", "BANK", "ev-1,ev-2,ev-3,ev-4,ev-5"},
      {"Always", "BANK", ""},
      {"always", std::nullopt, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode.dump() + " " + c.journal.value_or("-"));
    Json config = Json::object();
    if (!c.mode.is_null()) config["auto_confirm_mode"] = c.mode;
    const std::string id = add_integration(config, c.journal, std::string(kFeedToken), "default",
                                           "m" + std::to_string(++n));
    testing::LogCapture log("warn");
    ASSERT_TRUE(run_integration_sync(ctx_, id, "default", "scheduled", options_));
    EXPECT_EQ(text("SELECT COALESCE(group_concat(external_id, ','), '') FROM (SELECT external_id "
                   "FROM integration_events WHERE integration_id = ?1 AND match_status = "
                   "'auto_booked' AND transaction_id IS NOT NULL ORDER BY external_id)",
                   {storage::Value(id)}),
              c.booked);
    // The draft with an open issue is refused and logged; the others still book.
    EXPECT_EQ(log.contains("auto-confirm: draft"), c.booked.find("ev-3") != std::string::npos);
    // A second run books nothing more.
    const std::int64_t bookings = count("SELECT COUNT(*) FROM transactions");
    ASSERT_TRUE(run_integration_sync(ctx_, id, "default", "scheduled", options_));
    EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), bookings);
  }
}

// A run while another holds the lease does nothing and says so; the lease is
// renewed while the connector works, and a crashed run's lease expires.
TEST_F(SyncRunTest, OneRunPerIntegrationWhileTheLeaseIsHeld) {
  options_.lease.duration = std::chrono::seconds(60);
  options_.lease.renew_every = std::chrono::milliseconds(20);
  const std::string id = add_integration(Json::object());

  feed_.hold();
  auto first = std::async(std::launch::async, [&] {
    return run_integration_sync(ctx_, id, "default", "manual", options_);
  });
  ASSERT_TRUE(feed_.wait_for_held());
  // Beyond the first lease's end: only its renewal keeps the second run out.
  clock_.advance(std::chrono::minutes(5));
  for (int i = 0; i < 500 && column("sync_lease_until", id) < "2024-06-01T10:05:30"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto second = run_integration_sync(ctx_, id, "default", "manual", options_);
  ASSERT_FALSE(second);
  EXPECT_TRUE(std::holds_alternative<SyncInProgress>(second.error()));
  EXPECT_EQ(sync_failure_key(second.error()), "error.integrations.sync_in_progress");
  feed_.release();
  ASSERT_TRUE(first.get());
  EXPECT_EQ(connector_->syncs(), 1);
  EXPECT_EQ(runs(id), 1);
  EXPECT_EQ(column("sync_lease_owner", id), "<null>");

  // A lease left by a process that died: held until its end, then taken.
  exec("UPDATE integrations SET sync_lease_owner = 'dead', sync_lease_until = ?1 WHERE id = ?2",
       {storage::Value(std::string("2024-06-01T10:06:00+00:00")), storage::Value(id)});
  EXPECT_FALSE(run_integration_sync(ctx_, id, "default", "manual", options_));
  clock_.advance(std::chrono::minutes(1));
  EXPECT_TRUE(run_integration_sync(ctx_, id, "default", "manual", options_));
  EXPECT_EQ(runs(id), 2);

  // A background run found it due before another synced it: not repeated.
  auto stale =
      run_scheduled_integration_sync(ctx_, id, "default", "scheduled", std::nullopt, options_);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(std::holds_alternative<SyncInProgress>(stale.error()));
  EXPECT_EQ(runs(id), 2);
}

// Status, run row and audit row commit together or not at all; the failure is logged.
TEST_F(SyncRunTest, RecordsTheRunInOneTransaction) {
  const std::string id = add_integration(Json::object());
  exec(
      "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log WHEN NEW.action = "
      "'integration.sync' BEGIN SELECT RAISE(ABORT, 'audit refused'); END");
  testing::LogCapture log("warn");
  auto result = run_integration_sync(ctx_, id, "default", "scheduled", options_);
  ASSERT_TRUE(result);  // the connector's outcome, whatever the recording met
  EXPECT_EQ(result->events_processed, 3u);
  EXPECT_EQ(runs(id), 0);
  EXPECT_EQ(column("last_sync_at", id), "<null>");
  EXPECT_EQ(column("last_cursor", id), "<null>");
  EXPECT_EQ(log.lines("the run could not be recorded").size(), 1u) << log.text();
}

// Runs beyond the newest thousand of an integration are pruned; other
// integrations keep theirs.
TEST_F(SyncRunTest, KeepsTheNewestThousandRunsPerIntegration) {
  const std::string id = add_integration(Json::object());
  const std::string other =
      add_integration(Json::object(), "BANK", std::string(kFeedToken), "default", "other");
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
      "INSERT INTO integration_runs (id, integration_id, company_id, started_at, status) "
      "SELECT 'old-' || i, ?1, 'default', printf('2024-05-01T%02d:%02d:00+00:00', i / 60, i % 60), "
      "'ok' FROM n",
      {storage::Value(id)});
  exec(
      "INSERT INTO integration_runs (id, integration_id, company_id, started_at, status) "
      "VALUES ('o1', ?1, 'default', '2020-01-01T00:00:00+00:00', 'ok')",
      {storage::Value(other)});
  ASSERT_TRUE(run_integration_sync(ctx_, id, "default", "manual", options_));
  EXPECT_EQ(runs(id), 1000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_runs WHERE id = 'old-1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_runs WHERE id = 'old-2'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_runs WHERE integration_id = ?1 AND "
                  "started_at = '2024-06-01T10:00:00+00:00'",
                  {storage::Value(id)}),
            1);
  EXPECT_EQ(runs(other), 1);
}

TEST(IntegrationDue, FollowsTheLastSyncAndTheInterval) {
  const core::Timestamp now = *core::Timestamp::parse_rfc3339("2024-06-01T10:00:00+00:00");
  struct Case {
    std::optional<std::string> last;
    std::int64_t interval;
    bool due;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 15, true},
      {"2024-06-01 09:00:00", 15, true},  // no offset: never parses
      {"garbage", 1000000, true},
      {"2024-06-01T09:45:00+00:00", 15, true},
      {"2024-06-01T09:45:01+00:00", 15, false},
      {"2024-06-01T09:59:01Z", 1, false},  // 59 seconds are 0 whole minutes
      {"2024-06-01T11:45:00+02:00", 15, true},
      {"2024-06-01T10:05:00+00:00", 0, false},  // in the future: negative minutes
      {"2024-06-01T10:00:30+00:00", 0, true},   // -30 seconds are 0 whole minutes
      {"2024-06-01T09:59:59+00:00", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last.value_or("<null>"));
    Integration integration;
    integration.last_sync_at = c.last;
    integration.sync_interval_minutes = c.interval;
    EXPECT_EQ(integration_is_due(integration, now), c.due);
  }
}

// A due integration runs once per pass; the next pass finds none due; a row
// that cannot be read is passed over and the others still run.
TEST_F(SyncRunTest, PassSyncsEachDueIntegrationOnce) {
  const std::string id = add_integration(Json{{"auto_confirm_mode", "always"}});
  const std::string unreadable =
      add_integration(Json::object(), "BANK", std::string(kFeedToken), "default", "unreadable");
  exec("UPDATE integrations SET config_json = '{' WHERE id = ?1", {storage::Value(unreadable)});

  testing::LogCapture log("info");
  const IntegrationsPassCounts first = run_integrations_pass(ctx_, options_);
  EXPECT_EQ(first, (IntegrationsPassCounts{.unreadable = 1, .due = 1, .synced = 1}));
  EXPECT_EQ(connector_->syncs(), 1);
  EXPECT_EQ(log.lines("integrations_loop: 1 integratie(s) due voor sync").size(), 1u);
  EXPECT_EQ(audits(id), 1);

  EXPECT_EQ(run_integrations_pass(ctx_, options_), (IntegrationsPassCounts{.unreadable = 1}));
  EXPECT_EQ(connector_->syncs(), 1);

  clock_.advance(std::chrono::minutes(15));
  EXPECT_EQ(run_integrations_pass(ctx_, options_).synced, 1);
  EXPECT_EQ(connector_->syncs(), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE journal_id = 'BANK' AND "
                  "description IN ('Bouwcentrum Noord BV', 'Bakkerij De Korenschoof BV', "
                  "'Jansen BV')"),
            3);

  // Without a connector in the registry a pass does nothing.
  IntegrationContext empty = ctx_;
  empty.registry = std::make_shared<ProviderRegistry>();
  clock_.advance(std::chrono::minutes(15));
  EXPECT_EQ(run_integrations_pass(empty, options_), IntegrationsPassCounts{});
  EXPECT_EQ(connector_->syncs(), 2);
}

// The credential is only ever stored sealed, whatever the run writes; a
// plain-http base that is not loopback is refused before anything is sent.
TEST_F(SyncRunTest, KeepsTheCredentialSealedAndRefusesAPlainRemoteBase) {
  const std::string id = add_integration(Json::object());
  ASSERT_TRUE(run_integration_sync(ctx_, id, "default", "scheduled", options_));
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  for (const auto& file : {db_path(), std::filesystem::path(db_path().string() + "-wal")}) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(kFeedToken), std::string::npos) << file;
  }

  const std::string remote =
      add_integration(Json::object(), "BANK", std::string(kFeedToken), "default", "remote");
  exec("UPDATE integrations SET config_json = ?1 WHERE id = ?2",
       {storage::Value(
            Json{{"mock_base_url", "http://192.0.2.10:" + std::to_string(feed_.port())}}.dump()),
        storage::Value(remote)});
  const std::int64_t requests = feed_.requests();
  auto result = run_integration_sync(ctx_, remote, "default", "scheduled", options_);
  ASSERT_FALSE(result);
  EXPECT_EQ(sync_failure_key(result.error()), "error.integrations.address_refused");
  EXPECT_EQ(column("last_sync_error", remote), "error.integrations.address_refused");
  EXPECT_EQ(feed_.requests(), requests);
}

}  // namespace
}  // namespace tallvane::integrations
