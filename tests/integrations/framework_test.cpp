// The integration framework against a real database: sealed credentials, the
// store, the registry and error texts, provider base addresses and the
// confirmation of drafts through the booking service.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "integrations/base_url.hpp"
#include "integrations/confirm.hpp"
#include "integrations/credentials.hpp"
#include "integrations/registry.hpp"
#include "integrations/store.hpp"
#include "journal/approval_seam.hpp"
#include "journal/booking_checks.hpp"
#include "storage/periods_repo.hpp"
#include "storage/seed_settings.hpp"
#include "support/ledger_fixture.hpp"
#include "support/write_lock_race.hpp"
#include "support/test_services.hpp"

namespace tallvane::integrations {
namespace {

using core::json::Json;
using storage::MasterKey;

// Byte i of the key is seed + 7 * i, cut to eight bits: seed 1 gives 1, 8, 15 and so on. Two seeds
// add the same steps to different starts, so keys 1 and 2 differ in each byte, and a test that
// needs a wrong key just passes another seed.
MasterKey framework_test_key(std::uint8_t seed) {
  MasterKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i * 7);
  return key;
}

// The view borrows the bytes and owns nothing, so the buffer passed in must outlive the call that
// reads the view. The tests hand in named locals for that reason.
core::ByteView framework_bytes(const core::Bytes& b) { return core::ByteView(b.data(), b.size()); }

// Seals one text twice and opens both results, then goes through the ways opening can fail. A
// changed byte and a wrong key must give one and the same error, while a blob too short to hold
// anything gets a text of its own.
TEST(IntegrationCredentials, SealedBlobsOpenAndRefuseTampering) {
  const MasterKey key = framework_test_key(1);
  const std::string text = R"({"api_key":"live_abc"})";
  auto first = encrypt_credentials(key, text);
  auto second = encrypt_credentials(key, text);
  ASSERT_TRUE(first && second);
  // Sealing adds a fixed 28 bytes, shared by nonce and tag. The 22 characters of this text become
  // 50 bytes, and the empty text below still takes 28.
  EXPECT_EQ(first->size(), text.size() + 28);
  EXPECT_NE(*first, *second);  // a fresh nonce each time
  // Pointers spare a copy of the blobs. Both must open to the same text under one key, although
  // their bytes differ.
  for (const core::Bytes* blob : {&*first, &*second}) {
    auto opened = decrypt_credentials(key, framework_bytes(*blob));
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(*opened, text);
  }
  auto empty = encrypt_credentials(key, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 28u);
  // Comparing the whole result with a string is true only when it holds a value, so a failed
  // opening shows up here as a mismatch.
  EXPECT_EQ(decrypt_credentials(key, framework_bytes(*empty)), std::string());

  // The expected error is built once because two causes share it: the caller learns that opening
  // failed, but not whether the key or the data was at fault.
  const IntegrationError broken =
      IntegrationError::crypto("decrypt failed (wrong master-key or corrupt blob)");
  // Every single byte changed: nonce, ciphertext and tag.
  for (std::size_t i = 0; i < first->size(); ++i) {
    // A new copy per round keeps exactly one byte wrong at a time. Changing the same blob again
    // and again would let an unchecked byte hide behind one that was changed earlier.
    core::Bytes tampered = *first;
    tampered[i] ^= 0x01;
    auto opened = decrypt_credentials(key, framework_bytes(tampered));
    ASSERT_FALSE(opened) << "byte " << i;
    EXPECT_EQ(opened.error(), broken) << "byte " << i;
  }
  // The untouched blob under the key of seed 2 ends in the same error as a damaged blob under the
  // right key.
  EXPECT_EQ(decrypt_credentials(framework_test_key(2), framework_bytes(*first)).error(), broken);
  // 27 bytes is one less than the sealed form of an empty text, so the blob is refused for its
  // length, with a message that differs from the one for a failed opening.
  const core::Bytes cut(first->begin(), first->begin() + 27);
  EXPECT_EQ(decrypt_credentials(key, framework_bytes(cut)).error(),
            IntegrationError::crypto("ciphertext too short"));
  EXPECT_EQ(decrypt_credentials(key, framework_bytes(cut)).error().display(),
            "encryption failed: ciphertext too short");
}

TEST(IntegrationErrors, DisplayAndKeyPerKind) {
  using K = IntegrationError::Kind;
  // Each row holds a kind, the text expected when its detail is "x", and the translation key. The
  // prefix comes from the kind and the detail follows it. A kind added later is checked only once
  // it has a row here.
  const std::tuple<K, std::string_view, std::string_view> cases[] = {
      {K::UnknownProvider, "unknown provider: x", "error.integrations.unknown_provider"},
      {K::NotFound, "integration not found: x", "error.integrations.not_found"},
      {K::InvalidCredentials, "credentials invalid: x", "error.integrations.invalid_credentials"},
      {K::Crypto, "encryption failed: x", "error.integrations.crypto"},
      {K::Network, "network error: x", "error.integrations.network"},
      {K::Provider, "provider returned error: x", "error.integrations.provider"},
      {K::Config, "config invalid: x", "error.integrations.config"},
      {K::Storage, "storage error: x", "error.integrations.storage"},
  };
  for (const auto& [kind, display, key] : cases) {
    // Built from kind and detail alone, so the key must follow from the kind. Errors made with a
    // code carry a key of their own instead, as the draft tests further down show.
    const IntegrationError e{kind, "x"};
    EXPECT_EQ(e.display(), display);
    EXPECT_EQ(e.key(), key);
  }
}

// A provider that contacts nothing and succeeds at once. It leaves label_key, description_key and
// config_fields to the base class, which lets the registry test see the defaults derived from the
// id.
class FrameworkFakeProvider final : public IntegrationProvider {
 public:
  FrameworkFakeProvider(std::string id, int tag) : id_(std::move(id)), tag_(tag) {}
  // The view points into id_, so it is valid only as long as the provider lives.
  std::string_view id() const override { return id_; }
  std::string_view api_version() const override { return "v1"; }
  std::string_view docs_url() const override { return "https://example.invalid/docs"; }
  std::vector<FieldDescriptor> credential_fields() const override { return {}; }
  bool supports_sandbox() const override { return false; }
  IntegrationResult<void> test_connection(const ProviderContext&) const override { return {}; }
  IntegrationResult<SyncOutcome> sync(const ProviderContext&) const override {
    return SyncOutcome{};
  }
  // Tells two providers with the same id apart; the registry test uses it to see which
  // registration won.
  int tag() const { return tag_; }

 private:
  std::string id_;
  int tag_;
};

// Registers ids out of order and one of them twice, then looks them up through both roads:
// get_provider answers an unknown id with null, require_provider with an error that names the id.
TEST(ProviderRegistryLookups, ExactIdsSortedAndReplaced) {
  ProviderRegistry registry;
  EXPECT_TRUE(registry.list_provider_ids().empty());
  EXPECT_EQ(registry.get_provider("mollie"), nullptr);
  for (const char* id : {"yapily", "mollie", "employes", "shopify"}) {
    registry.register_provider(std::make_shared<FrameworkFakeProvider>(id, 1));
  }
  // A second registration under a known id replaces the first. The list therefore still has four
  // names, and the tag read below is 2 and not 1.
  registry.register_provider(std::make_shared<FrameworkFakeProvider>("mollie", 2));
  EXPECT_EQ(registry.list_provider_ids(),
            (std::vector<std::string>{"employes", "mollie", "shopify", "yapily"}));
  auto mollie = registry.require_provider("mollie");
  ASSERT_TRUE(mollie);
  // The first star opens the result, the second the pointer to the provider. The cast to a
  // reference throws if the registry held some other type, so the test cannot pass on the wrong
  // object.
  EXPECT_EQ(dynamic_cast<const FrameworkFakeProvider&>(**mollie).tag(), 2);
  EXPECT_EQ((*mollie)->label_key(), "integrations.provider.mollie");
  EXPECT_EQ((*mollie)->description_key(), "integrations.provider.mollie.description");
  EXPECT_TRUE((*mollie)->config_fields().empty());
  // Lookup is by exact id: another case, the empty text, an id never registered and a trailing
  // blank all miss, and the error repeats the id just as it was asked for.
  for (const char* unknown : {"Mollie", "", "twinfield", "mollie "}) {
    auto r = registry.require_provider(unknown);
    ASSERT_FALSE(r) << unknown;
    EXPECT_EQ(r.error(), IntegrationError::unknown_provider(unknown));
  }
}

// Gives the store tests a context with a pool, a fixed master key and an empty registry. The
// second company, "acme", exists so that tests can ask for another company's records.
class IntegrationStoreTest : public testing::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    ctx.pool = pool();
    // Seed 9 is the right key for this fixture; the credentials test takes seed 10 as the wrong
    // one.
    ctx.master_key = framework_test_key(9);
    ctx.registry = std::make_shared<ProviderRegistry>();
    add_company("acme", "Acme BV");
  }
  IntegrationContext ctx;
};

// Follows one secret from creation to the raw file, back through the opening call and into the
// serialized form, then replaces the sealed column by hand to reach the errors that the normal
// road does not produce.
TEST_F(IntegrationStoreTest, CredentialsAreSealedInTheDatabaseFile) {
  NewIntegration n;
  n.company_id = "default";
  n.provider = "mollie";
  n.name = "Webwinkel";
  n.config = Json::parse(R"({"auto_confirm_mode":"always"})");
  n.credentials = Json::parse(R"({"api_key":"live_Zq8Secret4711"})");
  auto id = create_integration(ctx, n);
  ASSERT_TRUE(id) << id.error().display();

  // The whole file and its write-ahead log: the secret is nowhere in clear.
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  // The checkpoint has moved the logged pages into the main file and cut the log to nothing, so
  // the new row is in the file read first. A log that does not exist reads as empty and passes.
  for (const std::string suffix : {"", "-wal"}) {
    std::ifstream file(db_path().string() + suffix, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), {});
    EXPECT_EQ(bytes.find("live_Zq8Secret4711"), std::string::npos) << suffix;
  }
  auto opened = load_integration_credentials(ctx, *id);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ((*opened)["api_key"], "live_Zq8Secret4711");

  // Two layers: the outer result fails on an error, the inner one is empty when no such
  // integration belongs to the company. Both must hold before the value is used.
  auto own = get_integration(*pool(), *id, "default");
  ASSERT_TRUE(own && *own);
  const Json shown = serialize_integration(**own);
  EXPECT_FALSE(shown.contains("credentials"));
  EXPECT_FALSE(shown.contains("credentials_encrypted"));
  EXPECT_EQ(core::json::dump(shown).find("live_Zq8Secret4711"), std::string::npos);
  EXPECT_TRUE(shown["last_cursor"].is_null());
  EXPECT_EQ(shown["config"]["auto_confirm_mode"], "always");
  // Asking for an existing id under another company succeeds with nothing in it; it is not an
  // error, and so does not reveal that the id exists.
  auto foreign = get_integration(*pool(), *id, "acme");
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(*foreign);

  // Opened with another key, or opening to something that is not JSON.
  IntegrationContext other = ctx;
  // The copy differs from ctx in its master key alone, so the Crypto error below can come from
  // nothing else.
  other.master_key = framework_test_key(10);
  EXPECT_EQ(load_integration_credentials(other, *id).error().kind, IntegrationError::Kind::Crypto);
  // Sealed with the right key, so opening succeeds and only the JSON parse can fail. That failure
  // is reported as Crypto as well, with a detail that tells it apart.
  auto garbage = encrypt_credentials(ctx.master_key, "not json");
  ASSERT_TRUE(garbage);
  exec("UPDATE integrations SET credentials_encrypted = ?1 WHERE id = ?2",
       {storage::Blob{std::string(garbage->begin(), garbage->end())}, *id});
  auto unparsed = load_integration_credentials(ctx, *id);
  ASSERT_FALSE(unparsed);
  EXPECT_EQ(unparsed.error().kind, IntegrationError::Kind::Crypto);
  // The "n" could still begin "null"; the "o" after it cannot be right, and counting from 1 it is
  // byte 2.
  EXPECT_EQ(unparsed.error().detail, "credentials JSON parse: not JSON at byte 2");
  // An opened text cut inside a value: the message names where, never what.
  auto cut = encrypt_credentials(ctx.master_key, R"({"api_key":"live_Zq8Secret4711)");
  ASSERT_TRUE(cut);
  exec("UPDATE integrations SET credentials_encrypted = ?1 WHERE id = ?2",
       {storage::Blob{std::string(cut->begin(), cut->end())}, *id});
  auto unfinished = load_integration_credentials(ctx, *id);
  ASSERT_FALSE(unfinished);
  // The search is for a piece from the middle of the secret, so a message that quoted only part of
  // the text would be caught too.
  EXPECT_EQ(unfinished.error().detail.find("Zq8Secret"), std::string::npos)
      << unfinished.error().detail;
  EXPECT_TRUE(unfinished.error().detail.starts_with("credentials JSON parse: not JSON at byte "))
      << unfinished.error().detail;
  EXPECT_EQ(load_integration_credentials(ctx, "nope").error(), IntegrationError::not_found("nope"));
}

// Writes raw texts into config_json behind the store's back and reads them again. Whatever parses
// as one JSON value is accepted, not just objects; the rest must come back as a Config error
// instead of an empty configuration.
TEST_F(IntegrationStoreTest, ConfigurationTextsDecodeOrAreConfigErrors) {
  NewIntegration n;
  n.company_id = "default";
  n.provider = "stripe";
  n.name = "Kassa";
  auto id = create_integration(ctx, n);
  ASSERT_TRUE(id);
  // The second member is the text expected after reading and dumping, or nothing where reading
  // must fail. White space after the value is dropped, so {"a":1} with a blank and a newline
  // passes, while "{} x" has text left over and is refused.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"{}", "{}"},      {"[]", "[]"},           {"3", "3"},
      {"null", "null"},  {"{\"a\":1} \n", R"({"a":1})"},
      {"{", std::nullopt}, {"{} x", std::nullopt},
  };
  for (const auto& [text, value] : cases) {
    // The column is set to 2 here to show that enabled is not tied to the value 1: it still reads
    // as true.
    exec("UPDATE integrations SET config_json = ?1, enabled = 2 WHERE id = ?2", {text, *id});
    auto read = get_integration_by_id(*pool(), *id);
    if (value) {
      ASSERT_TRUE(read && *read) << text;
      EXPECT_EQ(core::json::dump((*read)->config), *value) << text;
      EXPECT_TRUE((*read)->enabled);
    } else {
      ASSERT_FALSE(read) << text;
      EXPECT_EQ(read.error().kind, IntegrationError::Kind::Config) << text;
      EXPECT_TRUE(read.error().detail.starts_with("config_json parse: ")) << read.error().detail;
    }
  }
}

// The address comes from the installation's setting unless a test service is named, and either
// source is checked before use. The cases run with test services allowed; the last part withdraws
// that permission.
TEST_F(IntegrationStoreTest, BaseAddressFromSettingOrTestServiceChecked) {
  tallvane::testing::allow_test_services(db());
  // One round of the table: the stored setting, the test service and the address that must result.
  // An absent setting means that no row is written at all.
  struct Case {
    std::optional<std::string> setting;
    std::optional<std::string> mock;
    std::optional<std::string> base;  // none: Config
  };
  // In order: a trailing slash is dropped; a loopback test service wins over the setting; an empty
  // one counts as none; no source is an error; the setting must not be plain http; a test service
  // outside loopback is refused, and so is a file address.
  const Case cases[] = {
      {"https://api.example.com/", std::nullopt, "https://api.example.com"},
      {"https://api.example.com", "http://127.0.0.1:8123", "http://127.0.0.1:8123"},
      {"https://api.example.com", "", "https://api.example.com"},
      {std::nullopt, std::nullopt, std::nullopt},
      {"http://api.example.com", std::nullopt, std::nullopt},
      {std::nullopt, "http://10.1.2.3:80", std::nullopt},
      {std::nullopt, "file:///etc/passwd", std::nullopt},
  };
  for (const Case& c : cases) {
    // Clears the previous round's row. The key is spelled out here and must match what
    // provider_base_url_setting returns, or an old row would survive into the round that expects
    // no setting.
    exec("DELETE FROM settings WHERE key = 'integration_base_url_mollie'");
    if (c.setting) {
      exec("INSERT INTO settings (company_id, key, value) VALUES ('default', ?1, ?2)",
           {provider_base_url_setting("mollie"), *c.setting});
    }
    auto base = provider_base_url(db(), "mollie", c.mock);
    const std::string label = c.setting.value_or("-") + " / " + c.mock.value_or("-");
    if (c.base) {
      ASSERT_TRUE(base) << label << ": " << base.error().display();
      EXPECT_EQ(*base, *c.base) << label;
    } else {
      ASSERT_FALSE(base) << label << ": " << *base;
      EXPECT_EQ(base.error().kind, IntegrationError::Kind::Config) << label;
    }
  }
  // The address is the installation's, set by administrators alone.
  EXPECT_TRUE(storage::is_installation_wide_setting(provider_base_url_setting("mollie")));
  EXPECT_TRUE(storage::is_admin_only_setting(provider_base_url_setting("mollie")));
  // A company's own row never stands in for the installation's address.
  exec("DELETE FROM settings WHERE key = 'integration_base_url_mollie'");
  exec("INSERT INTO settings (company_id, key, value) VALUES ('acme', ?1, 'https://evil.example')",
       {provider_base_url_setting("mollie")});
  EXPECT_FALSE(provider_base_url(db(), "mollie", std::nullopt));
  // A test service only while the installation allows them.
  tallvane::testing::allow_test_services(db(), false);
  // The same address was accepted in the table above. Only the permission has changed, and the
  // refusal has its own key so that it can be told from a malformed address.
  auto refused = provider_base_url(db(), "mollie", std::string("http://127.0.0.1:8123"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key(), "error.integrations.mock_base_url_not_allowed");
}

// Adds an integration whose sync journal is "BANK" and offers helpers that write drafts straight
// into integration_events, so that confirmation can be tested without running a sync.
class DraftConfirmTest : public IntegrationStoreTest {
 protected:
  void SetUp() override {
    IntegrationStoreTest::SetUp();
    NewIntegration n;
    n.company_id = "default";
    n.provider = "mollie";
    n.name = "Betalingen";
    // The journal used when a confirmation names none. Tests that pass no journal rely on it, and
    // one of them removes it to reach the error.
    n.sync_journal_id = "BANK";
    auto id = create_integration(ctx, n);
    ASSERT_TRUE(id);
    integration_id = *id;
    // An empty matcher keeps approval rules out of these tests. The setting is global and hands
    // back the old matcher, which TearDown puts back so that later tests are not affected.
    previous_matcher = journal::set_transaction_rule_matcher({});
  }
  void TearDown() override {
    journal::set_transaction_rule_matcher(previous_matcher);
    IntegrationStoreTest::TearDown();
  }

  // The rows are numbered evt-1, evt-2 and so on, starting anew for each test, and the id doubles
  // as the external id. The suggestion is stored unchecked, so a test can also plant one that
  // confirmation must refuse.
  std::string add_draft(std::string_view suggestion, std::string_view status = "pending_review") {
    const std::string id = "evt-" + std::to_string(++drafts);
    exec("INSERT INTO integration_events (id, integration_id, company_id, provider, external_id, "
         "event_type, payload_json, processed_at, suggested_lines_json, match_status) "
         "VALUES (?1, ?2, 'default', 'mollie', ?1, 'payment.paid', '{}', '2024-05-01', ?3, ?4)",
         {id, integration_id, std::string(suggestion), std::string(status)});
    return id;
  }
  // Builds a suggestion of two lines, a debit on 1100 and a credit on 1300, with no open issues.
  // The defaults balance at 100.00; changing one argument breaks exactly one thing, such as the
  // date or the balance.
  static std::string paid(std::string_view date = "2024-05-15", std::string_view debit = "100.00",
                          std::string_view credit = "100.00") {
    return R"({"date":")" + std::string(date) +
           R"(","description":"Betaling tr_1","lines":[{"account_id":"1100","debit":")" +
           std::string(debit) +
           R"(","credit":"0","description":"Mollie","matched_transaction_id":"1"},)"
           R"({"account_id":"1300","debit":"0","credit":")" +
           std::string(credit) + R"(","description":"Jansen BV"}],"issues":[]})";
  }
  // Counts across companies, so a booking that landed in the wrong one would be noticed too.
  std::int64_t bookings() { return count("SELECT COUNT(*) FROM transactions"); }

  std::string integration_id;
  int drafts = 0;
  journal::TransactionRuleMatcher previous_matcher;
};

// A confirmation answers no warnings, so the booking checks are not run for
// it (only the create road answers them).
TEST_F(DraftConfirmTest, AConfirmationRunsNoBookingChecks) {
  int runs = 0;
  // The runner holds a reference to the local counter, so it must be taken out again before this
  // function ends.
  auto previous = journal::set_booking_checks_runner(
      [&](const journal::ChecksConfig&, const journal::CheckContext&) {
        ++runs;
        return std::vector<journal::CheckWarning>{};
      });
  auto by_hand = confirm_integration_draft(*pool(), "default", add_draft(paid()), "MEM", false);
  auto automatic =
      confirm_integration_draft(*pool(), "default", add_draft(paid("2024-06-01")), std::nullopt, true);
  // Put back before the assertions: a failing ASSERT leaves the function at once, and the global
  // runner would then point at a counter that is gone.
  journal::set_booking_checks_runner(std::move(previous));
  ASSERT_TRUE(by_hand) << by_hand.error().display();
  ASSERT_TRUE(automatic) << automatic.error().display();
  EXPECT_EQ(runs, 0);
}

TEST_F(DraftConfirmTest, BooksIntoTheCompanysFiscalPeriodAndMarksTheDraft) {
  // A year that starts in April: 2024-05-15 lies in period 2 of 2024.
  exec("INSERT OR REPLACE INTO settings (company_id, key, value) "
       "VALUES ('default', 'fiscal_year_start_month', '4')");
  // Must come after the start month is stored, since the periods of 2024 are to begin in April and
  // not in January.
  ASSERT_TRUE(storage::ensure_fiscal_periods(db(), "default", 2024));
  const std::string hand = add_draft(paid());
  const std::string automatic = add_draft(paid("2024-06-01"));
  // By hand and with a journal named: "MEM" takes the place of the integration's "BANK", and the
  // draft ends as confirmed.
  auto confirmed = confirm_integration_draft(*pool(), "default", hand, "MEM", false);
  ASSERT_TRUE(confirmed) << confirmed.error().display();
  // No journal is given, so the integration's own is used; the last argument marks the booking as
  // automatic, which ends the draft as auto_booked.
  auto booked = confirm_integration_draft(*pool(), "default", automatic, std::nullopt, true);
  ASSERT_TRUE(booked) << booked.error().display();

  // April is period 1, so 15 May falls in period 2. Counted by calendar months it would have been
  // 5.
  EXPECT_EQ(text("SELECT fiscal_year || '/' || period_number || ' ' || journal_id FROM "
                 "transactions WHERE id = ?1",
                 {confirmed->transaction_id}),
            "2024/2 MEM");
  EXPECT_EQ(text("SELECT journal_id FROM transactions WHERE id = ?1", {booked->transaction_id}),
            "BANK");
  // The event keeps the number of its booking as text, which is the link back from the draft to
  // the transaction.
  EXPECT_EQ(text("SELECT match_status || ' ' || transaction_id FROM integration_events WHERE id = ?1",
                 {hand}),
            "confirmed " + std::to_string(confirmed->transaction_id));
  EXPECT_EQ(text("SELECT match_status FROM integration_events WHERE id = ?1", {automatic}),
            "auto_booked");
  EXPECT_EQ(text("SELECT doc_ref || ' ' || invoice_ref || ' ' || effective_date FROM "
                 "transaction_lines WHERE transaction_id = ?1 AND line_nr = 1",
                 {confirmed->transaction_id}),
            "1 1 2024-05-15");
}

// Runs one faulty draft after another through confirmation and checks the exact error, that the
// draft keeps its status and that no transaction is left behind.
TEST_F(DraftConfirmTest, RefusalsBookNothing) {
  struct Case {
    std::string suggestion;
    std::string status;
    std::optional<std::string> journal;
    IntegrationError expected;
  };
  // Some rows could fail in more than one way and so fix the order of the checks. Open issues are
  // reported although there are no lines, and debit 0 against credit 100.00 is a zero-amount line
  // before it is an imbalance. Issues may be plain texts or objects with an i18n_key; both are
  // listed.
  const Case cases[] = {
      {paid(), "confirmed", std::nullopt,
       IntegrationError::coded(IntegrationError::Kind::Config, kDraftAlreadyConfirmedKey,
                               "draft already booked (confirmed)")},
      {paid(), "auto_booked", std::nullopt,
       IntegrationError::coded(IntegrationError::Kind::Config, kDraftAlreadyConfirmedKey,
                               "draft already booked (auto_booked)")},
      {paid(), "rejected", std::nullopt,
       IntegrationError::config("draft not in pending_review state")},
      {"{}", "pending_review", std::nullopt, IntegrationError::config("no valid booking suggestion")},
      {R"({"date":"2024-05-15","description":"x","lines":[],"issues":[)"
       R"("integrations.draft.issue.revenue_missing",{"i18n_key":"integrations.draft.issue.vat_account_missing"}]})",
       "pending_review", std::nullopt,
       IntegrationError::config("suggestion has unresolved issues: "
                                "integrations.draft.issue.revenue_missing, "
                                "integrations.draft.issue.vat_account_missing")},
      {paid("2024-13-01"), "pending_review", std::nullopt,
       IntegrationError::config("invalid date 2024-13-01")},
      {paid("2024-05-15", "0", "100.00"), "pending_review", std::nullopt,
       IntegrationError::config("zero-amount line")},
      {paid("2024-05-15", "100.00", "99.99"), "pending_review", std::nullopt,
       IntegrationError::config("transaction not balanced")},
      // The journal must be the company's: the booking service refuses it.
      {paid(), "pending_review", "NOPE",
       IntegrationError::config("error.booking.unknown_journal|journal_id=NOPE")},
  };
  const std::int64_t before = bookings();
  for (const Case& c : cases) {
    // Each case gets a draft of its own, so the status compared below is the one this case started
    // with.
    const std::string id = add_draft(c.suggestion, c.status);
    auto r = confirm_integration_draft(*pool(), "default", id, c.journal, false);
    ASSERT_FALSE(r) << c.suggestion;
    EXPECT_EQ(r.error(), c.expected) << r.error().display();
    // A refusal leaves the status alone, so a draft still waiting for review can be confirmed
    // later, once its cause is gone.
    EXPECT_EQ(text("SELECT match_status FROM integration_events WHERE id = ?1", {id}), c.status);
  }
  // The draft is in order but belongs to "default". For "acme" it is reported as not found, just
  // like an id that does not exist.
  const std::string foreign = add_draft(paid());
  EXPECT_EQ(confirm_integration_draft(*pool(), "acme", foreign, std::nullopt, false).error(),
            IntegrationError::not_found(foreign));
  // Comes after the table because the cases there depend on the fallback journal.
  exec("UPDATE integrations SET sync_journal_id = NULL");
  EXPECT_EQ(confirm_integration_draft(*pool(), "default", add_draft(paid()), std::nullopt, false)
                .error(),
            IntegrationError::config("no journal configured"));
  EXPECT_EQ(bookings(), before);
}

TEST_F(DraftConfirmTest, TwoConfirmationsOfOneDraftBookOnce) {
  const std::string id = add_draft(paid());
  const std::int64_t before = bookings();
  // Both confirmations read the waiting draft while another writer holds the
  // lock; then they book one after the other.
  auto holder = pool()->acquire();
  ASSERT_TRUE(holder);
  // Immediate mode takes the write lock at once, not at the first write, so it is already held
  // when the threads start.
  auto tx = storage::Tx::begin(**holder, storage::Tx::Mode::Immediate);
  ASSERT_TRUE(tx);
  // The slots start out as errors and are overwritten by the threads. Each thread writes only its
  // own slot, and they are read after the joins, so no lock is needed.
  std::vector<IntegrationResult<ConfirmedDraft>> results(2, std::unexpected(IntegrationError{}));
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop changes it while the threads run. One
    // confirmation is by hand (0), the other automatic (1).
    threads.emplace_back([&, i] {
      results[i] = confirm_integration_draft(*pool(), "default", id, std::nullopt, i == 1);
    });
  }
  // Time for both threads to read the draft and reach the lock. A thread that is slower finds the
  // draft already booked, and the results checked below stay the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(tx->commit());
  for (auto& t : threads) t.join();
  const int won = (results[0] ? 1 : 0) + (results[1] ? 1 : 0);
  EXPECT_EQ(won, 1);
  for (const auto& r : results) {
    if (!r) {
      EXPECT_EQ(r.error().key(), "error.integrations.already_confirmed") << r.error().display();
    }
  }
  EXPECT_EQ(bookings(), before + 1);
  // Ids are numbers in one table and text in the other, hence the cast. The draft must point at
  // the newest transaction, which is the single one added here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE id = ?1 AND transaction_id = "
                  "(SELECT CAST(MAX(id) AS TEXT) FROM transactions)",
                  {id}),
            1);
}

TEST_F(DraftConfirmTest, ApprovalRulesHoldTheConfirmedBooking) {
  // This matcher reports one rule for whatever booking it is given, so approval is certain to be
  // asked for. TearDown replaces it.
  journal::set_transaction_rule_matcher(
      [](storage::Connection&, std::string_view, const storage::Transaction&)
          -> std::expected<std::vector<journal::MatchedTransactionRule>, std::string> {
        return std::vector<journal::MatchedTransactionRule>{{"r1", "Alles", "g1", true}};
      });
  const std::string id = add_draft(paid());
  auto r = confirm_integration_draft(*pool(), "default", id, std::nullopt, true);
  ASSERT_TRUE(r) << r.error().display();
  // The confirmation counts as successful although the booking waits: the transaction exists
  // unposted, with one pending request tied to it.
  EXPECT_EQ(count("SELECT is_posted FROM transactions WHERE id = ?1", {r->transaction_id}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests WHERE transaction_id = ?1 AND "
                  "status = 'pending'",
                  {r->transaction_id}),
            1);
}

}  // namespace
}  // namespace tallvane::integrations
