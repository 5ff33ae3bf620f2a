// The bank-feed import shared by Tink and Yapily: the consent a sync reads
// with (none, without credential, lapsed, not opening), one staging line per
// aggregator transaction however often it is fetched, its amount, side,
// currency and the matcher's proposal, amounts and dates read from the text,
// the paging guard, and the uploaded statement line of the same payment:
// both kept, and the second booked is stopped as a duplicate unless forced.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "bank_feed_fixture.hpp"
#include "banking/book_staging.hpp"
#include "banking/statement_upload.hpp"
#include "core/json_value.hpp"

namespace tallvane::integrations::feed_tests {
namespace {

using psd2::BankFeedTransaction;
using psd2::FeedStore;

BankFeedTransaction feed_tx(std::string id, std::string amount, std::string date = "2024-06-14",
                            std::string description = "Betaling",
                            std::optional<std::string> name = std::nullopt,
                            std::optional<std::string> currency = std::string("EUR")) {
  BankFeedTransaction t;
  t.external_id = std::move(id);
  t.amount = *core::Decimal::parse(amount);
  t.booking_date = std::move(date);
  t.description = std::move(description);
  t.counterparty_name = std::move(name);
  t.currency = std::move(currency);
  return t;
}

class Psd2ImportTest : public BankFeedTest {
 protected:
  void SetUp() override {
    BankFeedTest::SetUp();
    if (HasFatalFailure()) return;
    add_integration("tink", core::json::Json{{"client_id", "c"}, {"client_secret", "s"}});
  }

  FeedStore store(const BankFeedTransaction& t, const std::string& provider = "tink",
                  const std::string& bank = "NL18RABO0123459876") {
    const ProviderContext ctx = context();
    auto import = psd2::BankFeedImport::open(ctx);
    EXPECT_TRUE(import);
    auto stored = psd2::store_bank_feed_transaction(ctx, *import, provider, bank, t);
    EXPECT_TRUE(stored) << (stored ? "" : stored.error().display());
    return stored ? *stored : FeedStore::unreadable;
  }
};

TEST_F(Psd2ImportTest, ALineFetchedTwiceIsStoredOnceUnderItsProviderAndId) {
  EXPECT_EQ(store(feed_tx("tx-1", "-12.50")), FeedStore::inserted);
  EXPECT_EQ(store(feed_tx("tx-1", "-12.50")), FeedStore::duplicate);
  // Another provider's transaction of the same id is another line.
  EXPECT_EQ(store(feed_tx("tx-1", "-12.50"), "yapily"), FeedStore::inserted);
  EXPECT_EQ(staging_lines(), 2);
  EXPECT_EQ(line_column("amount", "psd2:tink:tx-1"), "12.5");
  EXPECT_EQ(line_column("debit_credit", "psd2:tink:tx-1"), "Debit");
  EXPECT_EQ(line_column("statement_date", "psd2:tink:tx-1"), "2024-06-14");
  EXPECT_EQ(line_column("bank_account_iban", "psd2:tink:tx-1"), "NL18RABO0123459876");
  EXPECT_EQ(line_column("currency", "psd2:tink:tx-1"), "EUR");
  EXPECT_EQ(line_column("status", "psd2:tink:tx-1"), "unbooked");
  // The same id with changed content is still the same line, left as stored.
  EXPECT_EQ(store(feed_tx("tx-1", "-99.00", "2024-06-20", "Anders")), FeedStore::duplicate);
  EXPECT_EQ(line_column("amount", "psd2:tink:tx-1"), "12.5");
}

TEST_F(Psd2ImportTest, AmountsSidesAndCurrenciesAsTheStatementReadersStoreThem) {
  struct Case {
    std::string amount;
    std::string stored;
    std::string side;
  };
  const std::vector<Case> cases = {
      {"-12.50", "12.5", "Debit"}, {"100.00", "100", "Credit"}, {"0.00", "0", "Credit"},
      {"0.05", "0.05", "Credit"},  {"-0.000", "0", "Credit"},   {"-1250", "1250", "Debit"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount);
    const std::string id = "a" + std::to_string(n++);
    ASSERT_EQ(store(feed_tx(id, c.amount)), FeedStore::inserted);
    EXPECT_EQ(line_column("amount", "psd2:tink:" + id), c.stored);
    EXPECT_EQ(line_column("debit_credit", "psd2:tink:" + id), c.side);
  }
  // A foreign currency is kept, so booking converts it; none stays none.
  ASSERT_EQ(store(feed_tx("usd", "-40", "2024-06-14", "Hosting", std::nullopt, "USD")),
            FeedStore::inserted);
  EXPECT_EQ(line_column("currency", "psd2:tink:usd"), "USD");
  ASSERT_EQ(store(feed_tx("none", "-40", "2024-06-14", "Hosting", std::nullopt, std::nullopt)),
            FeedStore::inserted);
  EXPECT_EQ(line_column("currency", "psd2:tink:none"), "<null>");
}

TEST_F(Psd2ImportTest, FeedLinesGetTheMatchersProposals) {
  ASSERT_EQ(store(feed_tx("jansen", "1210.00", "2024-04-02", "Betaling factuur", "Jansen BV")),
            FeedStore::inserted);
  EXPECT_EQ(line_column("suggested_relation_id", "psd2:tink:jansen"), "DEB001");
  EXPECT_EQ(line_column("counterparty_name", "psd2:tink:jansen"), "Jansen BV");
}

TEST_F(Psd2ImportTest, DatesAreStoredAsDaysAndALineWithoutOneIsStoredNowhere) {
  ASSERT_EQ(store(feed_tx("dt", "5", "2024-06-14T10:15:00Z")), FeedStore::inserted);
  EXPECT_EQ(line_column("statement_date", "psd2:tink:dt"), "2024-06-14");
  for (const char* bad : {"", "14-06-2024", "2024-13-01", "2024-06-14X", "2024-06-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(store(feed_tx(std::string("bad") + bad, "5", bad)), FeedStore::unreadable);
  }
  EXPECT_EQ(staging_lines(), 1);
}

TEST(Psd2FeedReadersTest, AmountsAreReadFromTheTextAsWritten) {
  struct Case {
    std::string json;
    std::optional<std::string> amount;
  };
  const std::vector<Case> cases = {
      {"12.34", "12.34"},
      {"-12.5", "-12.5"},
      {"0", "0"},
      {"1e2", "100"},
      {"0.1", "0.1"},
      {"123456789012345678.91", "123456789012345678.91"},
      {R"("12.50")", "12.50"},
      {R"("+7")", "7"},
      {R"("-.5")", "-0.5"},
      {R"("12,50")", std::nullopt},
      {R"(" 12")", std::nullopt},
      {R"("inf")", std::nullopt},
      {R"("NaN")", std::nullopt},
      {R"("")", std::nullopt},
      {"1e400", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Read without the whole-text check, which refuses 1e400 itself.
    const auto doc = core::json::Document::parse(c.json);
    const auto amount = psd2::read_json_amount(doc.root());
    ASSERT_EQ(amount.has_value(), c.amount.has_value());
    if (amount) {
      EXPECT_EQ(amount->to_string(), *c.amount);
    }
  }
}

TEST(Psd2FeedReadersTest, PagingEndsAtARepeatedPositionAndKnowsItsCap) {
  psd2::FeedPaging paging("Tink /transactions", 3);
  EXPECT_TRUE(paging.next_page(std::nullopt));
  EXPECT_TRUE(paging.next_page("p2"));
  auto repeated = paging.next_page("p2");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error(),
            IntegrationError::provider("Tink /transactions repeated its page position"));
  psd2::FeedPaging capped("Yapily /transactions", 2);
  EXPECT_TRUE(capped.next_page(std::nullopt));
  EXPECT_FALSE(capped.at_cap());
  EXPECT_TRUE(capped.next_page("a"));
  EXPECT_TRUE(capped.at_cap());
}

TEST_F(Psd2ImportTest, TheConsentASyncReadsWith) {
  const ProviderContext ctx = context();
  auto note_of = [&]() -> std::string {
    auto consent = psd2::load_active_consent(ctx, clock_);
    EXPECT_TRUE(consent) << (consent ? "" : consent.error().display());
    if (!consent) return "<error>";
    if (auto* done = std::get_if<SyncOutcome>(&*consent)) {
      EXPECT_EQ(done->events_processed, 0u);
      return done->note.value_or("<none>");
    }
    return "active:" + std::get<psd2::ActiveConsent>(*consent).access_token;
  };
  EXPECT_EQ(note_of(), "integrations.psd2.no_active_consent");
  const std::string empty = add_consent("BANK-A", "", "2025-03-01T07:00:00+00:00");
  EXPECT_EQ(note_of(), "integrations.psd2.no_access_token");
  add_consent("BANK-B", "tok-B", "2025-03-01T08:00:00+00:00");
  EXPECT_EQ(note_of(), "active:tok-B");

  // On its expiry the newest lapses: the older one of another bank serves.
  clock_.set(*core::Timestamp::parse_rfc3339("2025-05-30T09:00:00+00:00"));
  exec("UPDATE psd2_consents SET expires_at = '2025-06-30T00:00:00+00:00' WHERE id = ?1",
       {storage::Value(empty)});
  EXPECT_EQ(note_of(), "integrations.psd2.no_access_token");
  EXPECT_EQ(count("SELECT COUNT(*) FROM psd2_consents WHERE status = 'expired' AND "
                  "external_consent_id IS NULL"),
            1);
  // Once every consent has lapsed the run ends with the note that says so.
  clock_.set(*core::Timestamp::parse_rfc3339("2025-07-01T00:00:00+00:00"));
  EXPECT_EQ(note_of(), "integrations.psd2.consent_expired");
  EXPECT_EQ(count("SELECT COUNT(*) FROM psd2_consents WHERE status = 'active'"), 0);
  EXPECT_EQ(note_of(), "integrations.psd2.no_active_consent");
}

TEST_F(Psd2ImportTest, AStoredCredentialThatIsNotSealedIsCrypto) {
  const std::string id = add_consent("BANK-A", "tok");
  exec("UPDATE psd2_consents SET external_consent_id = 'plain-token' WHERE id = ?1",
       {storage::Value(id)});
  auto consent = psd2::load_active_consent(context(), clock_);
  ASSERT_FALSE(consent);
  EXPECT_EQ(consent.error().kind, IntegrationError::Kind::Crypto);
  EXPECT_EQ(consent.error().detail.find("plain-token"), std::string::npos);
}

// A feed line booked first; the uploaded statement of the same payment
// stores its own line beside it, and booking that one finds the first
// booking as a candidate and books nothing until forced.
TEST_F(Psd2ImportTest, TheUploadedTwinOfAFeedLineIsStoppedAsADuplicateWhenBooked) {
  ASSERT_EQ(store(feed_tx("tw-1", "-45.00", "2024-06-15", "KPN abonnement")), FeedStore::inserted);
  const std::string mt940 =
      ":20:1\n:25:NL18RABO0123459876\n:60F:C240601EUR100,00\n"
      ":61:2406150615D45,00NTRFNONREF\n:86:KPN abonnement\n"
      ":62F:C240615EUR55,00\n";
  auto staged = banking::stage_statement_file(
      db(), "default", banking::ReaderChoice{banking::StatementReader::Mt940, {}, false}, mt940,
      std::nullopt);
  ASSERT_TRUE(staged) << staged.error().display();
  EXPECT_EQ(staged->counts.stored, 1);
  EXPECT_EQ(staging_lines(), 2);
  const std::int64_t feed_line =
      count("SELECT id FROM bank_staging_lines WHERE dedup_hash = 'psd2:tink:tw-1'");
  const std::int64_t uploaded_line =
      count("SELECT id FROM bank_staging_lines WHERE dedup_hash <> 'psd2:tink:tw-1'");
  EXPECT_EQ(text("SELECT amount FROM bank_staging_lines WHERE id = ?1", {uploaded_line}), "45.00");
  EXPECT_EQ(text("SELECT amount FROM bank_staging_lines WHERE id = ?1", {feed_line}), "45");

  auto book = [&](std::int64_t line, const std::string& amount, bool force) {
    banking::StagedEntry entry;
    entry.date = "2024-06-15";
    entry.amount = amount;
    entry.credit_debit = "Debit";
    entry.description = "KPN abonnement";
    entry.counter_account_id = "4300";
    entry.staging_line_id = line;
    entry.force = force;
    return banking::book_staged_entry(*pool(), "default", std::nullopt, {"BANK", "1100", 2024},
                                      entry, {});
  };
  const banking::EntryOutcome first = book(feed_line, "45", false);
  ASSERT_TRUE(first.booked()) << (first.transaction_id ? "dup"
                                                       : first.transaction_id.error().display());
  const std::int64_t first_id = *first.transaction_id;

  const banking::EntryOutcome twin = book(uploaded_line, "45.00", false);
  ASSERT_TRUE(twin.transaction_id) << twin.transaction_id.error().display();
  ASSERT_TRUE(twin.stopped_as_duplicate());
  EXPECT_FALSE(twin.booked());
  ASSERT_EQ(twin.duplicates.size(), 1u);
  EXPECT_EQ(twin.duplicates[0].id, first_id);
  EXPECT_EQ(twin.duplicates[0].amount, "45.00");
  EXPECT_EQ(text("SELECT status FROM bank_staging_lines WHERE id = ?1", {uploaded_line}),
            "unbooked");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE journal_id = 'BANK'"), 1);

  const banking::EntryOutcome forced = book(uploaded_line, "45.00", true);
  ASSERT_TRUE(forced.booked());
  EXPECT_EQ(text("SELECT status FROM bank_staging_lines WHERE id = ?1", {uploaded_line}), "booked");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE journal_id = 'BANK'"), 2);
}

}  // namespace
}  // namespace tallvane::integrations::feed_tests
