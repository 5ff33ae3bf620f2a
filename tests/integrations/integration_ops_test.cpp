// The set-up screens' operations on stored integrations against a real
// database: create and update with their checks (interval, addresses, a new
// host only with new credentials), the connection test through a fake
// connector, the delete of everything unbooked, the run history.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "integrations/base_url.hpp"
#include "integrations/integration_ops.hpp"
#include "storage/seed_settings.hpp"
#include "support/fake_integration_connector.hpp"
#include "support/ledger_fixture.hpp"
#include "support/write_lock_race.hpp"
#include "support/test_services.hpp"

namespace tallvane::integrations {
namespace {

using core::json::Json;
using K = IntegrationError::Kind;

// Runs the integration operations against the database that the ledger fixture opens, with fake
// connectors in the place of the providers. The tests store rows through the create operation and
// reach states it would refuse by plain SQL. They then check both the returned value or error kind
// and what the tables hold afterwards. The context ties the operations together: its pool, its key
// and its registry must be set before the first call, and credentials written under the key are
// read back under the same one. The fakes record what reaches them, which shows whether a refusal
// came before or after the connector.
class IntegrationOpsTest : public tallvane::testing::LedgerDbTest {
 protected:
  void SetUp() override {
    LedgerDbTest::SetUp();
    // A fatal assertion in the base set-up leaves only that function, so without this return the
    // lines below would go on with a database that may not be open.
    if (HasFatalFailure()) return;
    // The requests built by mollie_request carry a mock_base_url, which create refuses while this
    // switch is off. Without this line nearly every test here would fail at its first create.
    tallvane::testing::allow_test_services(db());
    // The second company is there for the tests that use an id of "default" under a foreign
    // company and expect NotFound.
    add_company("other", "Andere BV");
    ctx_.pool = pool();
    // Fills the key with a fixed pattern, 3, 8, 13 and so on, wrapping at 256. It has to be
    // complete before the first create, because the stored credentials depend on it.
    for (std::size_t i = 0; i < ctx_.master_key.size(); ++i) {
      ctx_.master_key[i] = static_cast<std::uint8_t>(3 + i * 5);
    }
    // The registry shares ownership of the fakes with the fixture, so a test can read in
    // mollie_->seen() what an operation handed to the connector.
    ctx_.registry = tallvane::testing::fake_integration_registry({mollie_, stripe_});
  }

  // Builds a request that create accepts as it stands, so a test changes just the field it is
  // about. The fake takes the api_key "good"; "wrong" in its place gives InvalidCredentials at the
  // connection test, not at create.
  IntegrationCreate mollie_request(std::string name = "Webshop") {
    IntegrationCreate r;
    r.company_id = "default";
    r.provider = "mollie";
    r.name = std::move(name);
    r.credentials = Json{{"api_key", "good"}};
    r.config = Json{{"mock_base_url", "http://127.0.0.1:9"}};
    return r;
  }

  // Stores the request and gives back the new id. A failure is recorded without ending the test,
  // since a fatal assertion cannot be used in a function that returns a value; the caller then
  // goes on with an empty id.
  std::string created(const IntegrationCreate& r) {
    auto made = create_company_integration(ctx_, r);
    EXPECT_TRUE(made) << (made ? "" : made.error().display());
    return made ? made->id : "";
  }

  // Packs the columns a change could touch into one text, so that "nothing was written" is a
  // single comparison. It includes updated_at, so a refused change that merely moved the time
  // stamp is noticed too. In SQLite a NULL operand makes the whole || chain NULL, hence the
  // coalesce around the journal; hex turns the encrypted bytes into comparable text.
  std::string integration_row(const std::string& id) {
    return text(
        "SELECT name || '|' || enabled || '|' || sandbox || '|' || config_json || '|' || "
        "coalesce(sync_journal_id, '-') || '|' || sync_interval_minutes || '|' || updated_at || "
        "'|' || hex(credentials_encrypted) FROM integrations WHERE id = ?1",
        {id});
  }

  IntegrationContext ctx_;
  std::shared_ptr<tallvane::testing::FakeIntegrationConnector> mollie_ =
      std::make_shared<tallvane::testing::FakeIntegrationConnector>("mollie");
  std::shared_ptr<tallvane::testing::FakeIntegrationConnector> stripe_ =
      std::make_shared<tallvane::testing::FakeIntegrationConnector>("stripe");
};

// Sends one request per table row and expects either a stored integration with the given values or
// the named error kind with no new row.
TEST_F(IntegrationOpsTest, CreateChecksKindStatusIntervalAndAddresses) {
  struct Case {
    std::string label;
    std::string provider;
    std::int64_t interval;
    Json config;
    // Empty means that create must succeed.
    std::optional<K> refusal;
  };
  const Case cases[] = {
      {"connector of the catalogue", "mollie", 15, Json::object(), std::nullopt},
      {"interval 5", "mollie", 5, Json::object(), std::nullopt},
      {"interval 4", "mollie", 4, Json::object(), K::Config},
      {"negative interval", "mollie", -1, Json::object(), K::Config},
      {"other case", "Mollie", 15, Json::object(), K::UnknownProvider},
      {"coming soon", "twinfield", 15, Json::object(), K::Config},
      {"no connector", "pipedrive", 15, Json::object(), K::UnknownProvider},
      {"test service on loopback", "mollie", 15, Json{{"mock_base_url", "http://127.0.0.1:9"}},
       std::nullopt},
      {"internal test service", "mollie", 15, Json{{"mock_base_url", "http://10.0.0.7/"}},
       K::Config},
      {"metadata address", "mollie", 15, Json{{"mock_base_url", "http://169.254.169.254"}},
       K::Config},
      {"shop host", "mollie", 15, Json{{"shop_domain", "winkel.example.nl"}}, std::nullopt},
      {"shop host with a path", "mollie", 15, Json{{"shop_domain", "winkel.example.nl/x"}},
       K::Config},
      {"shop host on loopback", "mollie", 15, Json{{"shop_domain", "127.0.0.1"}}, K::Config},
      {"shop address internal", "mollie", 15, Json{{"shop_url", "https://192.168.1.4"}}, K::Config},
      {"crm host with credentials", "mollie", 15, Json{{"company_domain", "user@crm.example.nl"}},
       K::Config},
      {"redirect internal", "mollie", 15, Json{{"redirect_uri", "http://172.16.0.1/cb"}},
       K::Config},
      {"address not a text", "mollie", 15, Json{{"shop_url", 7}}, K::Config},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    IntegrationCreate r = mollie_request("Koppeling " + std::to_string(n++));
    r.provider = c.provider;
    r.sync_interval_minutes = c.interval;
    r.config = c.config;
    // Counted anew for each case, because the accepted cases before it have added rows of their
    // own.
    const std::int64_t before = count("SELECT COUNT(*) FROM integrations");
    auto made = create_company_integration(ctx_, r);
    if (c.refusal) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().kind, *c.refusal) << made.error().display();
      EXPECT_EQ(count("SELECT COUNT(*) FROM integrations"), before);
      continue;
    }
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(made->provider, c.provider);
    EXPECT_TRUE(made->enabled);
    EXPECT_EQ(made->sync_interval_minutes, c.interval);
    EXPECT_EQ(made->config, c.config);
    // Equal stamps on a new row mean that both columns come from one reading of the time. The next
    // two checks fix the format: a date of ten characters, then 'T' at index 10, and the offset
    // written as +00:00 instead of Z.
    EXPECT_EQ(made->created_at, made->updated_at);
    EXPECT_TRUE(made->created_at.ends_with("+00:00")) << made->created_at;
    EXPECT_EQ(made->created_at[10], 'T') << made->created_at;
  }
}

// Sends a secret through both paths that write credentials, create and update, and then searches
// the raw bytes on disk for it.
TEST_F(IntegrationOpsTest, NoClearCredentialInTheDatabaseFile) {
  IntegrationCreate r = mollie_request();
  const std::string secret = "live_SECRET_4f9a2c7e";
  r.credentials = Json{{"api_key", secret}};
  const std::string id = created(r);
  IntegrationChanges change;
  // The second credential begins with the first, so one search for the shared part finds either of
  // them.
  change.credentials = Json{{"api_key", secret + "_nieuw"}};
  ASSERT_TRUE(update_company_integration(ctx_, id, "default", change, core::system_clock()));
  // Reading the new value back shows that it really was stored; otherwise its absence from the
  // file would prove nothing.
  auto opened = load_integration_credentials(ctx_, id);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->value("api_key", ""), secret + "_nieuw");
  // In write-ahead mode SQLite keeps recent commits in the -wal file until a checkpoint moves
  // them, so the main file alone might not yet hold the rows just written.
  for (const std::string suffix : {"", "-wal"}) {
    std::ifstream in(db_path().string() + suffix, std::ios::binary);
    // The stream iterators take each byte as it is, white space included. The extra parentheses
    // around the first argument keep the line from being parsed as a function declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(secret), std::string::npos) << "clear credential in tallvane.db" << suffix;
  }
}

// Runs a row of changes against one and the same integration. The refused cases come first and
// must leave the row as it was, so each later case starts from a known state.
TEST_F(IntegrationOpsTest, UpdateRefusesANewHostWithoutCredentialsAndShortIntervals) {
  const std::string id = created(mollie_request());
  struct Case {
    std::string label;
    std::optional<Json> config;
    std::optional<Json> credentials;
    std::optional<std::int64_t> interval;
    std::optional<K> refusal;
  };
  // Keeps the address and adds another key. It must pass without credentials, because what needs
  // them is a changed address, not a changed configuration.
  const Json same_host = Json{{"mock_base_url", "http://127.0.0.1:9"}, {"note", "x"}};
  const Case cases[] = {
      {"new test service, no credentials", Json{{"mock_base_url", "http://127.0.0.2:9"}},
       std::nullopt, std::nullopt, K::Config},
      {"test service dropped, no credentials", Json{{"note", "x"}}, std::nullopt, std::nullopt,
       K::Config},
      {"shop host added, no credentials",
       Json{{"mock_base_url", "http://127.0.0.1:9"}, {"shop_domain", "winkel.example.nl"}},
       std::nullopt, std::nullopt, K::Config},
      {"new internal service with credentials", Json{{"mock_base_url", "http://10.1.2.3"}},
       Json{{"api_key", "good"}}, std::nullopt, K::Config},
      {"interval 4", std::nullopt, std::nullopt, 4, K::Config},
      {"interval 0", std::nullopt, std::nullopt, 0, K::Config},
      {"same host, other keys", same_host, std::nullopt, std::nullopt, std::nullopt},
      {"interval 5", std::nullopt, std::nullopt, 5, std::nullopt},
      {"new test service with credentials", Json{{"mock_base_url", "http://127.0.0.2:9"}},
       Json{{"api_key", "good"}}, std::nullopt, std::nullopt},
  };
  core::ManualClock clock;
  clock.advance(std::chrono::hours(24 * 365 * 57));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    IntegrationChanges change;
    change.config = c.config;
    change.credentials = c.credentials;
    change.sync_interval_minutes = c.interval;
    const std::string before = integration_row(id);
    // Moves the time before each call, so an updated_at equal to the clock must have been written
    // by this call and not by the one before.
    clock.advance(std::chrono::seconds(1));
    auto updated = update_company_integration(ctx_, id, "default", change, clock);
    if (c.refusal) {
      ASSERT_FALSE(updated);
      EXPECT_EQ(updated.error().kind, *c.refusal) << updated.error().display();
      EXPECT_EQ(integration_row(id), before);
      continue;
    }
    ASSERT_TRUE(updated) << updated.error().display();
    EXPECT_EQ(updated->updated_at, clock.now_rfc3339());
    // The configuration is replaced as a whole, not merged: the "same host" case stores a note,
    // the last case sends mock_base_url alone, and the result must equal exactly that, without the
    // note.
    if (c.config) {
      EXPECT_EQ(updated->config, *c.config);
    }
    if (c.interval) {
      EXPECT_EQ(updated->sync_interval_minutes, *c.interval);
    }
  }
  // Several accepted changes sent no credentials; the stored ones must still open after them.
  EXPECT_EQ(load_integration_credentials(ctx_, id)->value("api_key", ""), "good");
}

TEST_F(IntegrationOpsTest, UpdateWritesOnlyTheSentFieldsAndStaysInItsCompany) {
  const std::string id = created(mollie_request());
  // Another request switches the integration off while this change of its
  // name waits for the write lock: the switch must stay.
  auto holder = pool()->acquire();
  ASSERT_TRUE(holder);
  // Immediate mode takes the write lock at the start of the transaction. A deferred one would take
  // it only at its first write, and the rename could then get in ahead.
  auto tx = storage::Tx::begin(**holder, storage::Tx::Mode::Immediate);
  ASSERT_TRUE(tx);
  auto waiter = pool()->acquire();
  ASSERT_TRUE(waiter);
  IntegrationChanges rename;
  rename.name = "Hernoemd";
  // Starts as an error, so that the test fails if the rename is never run.
  IntegrationResult<Integration> renamed = std::unexpected(IntegrationError::storage("not run"));
  tallvane::testing::run_behind_write_lock(
      **waiter,
      [&](storage::Connection&) {
        renamed = update_company_integration(ctx_, id, "default", rename, core::system_clock());
      },
      [&] {
        // Writes inside the open transaction; the commit after it releases the lock and lets the
        // rename go on.
        ASSERT_TRUE((*holder)->execute("UPDATE integrations SET enabled = 0 WHERE id = ?1", {id}));
        ASSERT_TRUE(tx->commit());
      },
      "integration rename");
  ASSERT_TRUE(renamed) << renamed.error().display();
  EXPECT_EQ(renamed->name, "Hernoemd");
  // A rename that read the row before its wait and then wrote every column back would have set
  // enabled to 1 again. Both the returned value and the stored row must show the switch as off.
  EXPECT_FALSE(renamed->enabled);
  EXPECT_EQ(text("SELECT name || '|' || enabled FROM integrations WHERE id = ?1", {id}),
            "Hernoemd|0");

  // Under another company the id counts as not found, and the row, time stamp included, stays the
  // same.
  const std::string before = integration_row(id);
  auto foreign = update_company_integration(ctx_, id, "other", rename, core::system_clock());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind, K::NotFound);
  EXPECT_EQ(integration_row(id), before);
}

// Calls the connection test on five stored rows and uses the fake's record to tell refusals made
// before the connector from the one the connector makes itself.
TEST_F(IntegrationOpsTest, ConnectionTestUsesTheStoredSettingsAfterTheAddressCheck) {
  const std::string good = created(mollie_request("Goed"));
  IntegrationCreate bad_request = mollie_request("Fout");
  bad_request.credentials = Json{{"api_key", "wrong"}};
  const std::string bad = created(bad_request);
  const std::string foreign_made = [&] {
    IntegrationCreate r = mollie_request("Ander");
    r.company_id = "other";
    return created(r);
  }();
  // A row saved before addresses were checked, and one of a provider whose
  // connector is gone.
  const std::string unsafe = created(mollie_request("Onveilig"));
  // Written by SQL because create refuses an internal address with Config.
  exec(
      "UPDATE integrations SET config_json = '{\"mock_base_url\":\"http://10.0.0.1\"}' "
      "WHERE id = ?1",
      {unsafe});
  const std::string orphan = created(mollie_request("Wees"));
  exec("UPDATE integrations SET provider = 'gone' WHERE id = ?1", {orphan});
  // The connection test must also work on an integration that is switched off, so the one good row
  // is disabled before the cases run.
  exec("UPDATE integrations SET enabled = 0 WHERE id = ?1", {good});

  struct Case {
    std::string label;
    std::string id;
    std::string company;
    std::optional<K> refusal;
  };
  const Case cases[] = {
      {"valid credentials, switched off", good, "default", std::nullopt},
      {"refused credentials", bad, "default", K::InvalidCredentials},
      {"another company's integration", foreign_made, "default", K::NotFound},
      {"internal address stored", unsafe, "default", K::Config},
      {"no connector", orphan, "default", K::UnknownProvider},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::size_t calls = mollie_->seen().size();
    auto tested = test_company_integration(ctx_, c.id, c.company);
    if (!c.refusal) {
      ASSERT_TRUE(tested) << tested.error().display();
    } else {
      ASSERT_FALSE(tested);
      EXPECT_EQ(tested.error().kind, *c.refusal) << tested.error().display();
    }
    // Only the connector can judge credentials, so InvalidCredentials implies one call, as success
    // does. The other refusals must add none, which means that no credentials were handed over.
    const bool reaches_connector = !c.refusal || *c.refusal == K::InvalidCredentials;
    EXPECT_EQ(mollie_->seen().size(), calls + (reaches_connector ? 1 : 0));
  }
  const auto seen = mollie_->seen();
  ASSERT_FALSE(seen.empty());
  // The good row is the first case, so the first recorded call is its own. It shows that the
  // connector gets the opened credentials and the stored configuration.
  EXPECT_EQ(seen.front().integration_id, good);
  EXPECT_EQ(seen.front().credentials, (Json{{"api_key", "good"}}));
  EXPECT_EQ(seen.front().config, (Json{{"mock_base_url", "http://127.0.0.1:9"}}));
  // A connection test is not a sync: whether it passes or fails, it leaves no sync status behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM integrations WHERE last_sync_status IS NOT NULL"), 0);
}

// The addresses compared and checked are the ones each connector reads: the
// payroll and shop records take a configuration array by position, the CRM
// record takes one of a single value, the others read object members alone.
TEST_F(IntegrationOpsTest, AddressesAreReadAsEachConnectorReadsThem) {
  using A = std::vector<ConnectorAddress>;
  const std::string x = "http://127.0.0.1:7";
  struct Case {
    std::string provider;
    Json config;
    A expected;
  };
  // Expected entries are compared in order, mock_base_url first and then the provider's own
  // address. An entry without a value stands for an address that is absent or not a text. In the
  // loket array ["adm-1", x] the address is the second element; the same array for mollie yields
  // nothing, as that connector reads members by name.
  const Case cases[] = {
      {"loket", Json::array({"adm-1", x}), A{{"mock_base_url", x}}},
      {"loket", Json{{"salary_administration_id", "adm-1"}, {"mock_base_url", x}},
       A{{"mock_base_url", x}}},
      {"loket", Json{{"mock_base_url", 5}}, A{{"mock_base_url", std::nullopt}}},
      {"nmbrs", Json::array({"c-1", x}), A{{"mock_base_url", x}}},
      {"employes", Json::array({"c-1", x}), A{{"mock_base_url", x}}},
      {"shopify", Json::array({"winkel.myshopify.com", nullptr}),
       A{{"mock_base_url", std::nullopt}, {"shop_domain", "winkel.myshopify.com"}}},
      {"woocommerce", Json::array({"https://winkel.example.nl", x}),
       A{{"mock_base_url", x}, {"shop_url", "https://winkel.example.nl"}}},
      {"pipedrive", Json::array({"crm-x"}),
       A{{"mock_base_url", std::nullopt}, {"company_domain", "crm-x"}}},
      {"tink", Json{{"redirect_uri", "https://boeken.example.nl/cb"}},
       A{{"mock_base_url", std::nullopt}, {"redirect_uri", "https://boeken.example.nl/cb"}}},
      {"mollie", Json{{"mock_base_url", x}}, A{{"mock_base_url", x}}},
      {"mollie", Json::array({"adm-1", x}), A{{"mock_base_url", std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.config.dump());
    EXPECT_EQ(connector_addresses(c.provider, c.config), c.expected);
  }
}

// A row that holds a configuration array from before is judged by what its
// connector reads from it: at a change and at every use.
TEST_F(IntegrationOpsTest, AStoredArrayIsJudgedAsItsConnectorReadsIt) {
  auto loket = std::make_shared<tallvane::testing::FakeIntegrationConnector>("loket");
  // Replaces the whole registry, so in this test loket is the one provider with a connector.
  ctx_.registry = tallvane::testing::fake_integration_registry({loket});
  IntegrationCreate r = mollie_request("Salarissen");
  r.provider = "loket";
  r.config = Json{{"salary_administration_id", "adm-1"}, {"mock_base_url", "http://127.0.0.1:9"}};
  const std::string id = created(r);
  exec("UPDATE integrations SET config_json = ?1 WHERE id = ?2",
       {Json::array({"adm-1", "http://127.0.0.2:9"}).dump(), id});
  const std::string before = integration_row(id);
  IntegrationChanges change;
  change.config =
      Json{{"salary_administration_id", "adm-1"}, {"mock_base_url", "http://127.0.0.3:9"}};
  auto updated = update_company_integration(ctx_, id, "default", change, core::system_clock());
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().key(), "error.integrations.address_change_needs_credentials");
  EXPECT_EQ(integration_row(id), before);

  exec("UPDATE integrations SET config_json = ?1 WHERE id = ?2",
       {Json::array({"adm-1", "http://10.0.0.1"}).dump(), id});
  auto tested = test_company_integration(ctx_, id, "default");
  ASSERT_FALSE(tested);
  EXPECT_EQ(tested.error().key(), "error.integrations.address_refused");
  EXPECT_TRUE(loket->seen().empty());
}

// Off unless the installation allows it: a test service is refused when it
// is saved and before it is used.
TEST_F(IntegrationOpsTest, ATestServiceNeedsTheInstallationSwitch) {
  // Must be created before the switch goes off, since the same request is refused afterwards. It
  // serves as the stored row for the check at use.
  const std::string id = created(mollie_request());
  tallvane::testing::allow_test_services(db(), false);
  auto made = create_company_integration(ctx_, mollie_request("Nieuw"));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().key(), "error.integrations.mock_base_url_not_allowed");
  IntegrationCreate without = mollie_request("Zonder");
  // Without a test service the same request passes, so the switch does not block integrations as
  // such.
  without.config = Json::object();
  EXPECT_TRUE(create_company_integration(ctx_, without));
  auto tested = test_company_integration(ctx_, id, "default");
  ASSERT_FALSE(tested);
  EXPECT_EQ(tested.error().key(), "error.integrations.mock_base_url_not_allowed");
  EXPECT_TRUE(mollie_->seen().empty());
  // The refusals above say nothing about who may turn the switch on, so its place in both lists of
  // the settings store is checked as well.
  EXPECT_TRUE(storage::is_admin_only_setting(kMockBaseUrlAllowedSetting));
  EXPECT_TRUE(storage::is_installation_wide_setting(kMockBaseUrlAllowedSetting));
}

// Gives one integration events, a run and consents in different states and a second one a smaller
// set, then deletes the first and checks what goes, what stays and what is merely changed.
TEST_F(IntegrationOpsTest, DeleteRemovesWhatIsUnbookedAndRevokesConsents) {
  const std::string id = created(mollie_request());
  const std::string kept = created(mollie_request("Blijft"));
  // Inserts one event, using its id as external id too. Without a transaction the column is set to
  // NULL, which marks the event as unbooked.
  auto event = [&](const std::string& integration, const std::string& event_id,
                   const std::optional<std::string>& tx, const std::string& status) {
    exec(
        "INSERT INTO integration_events (id, integration_id, company_id, provider, external_id, "
        "event_type, payload_json, processed_at, transaction_id, match_status) "
        "VALUES (?1, ?2, 'default', 'mollie', ?1, 'payment.paid', '{}', "
        "'2025-01-01T00:00:00+00:00', ?3, ?4)",
        {event_id, integration, tx ? storage::Value(*tx) : storage::Value(storage::Null{}),
         status});
  };
  event(id, "booked", "1", "confirmed");
  event(id, "draft", std::nullopt, "pending_review");
  // Unbooked with a status other than "draft" has; both must go, so the missing transaction counts
  // and not one particular status.
  event(id, "payout", std::nullopt, "settlement_pending_bank");
  event(kept, "other-draft", std::nullopt, "pending_review");
  for (const std::string& integration : {id, kept}) {
    exec(
        "INSERT INTO integration_runs (id, integration_id, company_id, started_at, status, "
        "trigger) VALUES (?1, ?2, 'default', '2025-01-01T00:00:00+00:00', 'ok', 'manual')",
        {"run-" + integration, integration});
  }
  // One consent for each starting state, with the pending one lacking an external id, and one of
  // the other integration that must not change.
  exec(
      "INSERT INTO psd2_consents (id, company_id, integration_id, provider, bank_id, "
      "external_consent_id, state, status) VALUES "
      "('c-active', 'default', ?1, 'tink', 'bank', 'ext-1', 's1', 'active'), "
      "('c-pending', 'default', ?1, 'tink', 'bank2', NULL, 's2', 'pending'), "
      "('c-failed', 'default', ?1, 'tink', 'bank3', 'ext-3', 's3', 'failed'), "
      "('c-kept', 'default', ?2, 'tink', 'bank', 'ext-4', 's4', 'active')",
      {id, kept});

  core::ManualClock clock;
  // Another company cannot delete it; nothing changes.
  auto foreign = delete_company_integration(*pool(), id, "other", clock);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind, K::NotFound);
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE integration_id = ?1", {id}), 3);

  auto deleted = delete_company_integration(*pool(), id, "default", clock);
  ASSERT_TRUE(deleted) << deleted.error().display();
  EXPECT_EQ(*deleted, IntegrationDeleteOutcome::Deleted);
  EXPECT_EQ(count("SELECT COUNT(*) FROM integrations WHERE id = ?1", {id}), 0);
  // The booked event outlives its integration and keeps the old integration_id, so code that reads
  // events must cope with an id that has no row in integrations.
  EXPECT_EQ(text("SELECT group_concat(id) FROM integration_events WHERE integration_id = ?1", {id}),
            "booked");
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_runs WHERE integration_id = ?1", {id}), 0);
  // The inner ORDER BY gives the joined text a fixed order. Active and pending consents become
  // revoked, a failed one keeps its status, and all three lose their external id: c-failed started
  // with ext-3 and ends with none.
  EXPECT_EQ(text("SELECT group_concat(id || '=' || status || '/' || "
                 "coalesce(external_consent_id, '-'), ',') FROM (SELECT * FROM psd2_consents "
                 "WHERE integration_id = ?1 ORDER BY id)",
                 {id}),
            "c-active=revoked/-,c-failed=failed/-,c-pending=revoked/-");
  // The other integration keeps everything.
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE integration_id = ?1", {kept}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_runs WHERE integration_id = ?1", {kept}), 1);
  EXPECT_EQ(text("SELECT status FROM psd2_consents WHERE id = 'c-kept'"), "active");

  // A repeated delete is NotFound, even though the booked event and the consents still carry the
  // id.
  auto again = delete_company_integration(*pool(), id, "default", clock);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, K::NotFound);
}

// Tries the delete with a lease that is running, one that has expired and none at all. The lease
// times come from the same clock that the delete is given, so the machine's own time plays no
// part.
TEST_F(IntegrationOpsTest, DeleteWaitsForARunThatHoldsTheLease) {
  core::ManualClock clock;
  clock.advance(std::chrono::hours(24 * 365 * 56));
  const std::string now = clock.now_rfc3339();
  struct Case {
    std::string label;
    std::optional<std::string> lease_until;
    IntegrationDeleteOutcome outcome;
  };
  const Case cases[] = {
      {"lease held", (clock.now() + std::chrono::minutes(5)).to_rfc3339(),
       IntegrationDeleteOutcome::SyncRunning},
      {"lease expired", (clock.now() - std::chrono::seconds(1)).to_rfc3339(),
       IntegrationDeleteOutcome::Deleted},
      {"no lease", std::nullopt, IntegrationDeleteOutcome::Deleted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string id = created(mollie_request(c.label));
    // The owner is set in every case, also where the time is NULL. What holds up the delete is
    // therefore the end time and not the presence of an owner.
    exec("UPDATE integrations SET sync_lease_owner = 'run', sync_lease_until = ?2 WHERE id = ?1",
         {id, c.lease_until ? storage::Value(*c.lease_until) : storage::Value(storage::Null{})});
    exec(
        "INSERT INTO integration_runs (id, integration_id, company_id, started_at, status) "
        "VALUES (?1, ?1, 'default', ?2, 'ok')",
        {id, now});
    auto deleted = delete_company_integration(*pool(), id, "default", clock);
    // A held lease is a normal outcome and not an error, so this passes for SyncRunning too.
    // Callers have to look at the value to know whether anything was deleted.
    ASSERT_TRUE(deleted) << deleted.error().display();
    EXPECT_EQ(*deleted, c.outcome);
    // With the lease held, the integration and its run both stay; a delete that removed the runs
    // before noticing the lease would fail here.
    const std::int64_t left = c.outcome == IntegrationDeleteOutcome::SyncRunning ? 1 : 0;
    EXPECT_EQ(count("SELECT COUNT(*) FROM integrations WHERE id = ?1", {id}), left);
    EXPECT_EQ(count("SELECT COUNT(*) FROM integration_runs WHERE integration_id = ?1", {id}), left);
  }
}

// Stores integrations and runs in an order or number that the lists must correct, then checks
// sorting, the limit of 50 and the company boundary.
TEST_F(IntegrationOpsTest, ListsInByteOrderAndRunsNewestFirstWithinTheCompany) {
  for (const auto& [provider, name] : std::vector<std::pair<std::string, std::string>>{
           {"stripe", "B"}, {"mollie", "a"}, {"mollie", "Z"}}) {
    IntegrationCreate r = mollie_request(name);
    r.provider = provider;
    created(r);
  }
  auto listed = list_company_integrations(*pool(), "default");
  ASSERT_TRUE(listed);
  std::vector<std::string> order;
  for (const Integration& i : *listed) order.push_back(i.provider + "/" + i.name);
  // Provider first, then name by byte value: 'Z' is 0x5A and 'a' is 0x61, so Z comes first. An
  // order that ignores case would put a before Z.
  EXPECT_EQ(order, (std::vector<std::string>{"mollie/Z", "mollie/a", "stripe/B"}));
  EXPECT_TRUE(list_company_integrations(*pool(), "other")->empty());

  const std::string id = listed->front().id;
  // One run more than the list returns, each a minute after the last. Odd numbers are errors with
  // no events, even ones are ok with i events.
  for (int i = 0; i < 51; ++i) {
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "2025-01-01T00:%02d:00+00:00", i);
    exec(
        "INSERT INTO integration_runs (id, integration_id, company_id, started_at, finished_at, "
        "status, events_processed, error, trigger) VALUES (?1, ?2, 'default', ?3, ?3, ?4, ?5, "
        "?6, 'scheduled')",
        {"run-" + std::to_string(i), id, std::string(stamp), i % 2 ? "error" : "ok",
         std::int64_t{i % 2 ? 0 : i},
         i % 2 ? storage::Value("error.integrations.network") : storage::Value(storage::Null{})});
  }
  auto runs = list_integration_runs(*pool(), id, "default");
  ASSERT_TRUE(runs) << runs.error().display();
  ASSERT_EQ(runs->size(), 50u);
  // The oldest, run-0, falls off the end. The order has to come from the start time: sorted by id
  // as text, run-9 would come before run-50.
  EXPECT_EQ(runs->front().id, "run-50");
  EXPECT_EQ(runs->back().id, "run-1");
  // The second newest is run-49, an odd number and so an error. Comparing the whole text fixes the
  // member names, their order and the absence of the integration and company ids.
  EXPECT_EQ(core::json::dump(integration_run_json(runs->at(1))),
            R"({"id":"run-49","started_at":"2025-01-01T00:49:00+00:00",)"
            R"("finished_at":"2025-01-01T00:49:00+00:00","status":"error","events_processed":0,)"
            R"("error":"error.integrations.network","trigger":"scheduled"})");
  // For a foreign company the runs are NotFound, whereas its list of integrations above is an
  // empty success.
  auto foreign = list_integration_runs(*pool(), id, "other");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind, K::NotFound);
}

}  // namespace
}  // namespace tallvane::integrations
