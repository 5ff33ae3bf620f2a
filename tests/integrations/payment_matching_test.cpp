// The payment matcher on a real company: the four rules in their order, the
// amount-and-date rule against open receivable items compared exactly, the
// receivable account the invoice was booked on, and database failures that
// count as nothing found.
#include "integrations/mollie/payment_matching.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "journal/journal_service.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::integrations {
namespace {

using core::json::Json;
using testing::C;
using testing::D;
using testing::dec;

TEST(ExtractInvoiceNumber, TakesTheFirstInvoiceLikeToken) {
  struct Case {
    std::string text;
    std::optional<std::string> token;
  };
  // A run of two digits is too short, so "12 en 345" skips to 345, and 21 digits are too many. The
  // token may begin inside a word: ABCDE123 gives E123. A date like 12/03/2024 passes as well;
  // that does little harm, because a token leads to a match only if an invoice carries exactly
  // that reference.
  const std::vector<Case> cases = {
      {"Factuur 2024-0012", "2024-0012"},
      {"INV-2024-001 betaling", "INV-2024-001"},
      {"F2024", "F2024"},
      {"ABCDE123", "E123"},
      {"order 12", std::nullopt},
      {"ord_12345", "ord_12345"},
      {"Caf\xC3\xA9 2024-001", "2024-001"},
      {"betaald 12/03/2024", "12/03/2024"},
      {"INV-" + std::string(21, '7'), std::nullopt},
      {"", std::nullopt},
      {"12 en 345", "345"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(extract_invoice_number(c.text), c.token);
  }
}

// Books invoices and payments through the journal service and lets the matcher read them back, so
// the tests depend on real ledger lines and not on prepared match data.
class PaymentMatchTest : public testing::LedgerTest {
 protected:
  // A sales invoice: receivable debit with its reference, revenue credit.
  std::int64_t invoice(const std::string& day, const std::string& ref, const std::string& amount,
                       const std::string& relation = "DEB001", bool doc_ref = false) {
    storage::Transaction t = testing::booking("VERK", day, "Factuur " + ref,
                                              {{"1300", amount, D, relation}, {"8000", amount, C}});
    // The reference goes on the receivable line, in one of two fields. The matcher has to find an
    // invoice by either one.
    if (doc_ref) {
      t.lines[0].doc_ref = ref;
    } else {
      t.lines[0].invoice_ref = ref;
    }
    auto id = journal::create_transaction(db(), t);
    // A function that returns a value cannot use ASSERT, which returns without one. A failed
    // booking is reported here and gives 0, so the test runs on and its later checks fail too.
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : 0;
  }
  // A payment received on invoice `ref`: bank debit, receivable credit.
  std::int64_t paid(const std::string& day, const std::string& ref, const std::string& amount) {
    storage::Transaction t = testing::booking("BANK", day, "Ontvangst " + ref,
                                              {{"1100", amount, D}, {"1300", amount, C, "DEB001"}});
    // The reference stands on the credit line of 1300, so invoice and payment share a reference
    // and an account and differ only in the side they are booked on.
    t.lines[1].invoice_ref = ref;
    auto id = journal::create_transaction(db(), t);
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : 0;
  }
  MatchResult match(PaymentMatchInput input) {
    if (input.external_id.empty()) input.external_id = "tr_test";
    return match_payment(*pool(), "default", input);
  }
  // Sets no date and no description, so the rules on text and on amount have nothing to work with.
  // A no_match therefore really comes from the metadata.
  static PaymentMatchInput with_metadata(Json metadata) {
    PaymentMatchInput in;
    in.amount = dec("10.00");
    in.metadata = std::move(metadata);
    return in;
  }
  static PaymentMatchInput dated(const std::string& amount, const std::string& date) {
    PaymentMatchInput in;
    in.currency = "EUR";
    in.amount = dec(amount);
    in.date = date;
    return in;
  }
  // With no reason or more than one it returns the count, such as <2>. That equals no key, so the
  // comparison fails and the message shows how many there were.
  static std::string reason(const MatchResult& r) {
    return r.reasons.size() == 1 ? r.reasons[0].i18n_key
                                 : "<" + std::to_string(r.reasons.size()) + ">";
  }
};

TEST_F(PaymentMatchTest, MetadataInvoiceIdIsAStrictIntegerOfTheCompany) {
  // The invoice is for 50.00 while with_metadata pays 10.00: an id in the metadata is taken
  // without comparing amounts.
  const std::int64_t inv = invoice("2024-04-02", "2024-0050", "50.00");
  const std::string id = std::to_string(inv);
  // Another company's booking 900 is not this company's.
  add_company("other", "Ander BV");
  exec(
      "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
      "fiscal_year, date) VALUES ('other', 900, 'VERK', 'x', 3, 2024, '2024-03-01')");

  struct Case {
    std::string name;
    Json metadata;
    std::string reason;
    std::optional<std::string> invoice;
    std::optional<std::string> detail;
  };
  // Only text counts as an id, so the right number given as a JSON number finds nothing. A plus
  // sign is accepted: the invoice is then named by its plain id, while the detail keeps the text
  // as received. Twenty nines exceed a 64-bit integer, whose maximum has 19 digits, and must not
  // wrap round to another id. An unknown invoice does not end the search, as the relation is tried
  // next.
  const std::vector<Case> cases = {
      {"string id", {{"invoice_id", id}}, "match.reason.metadata_invoice_id", id, id},
      {"plus sign", {{"invoice_id", "+" + id}}, "match.reason.metadata_invoice_id", id, "+" + id},
      {"number", {{"invoice_id", inv}}, "match.reason.no_match", std::nullopt, std::nullopt},
      {"empty", {{"invoice_id", ""}}, "match.reason.no_match", std::nullopt, std::nullopt},
      {"lone sign", {{"invoice_id", "-"}}, "match.reason.no_match", std::nullopt, std::nullopt},
      {"trailing letter",
       {{"invoice_id", id + "a"}},
       "match.reason.no_match",
       std::nullopt,
       std::nullopt},
      {"leading blank",
       {{"invoice_id", " " + id}},
       "match.reason.no_match",
       std::nullopt,
       std::nullopt},
      {"out of range",
       {{"invoice_id", "99999999999999999999"}},
       "match.reason.no_match",
       std::nullopt,
       std::nullopt},
      {"other company",
       {{"invoice_id", "900"}},
       "match.reason.no_match",
       std::nullopt,
       std::nullopt},
      {"unknown invoice, known relation",
       {{"invoice_id", "901"}, {"relation_id", "DEB001"}},
       "match.reason.metadata_relation_id",
       std::nullopt,
       "DEB001"},
      {"unknown relation",
       {{"relation_id", "DEB999"}},
       "match.reason.no_match",
       std::nullopt,
       std::nullopt},
      {"null metadata", Json(), "match.reason.no_match", std::nullopt, std::nullopt},
      {"array metadata", Json::array({id}), "match.reason.no_match", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MatchResult r = match(with_metadata(c.metadata));
    EXPECT_EQ(reason(r), c.reason);
    EXPECT_EQ(r.matched_invoice_id, c.invoice);
    if (!r.reasons.empty()) {
      EXPECT_EQ(r.reasons[0].detail, c.detail);
    }
    if (c.invoice) {
      EXPECT_EQ(r.confidence, MatchConfidence::High);
      EXPECT_EQ(r.matched_relation_id, "DEB001");
      EXPECT_EQ(r.matched_receivable_account_id, "1300");
    }
    if (c.reason == "match.reason.metadata_relation_id") {
      EXPECT_EQ(r.confidence, MatchConfidence::High);
      EXPECT_EQ(r.matched_relation_id, "DEB001");
      // A relation alone names no invoice, so there is no booking from which the receivable
      // account could be taken.
      EXPECT_FALSE(r.matched_receivable_account_id);
    }
    if (c.reason == "match.reason.no_match") {
      // Compares the whole result, so a leftover relation or account would fail as well.
      EXPECT_EQ(r, no_match_result());
    }
  }
}

TEST_F(PaymentMatchTest, InvoiceNumberInDescriptionFindsTheInvoiceNotAnEarlierPayment) {
  const std::int64_t by_doc = invoice("2024-04-02", "INV-0042", "42.00", "DEB001", true);
  // A payment booked against 2024-0077 before the invoice itself was entered.
  paid("2024-04-01", "2024-0077", "77.00");
  // Entered after the payment although it bears the same reference. Taking the first line that
  // carries 2024-0077 would give the payment; the match has to be the booking that debits the
  // receivable account.
  const std::int64_t by_ref = invoice("2024-04-03", "2024-0077", "77.00");
  invoice("2024-04-04", "inv-0099", "99.00");

  struct Case {
    std::string description;
    std::optional<std::int64_t> invoice;
    std::optional<std::string> detail;
  };
  const std::vector<Case> cases = {
      {"Betaling factuur INV-0042", by_doc, "INV-0042"},
      {"Factuur 2024-0077", by_ref, "2024-0077"},
      {"Betaling INV-0099", std::nullopt, std::nullopt},  // stored as inv-0099: exact only
      {"geen nummer", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    PaymentMatchInput in;
    in.description = c.description;
    // The amount fits none of the invoices, so a hit can come only from the reference in the text.
    in.amount = dec("1.00");
    const MatchResult r = match(in);
    if (!c.invoice) {
      EXPECT_EQ(r, no_match_result());
      continue;
    }
    EXPECT_EQ(reason(r), "match.reason.invoice_number_in_description");
    EXPECT_EQ(r.confidence, MatchConfidence::High);
    EXPECT_EQ(r.reasons[0].detail, c.detail);
    EXPECT_EQ(r.matched_invoice_id, std::to_string(*c.invoice));
    EXPECT_EQ(r.matched_relation_id, "DEB001");
    EXPECT_EQ(r.matched_receivable_account_id, "1300");
  }
}

TEST_F(PaymentMatchTest, AmountAndDateTakeOpenItemsOnlyComparedExactly) {
  struct Case {
    std::string name;
    // Run inside the loop after the ledger has been cleared, not while the table is built;
    // otherwise the invoices of all the cases would be open at once.
    std::function<void()> books;
    PaymentMatchInput input;
    std::string reason;
    std::optional<std::string> detail;
    bool names_invoice;
  };
  // The inner lambda copies day and amount because it runs long after this call has returned;
  // references to them would dangle.
  const auto one = [this](const std::string& day, const std::string& amount) {
    return [=, this] { invoice(day, "2024-0100", amount); };
  };
  // The window is 14 days to both sides: 1 and 29 March fit 15 March, while 29 February 2024 lies
  // 15 days before it. 125.5 equals 125.50 by value, but 125.504 is not rounded to it. What counts
  // is the amount still open: 200.00 less 74.50 paid leaves 125.50. Two candidates give no
  // invoice, only their number as the detail.
  const std::vector<Case> cases = {
      {"14 days before", one("2024-03-01", "125.5"), dated("125.50", "2024-03-15T10:00:00+00:00"),
       "match.reason.amount_and_date", std::nullopt, true},
      {"14 days after", one("2024-03-29", "125.50"), dated("125.5", "2024-03-15"),
       "match.reason.amount_and_date", std::nullopt, true},
      {"15 days before", one("2024-02-29", "125.50"), dated("125.50", "2024-03-15"),
       "match.reason.no_match", std::nullopt, false},
      {"a tenth of a cent off", one("2024-03-10", "125.504"), dated("125.50", "2024-03-15"),
       "match.reason.no_match", std::nullopt, false},
      {"two open items",
       [this] {
         invoice("2024-03-10", "2024-0101", "125.50");
         invoice("2024-03-11", "2024-0102", "125.50");
       },
       dated("125.50", "2024-03-15"), "match.reason.multiple_amount_candidates", "2", false},
      {"already paid",
       [this] {
         invoice("2024-03-10", "2024-0103", "125.50");
         paid("2024-03-12", "2024-0103", "125.50");
       },
       dated("125.50", "2024-03-15"), "match.reason.no_match", std::nullopt, false},
      {"what remains open after a part payment",
       [this] {
         invoice("2024-03-10", "2024-0104", "200.00");
         paid("2024-03-12", "2024-0104", "74.50");
       },
       dated("125.50", "2024-03-15"), "match.reason.amount_and_date", std::nullopt, true},
      {"credit line only",
       [this] {
         storage::Transaction note =
             testing::booking("MEM", "2024-03-10", "Creditnota",
                              {{"8000", "125.50", D}, {"1300", "125.50", C, "DEB001"}});
         note.lines[1].invoice_ref = "2024-0105";
         EXPECT_TRUE(journal::create_transaction(db(), note));
       },
       dated("125.50", "2024-03-15"), "match.reason.no_match", std::nullopt, false},
      {"no date", one("2024-03-10", "125.50"), dated("125.50", "2024-03-15"),
       "match.reason.no_match", std::nullopt, false},
      {"another currency", one("2024-03-10", "125.50"), dated("125.50", "2024-03-15"),
       "match.reason.no_match", std::nullopt, false},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    // Lines go before the transactions they belong to. The first booking of the fixture stays, so
    // each case starts from the same ledger.
    exec("DELETE FROM transaction_lines WHERE transaction_id <> ?1", {first_booking_id});
    exec("DELETE FROM transactions WHERE id <> ?1", {first_booking_id});
    c.books();
    // dated() always fills in a date and EUR, so these two cases are changed here by name.
    // Renaming one in the table would silently drop its change, which is also why the loop takes a
    // copy.
    if (c.name == "no date") c.input.date.reset();
    if (c.name == "another currency") c.input.currency = "USD";
    const MatchResult r = match(c.input);
    EXPECT_EQ(reason(r), c.reason);
    if (!r.reasons.empty()) {
      EXPECT_EQ(r.reasons[0].detail, c.detail);
    }
    EXPECT_EQ(r.matched_invoice_id.has_value(), c.names_invoice);
    if (c.names_invoice) {
      // Amount and date are weaker evidence than an id or an invoice number, so the confidence is
      // Medium here and High for the other rules.
      EXPECT_EQ(r.confidence, MatchConfidence::Medium);
      EXPECT_EQ(r.matched_relation_id, "DEB001");
      EXPECT_EQ(r.matched_receivable_account_id, "1300");
    }
  }
}

TEST_F(PaymentMatchTest, RulesRunInOrderAndTheFirstHitWins) {
  const std::int64_t by_meta = invoice("2024-03-10", "2024-0200", "60.00");
  const std::int64_t by_text = invoice("2024-03-11", "2024-0201", "60.00");
  // Both invoices are open for 60.00 within the window, so all the inputs could lead somewhere.
  // Taking them away one at a time shows which rule answers: first the metadata, then the number
  // in the text, and last the amount, which finds two and names neither.
  PaymentMatchInput in = dated("60.00", "2024-03-15");
  in.description = "Factuur 2024-0201";
  in.metadata = Json{{"invoice_id", std::to_string(by_meta)}};
  EXPECT_EQ(match(in).matched_invoice_id, std::to_string(by_meta));
  in.metadata.reset();
  EXPECT_EQ(match(in).matched_invoice_id, std::to_string(by_text));
  in.description.clear();
  EXPECT_EQ(reason(match(in)), "match.reason.multiple_amount_candidates");
}

TEST_F(PaymentMatchTest, ADatabaseFailureCountsAsNothingFound) {
  const std::int64_t inv = invoice("2024-03-10", "2024-0300", "30.00");
  PaymentMatchInput in = dated("30.00", "2024-03-15");
  in.description = "Factuur 2024-0300";
  in.metadata = Json{{"invoice_id", std::to_string(inv)}};
  // Shows that the input matches while the table is there; without this the empty result below
  // would prove little.
  ASSERT_EQ(match(in).matched_invoice_id, std::to_string(inv));
  // The input gives the rules on id, text and amount something to find, and each of them needs the
  // lines. With the table gone the failures must add up to an ordinary no_match, not to an error
  // for the caller.
  exec("ALTER TABLE transaction_lines RENAME TO transaction_lines_away");
  EXPECT_EQ(match(in), no_match_result());
  // Puts the table back so that the fixture finds its schema whole when the test ends.
  exec("ALTER TABLE transaction_lines_away RENAME TO transaction_lines");
}

TEST(ForeignCurrency, ComparedWithTheCompanysCurrency) {
  // A payment without a currency is taken to be in the company's own. Case is ignored, but the
  // code is compared whole, so EURO is not EUR.
  EXPECT_FALSE(is_foreign_currency("", "EUR"));
  EXPECT_FALSE(is_foreign_currency("EUR", "EUR"));
  EXPECT_FALSE(is_foreign_currency("eur", "EUR"));
  EXPECT_TRUE(is_foreign_currency("USD", "EUR"));
  EXPECT_TRUE(is_foreign_currency("EURO", "EUR"));
  SuggestedBooking draft{"2024-03-15", "x", {SuggestedLine{"1105", dec("1"), {}, "a", {}, {}}}, {}};
  // The suggested line is removed and the issue put in its place, so a foreign amount cannot be
  // booked as if it were in the company's currency.
  mark_foreign_currency_draft(draft);
  EXPECT_TRUE(draft.lines.empty());
  EXPECT_EQ(draft.issues, std::vector<std::string>{std::string(kIssueForeignCurrency)});
}

}  // namespace
}  // namespace tallvane::integrations
