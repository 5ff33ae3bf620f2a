// The Tink connector against a stand-in on 127.0.0.1: transactions read
// page by page with the consent's bearer token (pageToken paging as Tink
// documents it), imported once however often fetched, each field as Tink
// writes it, the errors of the request ladder, the consent notes, the
// paging guard, and no token in an error text or a log line.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bank_feed_fixture.hpp"
#include "core/json_value.hpp"
#include "integrations/sync_run.hpp"
#include "integrations/tink/tink_feed.hpp"
#include "support/log_capture.hpp"

namespace tallvane::integrations::feed_tests {
namespace {

using core::json::Json;
using tallvane::testing::FakeReply;
using tallvane::testing::RecordedRequest;

constexpr std::string_view kToken = "tink-access-Qw81zz";
// The space and the slash must be escaped in a query string. The first test compares the decoded
// accountIdIn with this text, so a connector that sends it raw or escapes it twice fails there.
constexpr std::string_view kBank = "acc 7/NL";

// Builds one booked transaction. The amount is two strings, the digits and the number of decimals:
// "-1250" with scale "2" is -12.50. The payer is Jansen BV in each one, and the provider's own
// identifier is "ptx-" plus the id, so a counterparty taken from the wrong member shows up at
// once.
Json tink_tx(const std::string& id, const std::string& unscaled, const std::string& scale,
             const std::string& date, const std::string& display) {
  return Json{
      {"id", id},
      {"amount",
       {{"value", {{"unscaledValue", unscaled}, {"scale", scale}}}, {"currencyCode", "EUR"}}},
      {"descriptions", {{"display", display}}},
      {"dates", {{"booked", date}}},
      {"identifiers", {{"providerTransactionId", "ptx-" + id}}},
      {"counterparties", {{"payer", {{"name", "Jansen BV"}}}}}};
}

// Fixture whose fake service answers the transactions path from pages_. The handler looks the page
// up when the request arrives, so a test can change pages_ between two syncs and the next run sees
// the change.
class TinkTest : public BankFeedTest {
 protected:
  void SetUp() override {
    BankFeedTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be asked for
    // here before the rest builds on it.
    if (HasFatalFailure()) return;
    add_integration("tink", Json{{"client_id", "tink-client"}, {"client_secret", "tink-secret"}});
    // The transactions list: pages keyed by the token they are asked with.
    fake_.on("GET", "/data/v2/transactions", [this](const RecordedRequest& r) {
      // Without the exact bearer token the fake answers 401, so a sync that succeeds also proves
      // that the consent's token was sent.
      if (r.header("Authorization") != "Bearer " + std::string(kToken)) {
        return FakeReply::json({{"errorMessage", "unauthorized"}}, 401);
      }
      // The first page is stored under the empty key, which is what the first request's pageToken
      // reads as. A token with no page gets a 400, as a service answers a position it doesn't
      // know.
      const auto page = pages_.find(r.param("pageToken"));
      if (page == pages_.end()) return FakeReply::json({{"errorMessage", "bad token"}}, 400);
      return FakeReply::json(page->second);
    });
  }

  // Makes a new provider for each call, so what one sync leaves for the next lies in the database
  // and the fixture and not in a provider object.
  IntegrationResult<SyncOutcome> sync() {
    const tink::TinkProvider provider(settings_);
    return provider.sync(context());
  }

  // Page bodies by the token that asks for them; each body's nextPageToken names the key of the
  // page after it.
  std::map<std::string, Json> pages_;
};

// Two pages with three transactions are read to the end, then the whole sync is repeated to show
// that known transactions are skipped and not stored again.
TEST_F(TinkTest, ReadsEveryPageWithTheConsentTokenAndImportsEachTransactionOnce) {
  add_consent(std::string(kBank), std::string(kToken));
  // The scales differ on purpose: -1250 with scale 2 is -12.50, and 121000 with scale 3 is
  // 121.000. Reading every amount in cents would turn the second into 1210.00. The token "p/2"
  // holds a slash, which must survive the query as well.
  pages_[""] = Json{{"transactions",
                     {tink_tx("t1", "-1250", "2", "2024-06-14", "KPN abonnement"),
                      tink_tx("t2", "121000", "3", "2024-06-15", "Factuur 2024-001")}},
                    {"nextPageToken", "p/2"}};
  // An explicit plus sign is accepted: "+5" with scale 2 is 0.05. The empty nextPageToken means
  // there is no further page, so two requests are all that is expected.
  pages_["p/2"] = Json{{"transactions", {tink_tx("t3", "+5", "2", "2024-06-16", "Rente")}},
                       {"nextPageToken", ""}};

  auto first = sync();
  ASSERT_TRUE(first) << first.error().display();
  // Three stored, none skipped, no cursor and no note: a list read to its end leaves nothing to
  // resume from.
  EXPECT_EQ(*first, (SyncOutcome{3, 0, std::nullopt, std::nullopt}));
  const auto requests = fake_.requests();
  // Fatal, because the checks below index both requests.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].param("accountIdIn"), kBank);
  EXPECT_EQ(requests[0].param("pageSize"), "100");
  EXPECT_EQ(requests[0].param("pageToken"), "");
  EXPECT_EQ(requests[1].param("pageToken"), "p/2");

  // The staging line holds the amount without its sign, and debit_credit carries the direction:
  // -12.50 becomes 12.5 and Debit, 121.000 becomes 121 and Credit.
  EXPECT_EQ(line_column("amount", "psd2:tink:t1"), "12.5");
  EXPECT_EQ(line_column("debit_credit", "psd2:tink:t1"), "Debit");
  EXPECT_EQ(line_column("description", "psd2:tink:t1"), "KPN abonnement");
  EXPECT_EQ(line_column("statement_date", "psd2:tink:t1"), "2024-06-14");
  EXPECT_EQ(line_column("bank_account_iban", "psd2:tink:t1"), kBank);
  EXPECT_EQ(line_column("currency", "psd2:tink:t1"), "EUR");
  EXPECT_EQ(line_column("amount", "psd2:tink:t2"), "121");
  EXPECT_EQ(line_column("debit_credit", "psd2:tink:t2"), "Credit");
  // The counterparty is the payer's name, never Tink's transaction identifier.
  EXPECT_EQ(line_column("counterparty_name", "psd2:tink:t2"), "Jansen BV");
  EXPECT_EQ(line_column("suggested_relation_id", "psd2:tink:t2"), "DEB001");
  EXPECT_EQ(line_column("amount", "psd2:tink:t3"), "0.05");
  EXPECT_EQ(staging_lines(), 3);

  // Fetched again: nothing new, every transaction a duplicate.
  auto second = sync();
  ASSERT_TRUE(second);
  // All three come back as skipped, and the line count below stays at three.
  EXPECT_EQ(*second, (SyncOutcome{0, 3, std::nullopt, std::nullopt}));
  EXPECT_EQ(staging_lines(), 3);
}

// Two runs at once store each transaction once between them.
TEST_F(TinkTest, TwoSyncsAtOnceStoreEachTransactionOnce) {
  add_consent(std::string(kBank), std::string(kToken));
  // Forty transactions with ids c0 to c39 and amounts from 1.00 to 1.39 on a single page, enough
  // for two runs to meet while they write.
  Json list = Json::array();
  for (int i = 0; i < 40; ++i) {
    list.push_back(tink_tx("c" + std::to_string(i), std::to_string(100 + i), "2", "2024-06-14",
                           "Ontvangst " + std::to_string(i)));
  }
  pages_[""] = Json{{"transactions", list}};
  // Both results start as an error, so a run that never assigned its result fails the assertion
  // with "not run".
  IntegrationResult<SyncOutcome> a = std::unexpected(IntegrationError::storage("not run"));
  IntegrationResult<SyncOutcome> b = a;
  // Replies are held back until release(), so neither run can finish before the other has started.
  // The short sleep after the first held request gives the second run time to arrive too.
  fake_.hold();
  std::thread first([&] { a = sync(); });
  std::thread second([&] { b = sync(); });
  ASSERT_TRUE(fake_.wait_for_held());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  fake_.release();
  // Each thread writes its own result, and joining both before reading makes those writes visible
  // here.
  first.join();
  second.join();
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE(b) << b.error().display();
  // How the forty are divided between the runs depends on timing, so only the sums are fixed: each
  // transaction is stored by one run and skipped by the other, which gives 40 and 40.
  EXPECT_EQ(a->events_processed + b->events_processed, 40u);
  EXPECT_EQ(a->events_skipped + b->events_skipped, 40u);
  EXPECT_EQ(staging_lines(), 40);
}

// Goes through run_integration_sync and not the provider alone, to check what the framework writes
// about a run: its status, the last error and the log.
TEST_F(TinkTest, TheFrameworkRecordsOkThenNoChanges) {
  add_consent(std::string(kBank), std::string(kToken));
  pages_[""] = Json{{"transactions", {tink_tx("t1", "-1250", "2", "2024-06-14", "KPN")}}};
  // The registry holds a provider built with this fixture's settings, and ctx_ must point to it
  // before the first run looks the provider up.
  auto registry = std::make_shared<ProviderRegistry>();
  registry->register_provider(std::make_shared<tink::TinkProvider>(settings_));
  ctx_.registry = registry;
  // Created before the first run, so the capture covers the two good runs as well as the failing
  // one.
  tallvane::testing::LogCapture logs;
  ASSERT_TRUE(run_integration_sync(ctx_, integration_id_, "default", kManualTrigger));
  ASSERT_TRUE(run_integration_sync(ctx_, integration_id_, "default", kManualTrigger));
  // The first run stores t1 and is "ok"; the second finds only the known t1 and is "no_changes".
  // Runs that start at the same recorded time are put in order by rowid.
  EXPECT_EQ(text("SELECT group_concat(status, ',') FROM (SELECT status FROM integration_runs "
                 "WHERE integration_id = ?1 ORDER BY started_at, rowid)",
                 {storage::Value(integration_id_)}),
            "ok,no_changes");
  // A refused token fails the run; neither the token nor the query is logged.
  fake_.script("GET", "/data/v2/transactions", {},
               FakeReply::json({{"error", "token " + std::string(kToken) + " expired"}}, 401));
  // The scripted 401 quotes the token in its body, so an error text that copied the body unchanged
  // would carry it into both the log and the database.
  EXPECT_FALSE(run_integration_sync(ctx_, integration_id_, "default", kManualTrigger));
  EXPECT_FALSE(logs.contains(kToken));
  // The name of a query parameter stands for the whole query here: were a request address logged
  // with its query, this name would be in it.
  EXPECT_FALSE(logs.contains("accountIdIn"));
  // The stored error is checked apart from the log, because it is kept in the integration's row
  // after the run.
  EXPECT_EQ(text("SELECT last_sync_error FROM integrations WHERE id = ?1",
                 {storage::Value(integration_id_)})
                .find(kToken),
            std::string::npos);
}

TEST_F(TinkTest, TransactionFieldsAsTinkWritesThem) {
  // One transaction and what parsing must give. Rows without an amount expect no result at all, so
  // they leave the other two fields at their defaults, which are then not compared.
  struct Case {
    std::string name;
    Json transaction;
    std::optional<std::string> amount;  // none: skipped
    std::string description = {};
    std::optional<std::string> counterparty = {};
  };
  const Json base = tink_tx("x", "-1250", "2", "2024-06-14", "Huur");
  // Copies the base and sets one value by its JSON pointer, so each row differs from a good
  // transaction in that place only.
  auto with = [&](const std::string& pointer, Json value) {
    Json t = base;
    t[Json::json_pointer(pointer)] = std::move(value);
    return t;
  };
  // Removes a top-level member only; the nested scale is erased by hand below.
  auto without = [&](const std::string& member) {
    Json t = base;
    t.erase(member);
    return t;
  };
  Json no_scale = base;
  no_scale["amount"]["value"].erase("scale");
  Json plus_no_scale = no_scale;
  plus_no_scale["amount"]["value"]["unscaledValue"] = "+5";
  // The display text is the number 5, so the top-level description has to supply "Huur".
  Json number_display = with("/descriptions/display", 5);
  number_display["description"] = "Huur";
  // With no payer or payee left, the provider's transaction identifier is still there, and it must
  // not be taken for a name.
  Json only_id = with("/counterparties", Json::object());
  // A scale that is missing, negative or not a number counts as 2, but 29 is refused. The digits
  // must be a string with at least one digit and nothing but an optional sign before them.
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold, and is refused
  // too. The id must be present and a string.
  const std::vector<Case> cases = {
      {"scaled", base, "-12.50", "Huur", "Jansen BV"},
      {"plus without scale", plus_no_scale, "0.05", "Huur", "Jansen BV"},
      {"no scale", no_scale, "-12.50", "Huur", "Jansen BV"},
      {"scale -1", with("/amount/value/scale", "-1"), "-12.50", "Huur", "Jansen BV"},
      {"scale x", with("/amount/value/scale", "x"), "-12.50", "Huur", "Jansen BV"},
      {"scale 29", with("/amount/value/scale", "29"), std::nullopt},
      {"12a", with("/amount/value/unscaledValue", "12a"), std::nullopt},
      {"lone minus", with("/amount/value/unscaledValue", "-"), std::nullopt},
      {"empty", with("/amount/value/unscaledValue", ""), std::nullopt},
      {"too large", with("/amount/value/unscaledValue", "9223372036854775808"), std::nullopt},
      {"number", with("/amount/value/unscaledValue", 1250), std::nullopt},
      {"no id", without("id"), std::nullopt},
      {"numeric id", with("/id", 7), std::nullopt},
      {"display a number", number_display, "-12.50", "Huur", "Jansen BV"},
      {"only the identifier", only_id, "-12.50", "Huur", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The parser reads a Document, so the row is written out as text and parsed again, the way a
    // real answer comes in.
    const auto doc = core::json::Document::parse(c.transaction.dump());
    const auto parsed = tink::parse_tink_transaction(doc.root());
    ASSERT_EQ(parsed.has_value(), c.amount.has_value());
    // A refused row ends here, since there is nothing further to compare.
    if (!parsed) continue;
    EXPECT_EQ(parsed->amount.to_string(), *c.amount);
    EXPECT_EQ(parsed->description, c.description);
    EXPECT_EQ(parsed->counterparty_name, c.counterparty);
    EXPECT_EQ(parsed->booking_date, "2024-06-14");
  }
  // Money out names the payee.
  Json paid =
      with("/counterparties", Json{{"payee", {{"name", "KPN"}}}, {"payer", {{"name", "Wij"}}}});
  // The base amount is negative, so of the two names the payee KPN wins over the payer Wij. The
  // rows above are also money out but name only a payer, and get Jansen BV: the other side is used
  // when the preferred one is absent.
  const auto doc = core::json::Document::parse(paid.dump());
  EXPECT_EQ(tink::parse_tink_transaction(doc.root())->counterparty_name, "KPN");
}

TEST_F(TinkTest, AnEmptyPageEndsTheSyncEvenWithAToken) {
  add_consent(std::string(kBank), std::string(kToken));
  pages_[""] =
      Json{{"transactions", {tink_tx("t1", "1", "0", "2024-06-14", "a")}}, {"nextPageToken", "p2"}};
  // This page holds one entry with an id but no amount, which parsing refuses. A page without a
  // usable transaction ends the run, although it names p3 as the next.
  pages_["p2"] = Json{{"transactions", {Json{{"id", "no amount"}}}}, {"nextPageToken", "p3"}};
  pages_["p3"] = Json{{"transactions", {tink_tx("t3", "1", "0", "2024-06-14", "c")}}};
  auto outcome = sync();
  ASSERT_TRUE(outcome) << outcome.error().display();
  // Only t1 is stored; t3 would make it two if the token on the empty page were followed.
  EXPECT_EQ(outcome->events_processed, 1u);
  EXPECT_EQ(fake_.request_count("/data/v2/transactions"), 2);
}

TEST_F(TinkTest, PagingEndsAtARepeatedTokenAndGoesOnAfterThePageCap) {
  add_consent(std::string(kBank), std::string(kToken));
  pages_[""] =
      Json{{"transactions", {tink_tx("t1", "1", "0", "2024-06-14", "a")}}, {"nextPageToken", "p2"}};
  // This page names itself as the next one. Without a guard the run would ask for p2 until it
  // reached the page cap.
  pages_["p2"] =
      Json{{"transactions", {tink_tx("t2", "1", "0", "2024-06-14", "b")}}, {"nextPageToken", "p2"}};
  auto repeated = sync();
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error(),
            IntegrationError::provider("Tink /transactions repeated its page position"));
  EXPECT_EQ(staging_lines(), 2);  // what earlier pages brought stays

  // More pages than the cap: the run stops there as a partial success, the
  // next goes on from the page after, and once read to the end the cursor
  // is spent. Nothing is stored twice.
  pages_["p2"]["nextPageToken"] = "p3";
  // The chain is now "", p2, p3, p4, and p4 ends it by having no token.
  pages_["p3"] = Json{{"transactions", {tink_tx("t3", "1", "0", "2024-06-14", "c")}},
                      {"nextPageToken", "p4"}};
  pages_["p4"] = Json{{"transactions", {tink_tx("t4", "1", "0", "2024-06-14", "d")}}};
  // Set before the provider below is built from these settings. With a cap of two, the first run
  // reads "" and p2, whose t1 and t2 are already stored, so the line count stays at two.
  settings_.max_pages = 2;
  const tink::TinkProvider provider(settings_);
  auto capped = provider.sync(context());
  ASSERT_TRUE(capped) << capped.error().display();
  EXPECT_EQ(capped->note, std::optional<std::string>(kMoreToFetchNote));
  // Fatal, since the resumed runs below depend on this cursor.
  ASSERT_TRUE(capped->new_cursor);
  EXPECT_EQ(staging_lines(), 2);
  // The cursor is handed over by hand, as the framework is not part of this test. The resumed run
  // reads p3 and p4: that is the cap again, but p4 has no next page, so there is no note.
  ProviderContext resumed = context();
  resumed.last_cursor = capped->new_cursor;
  auto rest = provider.sync(resumed);
  ASSERT_TRUE(rest) << rest.error().display();
  EXPECT_EQ(rest->events_processed, 2u);
  EXPECT_FALSE(rest->note);
  // An empty cursor is not the same as none: it tells that the saved position is used up.
  EXPECT_EQ(rest->new_cursor, std::optional<std::string>(""));
  EXPECT_EQ(fake_.requests().back().param("pageToken"), "p4");
  EXPECT_EQ(staging_lines(), 4);

  // A position the service no longer knows is read from the top.
  resumed.last_cursor = *capped->new_cursor;
  // The fake now answers 400 for p3, the position the cursor points to. The null token on p2 ends
  // the list there, so the restart from the first page meets only t1 and t2, and skips both.
  pages_.erase("p3");
  pages_["p2"]["nextPageToken"] = nullptr;
  auto again = provider.sync(resumed);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->events_processed, 0u);
  EXPECT_EQ(again->events_skipped, 2u);
}

TEST_F(TinkTest, ErrorsOfTheRequestLadder) {
  add_consent(std::string(kBank), std::string(kToken));
  // One character more than the 200 that an error text quotes, to catch a cut that is off by one.
  const std::string long_body(201, 'x');
  // An empty expected detail means that only the "parse JSON: " prefix is checked, because the
  // rest of the message comes from the parser.
  struct Case {
    std::string name;
    FakeReply reply;
    IntegrationError error;
  };
  FakeReply not_json = FakeReply::text(200, "<html>");
  // A body is quoted whole up to 200 characters and then cut with a mark. The last row answers
  // status 200 with HTML, so it passes the status check and fails in parsing.
  const std::vector<Case> cases = {
      {"401", FakeReply::text(401, "token expired"),
       IntegrationError::provider("Tink /transactions returned 401 Unauthorized: token expired")},
      {"500 long", FakeReply::text(500, long_body),
       IntegrationError::provider("Tink /transactions returned 500 Internal Server Error: " +
                                  std::string(200, 'x') + "\xE2\x80\xA6")},
      {"299 not JSON", not_json, IntegrationError::provider("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripted reply is given instead of the page handler from SetUp, and each row's sync uses
    // up its own.
    fake_.script("GET", "/data/v2/transactions", {}, c.reply);
    auto outcome = sync();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, c.error.kind);
    if (c.error.detail.empty()) {
      EXPECT_TRUE(outcome.error().detail.starts_with("parse JSON: ")) << outcome.error().detail;
    } else {
      EXPECT_EQ(outcome.error().detail, c.error.detail);
    }
  }
  // An answer quoting the token has it masked.
  fake_.script("GET", "/data/v2/transactions", {},
               FakeReply::text(403, "bearer " + std::string(kToken) + " refused"));
  auto quoted = sync();
  ASSERT_FALSE(quoted);
  // Only the token is replaced; the status and the rest of the body stay readable.
  EXPECT_EQ(quoted.error().detail,
            "Tink /transactions returned 403 Forbidden: bearer *** refused");

  // Nothing listens on this port, so there is no answer to report and the kind is Network, where a
  // bad answer gives Provider.
  config_["mock_base_url"] = tallvane::testing::FakeProvider::closed_port_url();
  auto closed = sync();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, IntegrationError::Kind::Network);
}

// Without a usable consent a sync succeeds with a note and sends nothing, while missing
// credentials are an error.
TEST_F(TinkTest, CredentialsAndConsentNotes) {
  const tink::TinkProvider provider(settings_);
  EXPECT_TRUE(provider.test_connection(context()));
  EXPECT_EQ(provider.sync(context()),
            (SyncOutcome{0, 0, std::nullopt, "integrations.psd2.no_active_consent"}));
  // The consent exists but has no token, which gets a note of its own.
  add_consent(std::string(kBank), "");
  EXPECT_EQ(provider.sync(context()),
            (SyncOutcome{0, 0, std::nullopt, "integrations.psd2.no_access_token"}));
  // Clears the consent without a token, so the expired one added next is the only one the sync can
  // find.
  exec("DELETE FROM psd2_consents");
  add_consent(std::string(kBank), std::string(kToken), "2024-11-01T00:00:00+00:00",
              "2025-01-30T00:00:00+00:00");
  EXPECT_EQ(provider.sync(context()),
            (SyncOutcome{0, 0, std::nullopt, "integrations.psd2.consent_expired"}));
  // The sync doesn't only report the expiry, it also writes the new status to the consent's row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM psd2_consents WHERE status = 'expired'"), 1);
  // Covers everything above: neither the connection test nor the three noted syncs sent a request.
  EXPECT_EQ(fake_.request_count(), 0);

  struct Case {
    Json credentials;
    std::string detail;
  };
  // An empty or non-string value counts as missing. client_id is checked first, so an object with
  // neither field names client_id.
  const std::vector<Case> cases = {
      {Json::object(), "client_id missing"},
      {Json{{"client_id", ""}, {"client_secret", "s"}}, "client_id missing"},
      {Json{{"client_id", 5}, {"client_secret", "s"}}, "client_id missing"},
      {Json{{"client_id", "c"}}, "client_secret missing"},
      {Json{{"client_id", "c"}, {"client_secret", ""}}, "client_secret missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    credentials_ = c.credentials;
    EXPECT_EQ(provider.test_connection(context()).error(),
              IntegrationError::invalid_credentials(c.detail));
    // The only consent left has expired, which would give a note. Getting the error instead shows
    // that the credentials are checked before the consents.
    EXPECT_EQ(provider.sync(context()).error(), IntegrationError::invalid_credentials(c.detail));
  }
}

TEST(TinkDescriptorTest, DescribesItselfAndIsRegistered) {
  const tink::TinkProvider provider;
  EXPECT_EQ(provider.label_key(), "integrations.provider.tink");
  EXPECT_EQ(provider.api_version(), "v1+data/v2");
  EXPECT_TRUE(provider.supports_sandbox());
  const auto fields = provider.credential_fields();
  // Fatal, because the fields are read by index below.
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].id, "client_id");
  EXPECT_EQ(fields[0].label_key, "integrations.field.client_id");
  EXPECT_EQ(fields[1].id, "client_secret");
  EXPECT_EQ(fields[1].kind, FieldKind::Password);
  EXPECT_TRUE(provider.config_fields().empty());
  // Uses the application's own registry builder, so a connector that was never added there fails
  // here.
  const ProviderRegistry registry = build_provider_registry();
  ASSERT_NE(registry.get_provider("tink"), nullptr);
  EXPECT_EQ(registry.get_provider("tink")->id(), "tink");
}

}  // namespace
}  // namespace tallvane::integrations::feed_tests
