// The review queue of drafts and the matching of provider payouts to bank
// lines, against a real database: what is listed, counted, read, rejected and
// edited, which bank line a payout claims, and that booking or rejecting the
// payout draft settles that line.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "banking/book_staging.hpp"
#include "banking/staging_identity.hpp"
#include "core/clock.hpp"
#include "integrations/confirm.hpp"
#include "integrations/integration_ops.hpp"
#include "integrations/drafts.hpp"
#include "integrations/registry.hpp"
#include "integrations/settlement_matching.hpp"
#include "integrations/store.hpp"
#include "journal/approval_seam.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::integrations {
namespace {

// Text that does not parse fails the test and yields a default Timestamp instead of an unchecked
// dereference, so the rest of the test still runs.
core::Timestamp drafts_test_instant(std::string_view rfc3339) {
  auto t = core::Timestamp::parse_rfc3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t.value_or(core::Timestamp());
}

class DraftQueueTest : public testing::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    add_company("acme", "Acme BV");
    ctx.pool = pool();
    ctx.registry = std::make_shared<ProviderRegistry>();
    own = new_integration("default", "Betalingen");
    foreign = new_integration("acme", "Acme Mollie");
    // The call hands back the matcher it replaces. The tests run with an empty one, and TearDown
    // puts the old one back so that the change does not leak into tests that follow.
    previous_matcher = journal::set_transaction_rule_matcher({});
  }
  void TearDown() override {
    journal::set_transaction_rule_matcher(previous_matcher);
    LedgerTest::TearDown();
  }

  // Uses the same two accounts as match() passes in its MollieSettlementConfig; keep the two in
  // step. On failure the test is marked failed and the id is empty.
  std::string new_integration(std::string_view company, std::string_view name) {
    NewIntegration n;
    n.company_id = std::string(company);
    n.provider = "mollie";
    n.name = std::string(name);
    n.sync_journal_id = "BANK";
    n.config =
        core::json::Json::parse(R"({"bank_account_id":"1100","bank_mollie_account_id":"1300"})");
    auto id = create_integration(ctx, n);
    EXPECT_TRUE(id);
    return id.value_or("");
  }

  // The defaults describe a waiting draft of "default"; a test names just the fields it cares
  // about. An unset status, confidence or suggestion is stored as NULL, which is different from an
  // empty string.
  struct Event {
    std::string integration_id;
    std::string company = "default";
    std::optional<std::string> status = "pending_review";
    std::optional<std::string> confidence = std::nullopt;
    std::string processed_at = "2026-12-01T10:00:00+00:00";
    std::string event_type = "payment.paid";
    std::string payload = "{}";
    std::optional<std::string> suggestion = std::nullopt;
  };
  // The id doubles as the external_id and comes from a counter, so rows do not collide within a
  // test. Company and integration are bound separately, which lets a test store an event whose
  // company differs from its integration's or whose integration does not exist.
  std::string add_event(const Event& e) {
    const std::string id = "evt-" + std::to_string(++events);
    auto opt = [](const std::optional<std::string>& v) -> storage::Value {
      if (v) return *v;
      return storage::Null{};
    };
    exec(
        "INSERT INTO integration_events (id, integration_id, company_id, provider, external_id, "
        "event_type, payload_json, processed_at, match_status, match_confidence, "
        "suggested_lines_json) VALUES (?1, ?2, ?3, 'mollie', ?1, ?4, ?5, ?6, ?7, ?8, ?9)",
        {id, e.integration_id, e.company, e.event_type, e.payload, e.processed_at, opt(e.status),
         opt(e.confidence), opt(e.suggestion)});
    return id;
  }

  std::vector<std::string> listed(std::string_view company, const DraftListFilter& filter) {
    auto drafts = list_drafts(db(), company, filter);
    // The streamed error() is evaluated only when the expectation fails, so it is not read on a
    // result that holds a value. The ids below keep the order of the query, which the callers
    // compare.
    EXPECT_TRUE(drafts) << drafts.error().display();
    std::vector<std::string> ids;
    if (drafts) {
      for (const IntegrationDraft& d : *drafts) ids.push_back(d.id);
    }
    return ids;
  }

  IntegrationContext ctx;
  std::string own;
  std::string foreign;
  int events = 0;
  journal::TransactionRuleMatcher previous_matcher;
};

TEST_F(DraftQueueTest, ListsTheCompanysDraftsByStatusNewestFirst) {
  const std::string older =
      add_event({.integration_id = own, .processed_at = "2026-12-01T09:00:00+00:00"});
  const std::string newer =
      add_event({.integration_id = own, .processed_at = "2026-12-02T09:00:00+00:00"});
  // Its time lies between the two waiting drafts, so the status filter alone keeps it out of the
  // default list.
  const std::string confirmed = add_event({.integration_id = own, .status = "confirmed"});
  add_event({.integration_id = own, .status = std::nullopt});
  add_event({.integration_id = foreign, .company = "acme"});

  struct Case {
    DraftListFilter filter;
    std::vector<std::string> expected;
  };
  // With no status given the list shows pending_review. An empty status is a value that matches
  // nothing, not a missing filter, and the comparison is case-sensitive. Limits of 0 and -5 are
  // raised to 1, which leaves the newest draft.
  const Case cases[] = {
      {{}, {newer, older}},
      {{.status = "confirmed"}, {confirmed}},
      {{.status = ""}, {}},
      {{.status = "Pending_Review"}, {}},
      {{.integration_id = own}, {newer, older}},
      // Another company's integration: the company condition still holds.
      {{.integration_id = foreign}, {}},
      {{.limit = 0}, {newer}},
      {{.limit = -5}, {newer}},
      {{.limit = 1}, {newer}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(listed("default", c.filter), c.expected)
        << c.filter.status << " " << c.filter.limit.value_or(-99);
  }
  EXPECT_EQ(clamp_draft_limit(std::nullopt), 200);
  EXPECT_EQ(clamp_draft_limit(5000), 1000);
  EXPECT_EQ(clamp_draft_limit(1000), 1000);

  // A draft whose integration is gone is not shown, nor read.
  const std::string orphan = add_event({.integration_id = "gone"});
  EXPECT_EQ(listed("default", {}), (std::vector<std::string>{newer, older}));
  auto missing = get_draft(db(), "default", orphan);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            storage::DomainError::not_found("IntegrationDraft", orphan).display());
}

TEST_F(DraftQueueTest, CountsThePendingQueueAndTheLastSevenDaysInTheStoredForm) {
  const core::Timestamp now = drafts_test_instant("2026-12-18T12:00:00+00:00");
  for (const char* confidence : {"high", "high", "medium", "low", "none"}) {
    add_event({.integration_id = own, .confidence = confidence});
  }
  add_event({.integration_id = own});  // no confidence: the total only
  add_event({.integration_id = own, .status = "confirmed", .confidence = "high"});
  // The event's own company decides, not that of its integration: this row does not count for
  // default although the integration is default's.
  add_event({.integration_id = own, .company = "acme", .confidence = "high"});
  add_event({.integration_id = "gone"});
  // Within seven days, and two hours before the bound (same date, earlier time).
  add_event({.integration_id = own,
             .status = "auto_booked",
             .processed_at = "2026-12-11T12:00:01+00:00"});
  add_event({.integration_id = own,
             .status = "auto_booked",
             .processed_at = "2026-12-11T10:00:00+00:00"});
  add_event({.integration_id = own,
             .status = "auto_booked",
             .processed_at = "2026-12-18T11:59:00.500+00:00"});

  auto counts = count_drafts(db(), "default", now);
  ASSERT_TRUE(counts) << counts.error().display();
  // Five rows with a confidence plus the one without make 6, while the split adds up to 5: 2 high,
  // 1 medium, and low and none together 2.
  EXPECT_EQ(counts->pending_total, 6);
  EXPECT_EQ(counts->pending_high, 2);
  EXPECT_EQ(counts->pending_medium, 1);
  EXPECT_EQ(counts->pending_low_or_none, 2);
  // 12:00:01 on the eleventh and 11:59:00.500 on the eighteenth count; 10:00 on the eleventh does
  // not. Comparing dates alone would give 3.
  EXPECT_EQ(counts->auto_booked_last_7d, 2);

  auto none = count_drafts(db(), "nobody", now);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->pending_total + none->auto_booked_last_7d, 0);
}

TEST_F(DraftQueueTest, ReadsOneDraftOfTheCompanyWhateverItsStatus) {
  const std::string id = add_event({.integration_id = own,
                                    .status = "rejected",
                                    .payload = R"({"id":"tr_1"})",
                                    .suggestion = "[1,2]"});
  auto d = get_draft(db(), "default", id);
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->integration_name, "Betalingen");
  EXPECT_EQ(d->match_status, "rejected");
  EXPECT_EQ(d->payload_json, R"({"id":"tr_1"})");
  EXPECT_EQ(d->suggested_lines_json, "[1,2]");
  EXPECT_EQ(d->match_reasons_json, std::nullopt);
  // Another company's draft gives the same not_found as an id that does not exist, so the answer
  // does not tell that it is there.
  auto other = get_draft(db(), "acme", id);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(),
            storage::DomainError::not_found("IntegrationDraft", id).display());
}

TEST_F(DraftQueueTest, RejectAndEditChangeOnlyAWaitingDraftOfTheCompany) {
  const std::string stored = R"({"date":"2026-12-01","description":"x","lines":[],"issues":[]})";
  struct Case {
    std::string label;
    std::string company;
    std::optional<std::string> status;
    bool changes;
  };
  // Changes need both the pending_review status and the right company; each refused case breaks
  // one of the two.
  const Case cases[] = {
      {"waiting", "default", "pending_review", true},
      {"confirmed", "default", "confirmed", false},
      {"rejected", "default", "rejected", false},
      {"before the review flow", "default", std::nullopt, false},
      {"another company's", "acme", "pending_review", false},
  };
  for (const Case& c : cases) {
    const std::string id =
        add_event({.integration_id = own, .status = c.status, .suggestion = stored});
    DraftEdit edit;
    edit.suggestion_text = R"({"date":"2026-12-02","description":"y","lines":[],"issues":[]})";
    edit.matched_relation_id = "DEB001";
    auto edited = edit_draft(db(), c.company, id, edit);
    EXPECT_EQ(edited.has_value(), c.changes) << c.label;
    if (!edited) {
      EXPECT_EQ(edited.error().display(),
                storage::DomainError::not_found("IntegrationDraft", id).display())
          << c.label;
    }
    if (!c.changes) {
      // Reads text and relation together to show that a refused edit wrote neither. COALESCE is
      // needed because joining with NULL makes the whole result NULL.
      EXPECT_EQ(text("SELECT suggested_lines_json || ' ' || COALESCE(matched_relation_id, '-') "
                     "FROM integration_events WHERE id = ?1",
                     {id}),
                stored + " -")
          << c.label;
    }
    auto rejected = reject_draft(db(), c.company, id);
    EXPECT_EQ(rejected.has_value(), c.changes) << c.label;
    EXPECT_EQ(
        text("SELECT COALESCE(match_status, '-') FROM integration_events WHERE id = ?1", {id}),
        c.changes ? "rejected" : c.status.value_or("-"))
        << c.label;
  }
  // An edit of nothing keeps every stored value.
  const std::string id = add_event({.integration_id = own, .suggestion = stored});
  ASSERT_TRUE(edit_draft(db(), "default", id, DraftEdit{}));
  EXPECT_EQ(text("SELECT suggested_lines_json FROM integration_events WHERE id = ?1", {id}),
            stored);
}

// Payouts waiting for their bank line.
class SettlementMatchingTest : public DraftQueueTest {
 protected:
  std::string add_settlement(std::string_view reference, std::string_view amount,
                             std::string_view company = "default") {
    // The payload is put together as text, so reference and amount must not hold quotes or
    // backslashes. The status marks a payout that still has no bank line; match() moves it to
    // pending_review once one is claimed.
    return add_event(
        {.integration_id = company == "default" ? own : foreign,
         .company = std::string(company),
         .status = "settlement_pending_bank",
         .event_type = "settlement.paid",
         .payload = R"({"reference":")" + std::string(reference) + R"(","amount":{"value":")" +
                    std::string(amount) +
                    R"(","currency":"EUR"},"settledAt":"2024-05-20T08:00:00+00:00"})"});
  }
  std::int64_t add_line(std::string_view description, std::string_view amount,
                        std::string_view side = "Credit", std::string_view status = "unbooked",
                        std::string_view company = "default") {
    exec(
        "INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, "
        "description, status, dedup_hash) VALUES (?1, '2024-05-20', ?2, ?3, ?4, ?5, ?6)",
        {std::string(company), std::string(amount), std::string(side), std::string(description),
         std::string(status), "h" + std::to_string(++lines)});
    return db().last_insert_rowid();
  }
  std::size_t match(std::string_view company = "default") {
    // On failure the count falls back to 999, so a failed call cannot pass for a run that matched
    // 0 or 1 payouts.
    auto n = match_mollie_settlements(*pool(), company, company == "default" ? own : foreign,
                                      MollieSettlementConfig{"1100", "1300"},
                                      drafts_test_instant("2026-12-18T12:00:00+00:00"));
    EXPECT_TRUE(n) << n.error().display();
    return n.value_or(999);
  }
  std::string status_of(const std::string& event) {
    return text("SELECT match_status FROM integration_events WHERE id = ?1", {event});
  }
  int lines = 0;
};

TEST(SettlementReferenceToken, WholeTokensOnly) {
  struct Case {
    std::string description;
    std::string reference;
    bool found;
  };
  // Letter case is ignored, and brackets, spaces or a closing full stop may surround the
  // reference. A letter or digit next to it, or a hyphen or dot that joins it to more text, makes
  // it part of a longer token. In "STL-10 en STL-1" the search goes on past the first partial hit.
  // An underscore stands for itself, and an empty reference is never found.
  const Case cases[] = {
      {"Uitbetaling STL-1", "STL-1", true},
      {"uitbetaling stl-1 mollie", "STL-1", true},
      {"(STL-1)", "STL-1", true},
      {"Mollie STL-1.", "STL-1", true},
      {"Mollie STL-10", "STL-1", false},
      {"Mollie XSTL-1", "STL-1", false},
      {"Mollie STL-1-2", "STL-1", false},
      {"Mollie 2.STL-1", "STL-1", false},
      {"STL-10 en STL-1", "STL-1", true},
      {"STLX1", "STL_1", false},
      {"anything", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reference_token_in(c.description, c.reference), c.found)
        << c.description << " / " << c.reference;
  }
}

TEST_F(SettlementMatchingTest, APayoutClaimsItsOneExactIncomingLine) {
  struct Case {
    std::string label;
    std::string description;
    std::string amount;
    std::string side;
    std::string status;
    bool matched;
  };
  // Amounts are compared by value and without tolerance: 250 equals 250.00, while 250.004 is
  // refused even though it rounds to the same cents. The line must also be incoming and still
  // unbooked.
  const Case cases[] = {
      {"reference and amount", "Mollie uitbetaling STL-1", "250", "Credit", "unbooked", true},
      {"a longer reference", "Mollie uitbetaling STL-10", "250.00", "Credit", "unbooked", false},
      {"a wildcard in the reference", "Mollie uitbetaling STLX1", "250.00", "Credit", "unbooked",
       false},
      {"a fraction of a cent off", "Mollie STL-1", "250.004", "Credit", "unbooked", false},
      {"money going out", "Mollie STL-1", "250.00", "Debit", "unbooked", false},
      {"already booked", "Mollie STL-1", "250.00", "Credit", "booked", false},
      {"dismissed", "Mollie STL-1", "250.00", "Credit", "dismissed", false},
  };
  for (const Case& c : cases) {
    // Clearing both tables keeps a payout or line left unmatched by one case from pairing up in
    // the next.
    exec("DELETE FROM bank_staging_lines");
    exec("DELETE FROM integration_events");
    // In a SQL LIKE pattern the underscore would stand for any one character and let STL_1 match
    // STLX1, so this case needs its own reference.
    const std::string reference = c.label == "a wildcard in the reference" ? "STL_1" : "STL-1";
    const std::string event = add_settlement(reference, "250.00");
    const std::int64_t line = add_line(c.description, c.amount, c.side, c.status);
    EXPECT_EQ(match(), c.matched ? 1u : 0u) << c.label;
    EXPECT_EQ(status_of(event), c.matched ? "pending_review" : "settlement_pending_bank")
        << c.label;
    // A match leaves a claim row that ties the event to the line, and a refused line leaves none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM settlement_line_claims WHERE staging_line_id = ?1 AND "
                    "event_id = ?2",
                    {line, event}),
              c.matched ? 1 : 0)
        << c.label;
  }
  // The matched event carries the payout draft and its reason.
  exec("DELETE FROM bank_staging_lines");
  exec("DELETE FROM integration_events");
  const std::string matched = add_settlement("STL-1", "250.00");
  add_line("Mollie STL-1", "250.00");
  ASSERT_EQ(match(), 1u);
  EXPECT_EQ(text("SELECT match_confidence || ' ' || match_reasons_json FROM integration_events "
                 "WHERE id = ?1",
                 {matched}),
            R"(high [{"i18n_key":"match.reason.settlement_bank_reference","detail":"STL-1"}])");
  auto draft = parse_suggested_booking(
      text("SELECT suggested_lines_json FROM integration_events WHERE id = ?1", {matched}));
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->date, "2024-05-20");
  ASSERT_EQ(draft->lines.size(), 2u);
  EXPECT_EQ(draft->lines[0].account_id, "1100");
  EXPECT_EQ(draft->lines[0].debit, testing::dec("250.00"));
  EXPECT_EQ(draft->lines[1].account_id, "1300");
  EXPECT_TRUE(draft->issues.empty());
  // A second call finds nothing new.
  EXPECT_EQ(match(), 0u);
}

TEST_F(SettlementMatchingTest, OneLinePaysOnePayoutAndTwoLinesWaitForAPerson) {
  const std::string first = add_settlement("STL-7", "99.95");
  const std::string second = add_settlement("STL-7", "99.95");
  add_line("Mollie STL-7", "99.95");
  // Both payouts fit the one line; the first stored gets it, and the second keeps waiting rather
  // than sharing the claim.
  EXPECT_EQ(match(), 1u);
  EXPECT_EQ(status_of(first), "pending_review");
  EXPECT_EQ(status_of(second), "settlement_pending_bank");
  // A claimed line no longer counts as available, although no booking has been made yet.
  EXPECT_FALSE(unbooked_bank_line_exists(db(), "default", "STL-7", testing::dec("99.95")));

  // Two lines could pay the same payout: nobody guesses which.
  const std::string ambiguous = add_settlement("STL-8", "10.00");
  add_line("Mollie STL-8 deel 1", "10.00");
  add_line("Mollie STL-8 deel 2", "10.00");
  // This check asks whether any fitting line exists, so two lines give true, while match() needs
  // exactly one and claims neither. The amount 10 equals the stored 10.00.
  EXPECT_TRUE(unbooked_bank_line_exists(db(), "default", "STL-8", testing::dec("10")));
  EXPECT_EQ(match(), 0u);
  EXPECT_EQ(status_of(ambiguous), "settlement_pending_bank");

  // Another company's line is not this company's payout.
  const std::string acme = add_settlement("STL-9", "5.00", "acme");
  add_line("Mollie STL-9", "5.00");
  EXPECT_EQ(match("acme"), 0u);
  EXPECT_EQ(status_of(acme), "settlement_pending_bank");
}

TEST_F(SettlementMatchingTest, BookingThePayoutBooksItsLineAndRejectingFreesIt) {
  const std::string booked = add_settlement("STL-20", "250.00");
  const std::int64_t line = add_line("Mollie STL-20", "250.00");
  ASSERT_EQ(match(), 1u);
  auto confirmed = confirm_integration_draft(*pool(), "default", booked, std::nullopt, false);
  ASSERT_TRUE(confirmed) << confirmed.error().display();
  // Confirming closes the bank line together with the draft and stores the transaction id on it,
  // which links the line to its booking.
  EXPECT_EQ(text("SELECT status || ' ' || booked_transaction_id FROM bank_staging_lines WHERE "
                 "id = ?1",
                 {line}),
            "booked " + std::to_string(confirmed->transaction_id));

  // Rejected: the line is free for the next payout that carries it.
  const std::string rejected = add_settlement("STL-21", "40.00");
  const std::int64_t free_line = add_line("Mollie STL-21", "40.00");
  ASSERT_EQ(match(), 1u);
  // Rejecting removes the claim. If it stayed, the line would be held by a payout that is no
  // longer waiting to be booked.
  ASSERT_TRUE(reject_draft(db(), "default", rejected));
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM settlement_line_claims WHERE staging_line_id = ?1", {free_line}),
      0);
  EXPECT_EQ(text("SELECT status FROM bank_staging_lines WHERE id = ?1", {free_line}), "unbooked");

  // A claimed line booked another way meanwhile: the payout is not booked twice.
  const std::string late = add_settlement("STL-22", "12.00");
  const std::int64_t taken = add_line("Mollie STL-22", "12.00");
  ASSERT_EQ(match(), 1u);
  // Set directly, with no booked_transaction_id, so the line is booked but names no transaction.
  // Compare the twin tests, where the id is known and the draft ends as bank_line_booked.
  exec("UPDATE bank_staging_lines SET status = 'booked' WHERE id = ?1", {taken});
  const std::int64_t before = count("SELECT COUNT(*) FROM transactions");
  auto refused = confirm_integration_draft(*pool(), "default", late, std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), IntegrationError::bank_line_booked(late));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), before);
  // Nothing names the booking that holds it: the draft stays for a person.
  EXPECT_EQ(status_of(late), "pending_review");
}

// A bank-feed line and the uploaded statement line of one movement.
class PayoutTwinTest : public SettlementMatchingTest {
 protected:
  // The psd2 prefix in the hash and the aggregator's account id mark a line from the feed;
  // statement_line gives a plain hash and an IBAN. Date, side and default amount are equal, so the
  // two pass for one movement.
  std::int64_t feed_line(std::string_view description, std::string_view amount = "250.00") {
    return add_twin_line(description, amount, "psd2:tink:" + std::to_string(++lines), "tink-acc-1");
  }
  std::int64_t statement_line(std::string_view description, std::string_view amount = "250.00",
                              std::string_view own_account = "NL91 ABNA 0417 1643 00") {
    return add_twin_line(description, amount, "h" + std::to_string(++lines), own_account);
  }
  std::int64_t add_twin_line(std::string_view description, std::string_view amount,
                             const std::string& hash, std::string_view own_account) {
    // No status is given, so the line starts with the table's default, which the matching accepts
    // as waiting.
    exec(
        "INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, "
        "description, bank_account_iban, dedup_hash) VALUES ('default', '2024-05-20', ?1, "
        "'Credit', ?2, ?3, ?4)",
        {std::string(amount), std::string(description), std::string(own_account), hash});
    return db().last_insert_rowid();
  }
  std::string line_state(std::int64_t line) {
    return text(
        "SELECT status || ' ' || COALESCE(booked_transaction_id, '-') FROM bank_staging_lines "
        "WHERE id = ?1",
        {line});
  }
  // The bank screen's booking of `line`: 250.00 in, against the Mollie
  // balance, settling what rests on the line when `settle`.
  std::int64_t book_on_bank_screen(std::int64_t line, bool settle) {
    banking::StagedEntry entry;
    entry.date = "2024-05-20";
    entry.amount = "250.00";
    entry.credit_debit = "Credit";
    entry.description = text("SELECT description FROM bank_staging_lines WHERE id = ?1", {line});
    // The same balance account the payout draft would credit, so the clerk's booking and the draft
    // stand for the same entry: 1100 debit, 1300 credit, 250.00.
    entry.counter_account_id = "1300";
    entry.staging_line_id = line;
    entry.force = true;
    // Passes the booked line and its new transaction on to the settling of payout claims. Without
    // the hook the line is booked just the same, and the payout is left for the confirmation to
    // sort out.
    const banking::StagedLineBooked hook = [](storage::Connection& conn, std::int64_t id,
                                              std::int64_t transaction_id) {
      return settle_payout_claims_on_booked_line(conn, "default", id, transaction_id);
    };
    const banking::EntryOutcome booked = banking::book_staged_entry(
        *pool(), "default", std::nullopt, {"BANK", "1100", 2024}, entry,
        settle ? hook : banking::StagedLineBooked{});
    EXPECT_TRUE(booked.booked()) << (booked.transaction_id ? "duplicate"
                                                           : booked.transaction_id.error().display());
    return booked.transaction_id.value_or(0);
  }
  std::string event_state(const std::string& event) {
    return text(
        "SELECT match_status || ' ' || COALESCE(transaction_id, '-') FROM integration_events "
        "WHERE id = ?1",
        {event});
  }
};

TEST(StagingTwins, OneMovementThroughTwoSources) {
  // The reference movement. Every case changes a copy of it, so a case shows exactly the fields
  // that differ.
  const banking::StagingMovement statement{"statement", "NL91ABNA0417164300", "2024-05-20",
                                           "Credit", testing::dec("250.00")};
  const auto with = [&](auto change) {
    banking::StagingMovement m = statement;
    change(m);
    return m;
  };
  struct Case {
    std::string label;
    banking::StagingMovement other;
    bool twin;
  };
  // A feed line and a statement line are twins when date, side and amount agree; a differing
  // account does not stop them, since a feed may name it by its own id. Within the same source a
  // different spelling of the account does not make a twin. Amounts compare by value: 250 fits
  // 250.00, 250.01 does not.
  const Case cases[] = {
      {"a feed line, the aggregator's account id",
       with([](auto& m) { m.source = "psd2:tink"; m.own_account = "tink-acc-1"; }), true},
      {"a feed line, amount written unscaled",
       with([](auto& m) { m.source = "psd2:yapily"; m.amount = testing::dec("250"); }), true},
      {"another statement naming the account another way",
       with([](auto& m) { m.own_account = "nl91 abna 0417 1643 00"; }), false},
      {"a feed line of another day", with([](auto& m) { m.source = "psd2:tink"; m.date = "2024-05-21"; }),
       false},
      {"a feed line of another amount",
       with([](auto& m) { m.source = "psd2:tink"; m.amount = testing::dec("250.01"); }), false},
      {"a feed line going out", with([](auto& m) { m.source = "psd2:tink"; m.side = "Debit"; }),
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(banking::staging_lines_twin(statement, c.other), c.twin) << c.label;
    EXPECT_EQ(banking::staging_lines_twin(c.other, statement), c.twin) << c.label;
  }
  // Two statements are twins only as different sources; the same source
  // tells its own lines apart.
  banking::StagingMovement other_statement = statement;
  EXPECT_FALSE(banking::staging_lines_twin(statement, other_statement));
}

TEST_F(PayoutTwinTest, BothTwinsWaitingThePayoutClaimsOneAndBooksBoth) {
  const std::string payout = add_settlement("STL-30", "250.00");
  const std::int64_t feed = feed_line("Mollie uitbetaling STL-30");
  const std::int64_t statement = statement_line("MOLLIE B.V. STL-30");
  const std::int64_t bookings = count("SELECT COUNT(*) FROM transactions");
  // Two lines carry the reference and amount, yet this counts as one match: as twins they are one
  // movement, unlike the two alike lines that block a match.
  ASSERT_EQ(match(), 1u);
  EXPECT_EQ(count("SELECT staging_line_id FROM settlement_line_claims WHERE event_id = ?1",
                  {payout}),
            feed);
  auto confirmed = confirm_integration_draft(*pool(), "default", payout, std::nullopt, false);
  ASSERT_TRUE(confirmed) << confirmed.error().display();
  const std::string by = "booked " + std::to_string(confirmed->transaction_id);
  EXPECT_EQ(line_state(feed), by);
  EXPECT_EQ(line_state(statement), by);
  // One transaction closes both lines; a second one would count the same 250.00 twice.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), bookings + 1);

  // Two statement lines alike are two movements: nobody guesses.
  const std::string two = add_settlement("STL-31", "250.00");
  statement_line("MOLLIE B.V. STL-31");
  // Both come from statements, so the different account does not make them twins and the payout
  // has two candidates.
  statement_line("MOLLIE B.V. STL-31", "250.00", "NL02RABO0123456789");
  EXPECT_EQ(match(), 0u);
  EXPECT_EQ(status_of(two), "settlement_pending_bank");
}

TEST_F(PayoutTwinTest, ATwinBookedOnTheBankScreenFirstSettlesThePayout) {
  const std::string payout = add_settlement("STL-32", "250.00");
  const std::int64_t feed = feed_line("Mollie uitbetaling STL-32");
  const std::int64_t statement = statement_line("MOLLIE B.V. STL-32");
  const std::int64_t bookings = count("SELECT COUNT(*) FROM transactions");
  // Booked before any matching ran, so there is no claim yet for the hook to settle.
  const std::int64_t clerk = book_on_bank_screen(statement, true);
  ASSERT_NE(clerk, 0);
  // Returns 0 because no draft is put up for review, yet the payout does not stay waiting: it is
  // closed as bank_line_booked with the clerk's transaction, and the feed line carries the same
  // id.
  EXPECT_EQ(match(), 0u);
  EXPECT_EQ(event_state(payout), "bank_line_booked " + std::to_string(clerk));
  EXPECT_EQ(line_state(feed), "booked " + std::to_string(clerk));
  EXPECT_EQ(count("SELECT COUNT(*) FROM settlement_line_claims"), 0);
  auto refused = confirm_integration_draft(*pool(), "default", payout, std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), IntegrationError::bank_line_booked(payout));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), bookings + 1);
}

TEST_F(PayoutTwinTest, ATwinBookedAfterTheDraftSettlesItAndItsConfirmationIsRefused) {
  struct Case {
    std::string label;
    bool settled_by_the_bank_screen;
  };
  for (const Case& c : {Case{"the bank screen settles the draft", true},
                        Case{"the confirmation finds the booked twin", false}}) {
    SCOPED_TRACE(c.label);
    // The loop shares one database, so claims of the first case are removed; a reference per case
    // keeps its lines out of the second.
    exec("DELETE FROM settlement_line_claims");
    const std::string reference = c.settled_by_the_bank_screen ? "STL-33" : "STL-34";
    const std::string payout = add_settlement(reference, "250.00");
    const std::int64_t feed = feed_line("Mollie uitbetaling " + reference);
    // The claim is made while the feed line is alone; the statement twin arrives afterwards and
    // carries no claim itself.
    ASSERT_EQ(match(), 1u);
    const std::int64_t statement = statement_line("MOLLIE B.V. " + reference);
    const std::int64_t bookings = count("SELECT COUNT(*) FROM transactions");
    // With the hook the draft can be settled during this booking. Without it, the draft remains
    // for the confirmation, which has to look at the twin of the claimed line to find the clerk's
    // transaction.
    const std::int64_t clerk = book_on_bank_screen(statement, c.settled_by_the_bank_screen);
    ASSERT_NE(clerk, 0);
    auto refused = confirm_integration_draft(*pool(), "default", payout, std::nullopt, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), IntegrationError::bank_line_booked(payout));
    EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), bookings + 1);
    // The refusal still saves its result: the payout points to the clerk's transaction, the feed
    // line is booked on it and the claim is gone. A rollback of the whole confirmation would lose
    // this in the second case.
    EXPECT_EQ(event_state(payout), "bank_line_booked " + std::to_string(clerk));
    EXPECT_EQ(line_state(feed), "booked " + std::to_string(clerk));
    EXPECT_EQ(count("SELECT COUNT(*) FROM settlement_line_claims WHERE event_id = ?1", {payout}),
              0);
  }
}

TEST_F(PayoutTwinTest, DeletingTheIntegrationFreesTheLinesItsPayoutsClaimed) {
  const std::string payout = add_settlement("STL-35", "250.00");
  const std::int64_t line = feed_line("Mollie uitbetaling STL-35");
  ASSERT_EQ(match(), 1u);
  // Deleting must remove the claims along with the integration's events. A claim left behind would
  // keep the line blocked, since no draft remains that could be rejected.
  auto deleted = delete_company_integration(*pool(), own, "default", core::system_clock());
  ASSERT_TRUE(deleted) << deleted.error().display();
  EXPECT_EQ(count("SELECT COUNT(*) FROM settlement_line_claims WHERE staging_line_id = ?1",
                  {line}),
            0);

  // The payout of the integration that follows claims the line.
  own = new_integration("default", "Mollie opnieuw");
  // The helpers read `own`, so this payout and the matching below belong to the new integration.
  const std::string next = add_settlement("STL-35", "250.00");
  // Matches because the line is free again; with the old claim in place this would be 0.
  EXPECT_EQ(match(), 1u);
  EXPECT_EQ(status_of(next), "pending_review");
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE id = ?1", {payout}), 0);
}

}  // namespace
}  // namespace tallvane::integrations
