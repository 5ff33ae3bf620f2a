/*
 * Passes a reported payment down a chain of rule functions on one pooled connection, each handing
 * back nothing so that the next may try. match_payment reads the debtor account pattern once and
 * shares it with the rules that look for a receivable line. Both invoice look-ups end in
 * invoice_side and invoice_result, so a hit by id and a hit by number fill the same fields at high
 * confidence. The amount rule comes last: medium for a single candidate, low for several,
 * otherwise no match.
 */
#include "integrations/mollie/payment_matching.hpp"

#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/decimal_sum.hpp"
#include "core/text.hpp"
#include "storage/settings.hpp"

namespace tallvane::integrations {

namespace {

using core::json::Json;

bool payment_match_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool payment_match_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits with one optional leading sign, nothing else, within range.
std::optional<std::int64_t> strict_int64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!payment_match_digit(c)) return std::nullopt;
  }
  // Parsed with its sign so that the most negative value fits.
  const std::string signed_text = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  // from_chars takes no leading plus, which is why the sign was stripped and only a minus put
  // back: "+0042" gives 42. A number past the 64-bit range comes back as an error, not as a
  // clipped value.
  const auto [end, ec] =
      std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> metadata_string(const std::optional<Json>& metadata, const char* key) {
  if (!metadata) return std::nullopt;
  return core::json::string_member(*metadata, key);
}

// The value serves as an SQL LIKE pattern, so the default "130%" takes in each account id that
// begins with 130.
std::string debtor_pattern(storage::Connection& conn, std::string_view company_id) {
  return storage::setting_get(conn, company_id, "debtor_account_pattern", "130%");
}

MatchResult payment_match_result(MatchConfidence confidence, std::string key,
                                 std::optional<std::string> detail) {
  MatchResult r;
  r.confidence = confidence;
  r.reasons.push_back(MatchReason{std::move(key), std::move(detail)});
  return r;
}

// The receivable side of booking `transaction_id`: its first debit line on a
// debtor account (account and relation), else nothing; the relation falls
// back to the first line of the booking that names one.
struct InvoiceSide {
  std::optional<std::string> receivable_account_id;
  std::optional<std::string> relation_id;
};

// Scalar subqueries around a bare transactions row: a booking without a debtor line still yields
// its row, with nulls in the first two columns, so an absent row means the company has no such
// booking. The first two share filter and order and therefore describe the same line.
constexpr std::string_view kInvoiceSideSql =
    "SELECT (SELECT l.account_id FROM transaction_lines l WHERE l.company_id = t.company_id "
    "AND l.transaction_id = t.id AND l.debit_credit = 'Debit' AND l.account_id LIKE ?3 "
    "ORDER BY l.line_nr LIMIT 1), "
    "(SELECT l.relation_id FROM transaction_lines l WHERE l.company_id = t.company_id "
    "AND l.transaction_id = t.id AND l.debit_credit = 'Debit' AND l.account_id LIKE ?3 "
    "ORDER BY l.line_nr LIMIT 1), "
    "(SELECT l.relation_id FROM transaction_lines l WHERE l.company_id = t.company_id "
    "AND l.transaction_id = t.id AND l.relation_id IS NOT NULL ORDER BY l.line_nr LIMIT 1) "
    "FROM transactions t WHERE t.company_id = ?1 AND t.id = ?2";

std::optional<InvoiceSide> invoice_side(storage::Connection& conn, std::string_view company_id,
                                        std::int64_t transaction_id, const std::string& pattern) {
  auto row = conn.query_one(kInvoiceSideSql, {std::string(company_id), transaction_id, pattern});
  if (!row || !*row) return std::nullopt;
  InvoiceSide side;
  side.receivable_account_id = (**row).text(0);
  side.relation_id = (**row).text(1);
  if (!side.relation_id) side.relation_id = (**row).text(2);
  return side;
}

MatchResult invoice_result(MatchConfidence confidence, std::string key,
                           std::optional<std::string> detail, std::int64_t transaction_id,
                           InvoiceSide side) {
  MatchResult r = payment_match_result(confidence, std::move(key), std::move(detail));
  r.matched_invoice_id = std::to_string(transaction_id);
  r.matched_relation_id = std::move(side.relation_id);
  r.matched_receivable_account_id = std::move(side.receivable_account_id);
  return r;
}

std::optional<MatchResult> match_metadata_invoice(storage::Connection& conn,
                                                  std::string_view company_id,
                                                  const PaymentMatchInput& input,
                                                  const std::string& pattern) {
  auto text = metadata_string(input.metadata, "invoice_id");
  if (!text) return std::nullopt;
  auto id = strict_int64(*text);
  if (!id) return std::nullopt;
  auto side = invoice_side(conn, company_id, *id, pattern);
  if (!side) return std::nullopt;
  // The reason keeps the text as the metadata spelled it, while the matched id is written from the
  // parsed number: "+0042" in the reason, "42" as the id.
  return invoice_result(MatchConfidence::High, "match.reason.metadata_invoice_id", *text, *id,
                        std::move(*side));
}

// Fills in the customer only, no invoice and no receivable account. An id that is unknown under
// this company returns nothing, which leaves the payment to the later rules.
std::optional<MatchResult> match_metadata_relation(storage::Connection& conn,
                                                   std::string_view company_id,
                                                   const PaymentMatchInput& input) {
  auto relation = metadata_string(input.metadata, "relation_id");
  if (!relation) return std::nullopt;
  auto row = conn.query_one("SELECT 1 FROM relations WHERE company_id = ?1 AND id = ?2 LIMIT 1",
                            {std::string(company_id), *relation});
  if (!row || !*row) return std::nullopt;
  MatchResult r =
      payment_match_result(MatchConfidence::High, "match.reason.metadata_relation_id", *relation);
  r.matched_relation_id = *relation;
  return r;
}

std::optional<MatchResult> match_invoice_number(storage::Connection& conn,
                                                std::string_view company_id,
                                                const PaymentMatchInput& input,
                                                const std::string& pattern) {
  auto token = extract_invoice_number(input.description);
  if (!token) return std::nullopt;
  // The invoice's own receivable line first: an earlier payment that carries
  // the same reference is not the invoice.
  // Two look-ups, each on its own reference index (an OR of the two columns
  // would read every line of the company).
  auto row = conn.query_one(
      "SELECT transaction_id FROM (SELECT transaction_id, line_nr, debit_credit, account_id "
      "FROM transaction_lines WHERE company_id = ?1 AND invoice_ref = ?2 UNION ALL "
      "SELECT transaction_id, line_nr, debit_credit, account_id FROM transaction_lines "
      "WHERE company_id = ?1 AND doc_ref = ?2) "
      "ORDER BY (debit_credit = 'Debit' AND account_id LIKE ?3) DESC, transaction_id, line_nr "
      "LIMIT 1",
      {std::string(company_id), *token, pattern});
  if (!row || !*row) return std::nullopt;
  // The sort puts debtor debit lines first, then the lowest booking id: if payment 7 credits the
  // debtor and invoice 9 debits it under the same reference, 9 is taken. A line holding the
  // reference in both columns comes out of the union twice, which the one-row limit makes
  // harmless.
  const std::int64_t transaction_id = (**row).int64(0);
  auto side = invoice_side(conn, company_id, transaction_id, pattern);
  if (!side) return std::nullopt;
  return invoice_result(MatchConfidence::High, "match.reason.invoice_number_in_description", *token,
                        transaction_id, std::move(*side));
}

// Every posted line, in the company's currency, of each open item that has a
// receivable debit line of a posted booking in the date window carrying an
// invoice reference: an item is an (account, relation, reference), named
// with the first such booking, the items in the order of those bookings.
constexpr std::string_view kOpenItemLinesSql =
    "WITH window_items AS (SELECT l.account_id, l.relation_id, l.invoice_ref, "
    "MIN(t.id) AS first_id FROM transactions t JOIN transaction_lines l "
    "ON l.company_id = t.company_id AND l.transaction_id = t.id "
    "WHERE t.company_id = ?1 AND t.date >= date(?2, '-14 days') AND t.date <= date(?2, "
    "'+14 days') AND t.is_posted = 1 AND l.debit_credit = 'Debit' AND l.account_id LIKE ?3 "
    "AND l.invoice_ref IS NOT NULL AND l.invoice_ref <> '' "
    "GROUP BY l.account_id, l.relation_id, l.invoice_ref) "
    "SELECT w.first_id, w.account_id, w.relation_id, w.invoice_ref, l.debit_credit, "
    "COALESCE(l.base_amount, l.amount) FROM window_items w JOIN transaction_lines l "
    "ON l.company_id = ?1 AND l.account_id = w.account_id AND l.relation_id IS w.relation_id "
    "AND l.invoice_ref = w.invoice_ref JOIN transactions t ON t.company_id = l.company_id "
    "AND t.id = l.transaction_id AND t.is_posted = 1 "
    "ORDER BY w.first_id, w.account_id, w.relation_id, w.invoice_ref";

// One open item while its lines are read: what is still open of it (debits
// less credits) is summed exactly once its last line is in; an unreadable
// line or a sum beyond the decimal range leaves it out.
struct OpenItemSum {
  std::int64_t transaction_id = 0;
  std::string account_id;
  std::optional<std::string> relation_id;
  std::string invoice_ref;
  std::vector<core::Decimal> debits = {};
  std::vector<core::Decimal> credits = {};
  // Goes false at a line whose amount does not parse and stays so for the rest of the item,
  // because a sum lacking one line could equal the payment by chance.
  bool readable = true;

  // One booking can open several items, so its id alone would not tell them apart. The relation is
  // compared as an optional, so lines without one form an item of their own.
  bool same_item(const storage::Row& r) const {
    return r.int64(0) == transaction_id && r.str(1) == account_id && r.text(2) == relation_id &&
           r.str(3) == invoice_ref;
  }
  // An invoice of 121.00 with 21.00 already credited leaves 100.00 open, so a payment of 100.00
  // matches it and one of 121.00 does not.
  std::optional<core::Decimal> open_amount() const {
    if (!readable) return std::nullopt;
    auto debit = core::exact_sum(debits);
    auto credit = core::exact_sum(credits);
    if (!debit || !credit) return std::nullopt;
    auto open = debit->checked_sub(*credit);
    if (!open) return std::nullopt;
    return *open;
  }
};

MatchResult match_amount_and_date(storage::Connection& conn, std::string_view company_id,
                                  const PaymentMatchInput& input, const std::string& pattern) {
  // Requiring a positive amount also keeps settled items out: their open amount is zero, which no
  // payment that gets past here can equal.
  if (!input.date || !input.amount.is_positive()) return no_match_result();
  if (is_foreign_currency(input.currency, company_base_currency(conn, company_id))) {
    return no_match_result();
  }
  // Cutting off the time leaves a plain day: "2024-03-15T10:22:00Z" becomes "2024-03-15", and the
  // window runs from 2024-03-01 to 2024-03-29, both ends included. The window selects items by
  // their debit bookings only; a credit posted outside it still lowers what is open.
  const std::string day = input.date->substr(0, 10);

  std::vector<OpenItemSum> candidates;
  std::optional<OpenItemSum> item;
  // Closes the item read so far: a candidate when exactly the payment is open.
  auto close_item = [&] {
    if (!item) return;
    auto open = item->open_amount();
    if (open && *open == input.amount) candidates.push_back(std::move(*item));
    item.reset();
  };
  auto ok = conn.for_each(
      kOpenItemLinesSql, {std::string(company_id), day, pattern}, [&](const storage::Row& r) {
        // Relies on the query sorting by the same four columns that same_item compares, which
        // keeps an item's lines together; another order would split one item into several partial
        // sums.
        if (!item || !item->same_item(r)) {
          close_item();
          // Checked right after closing, so the list cannot grow past the cap; a count of 10 in
          // the reason stands for ten or more.
          if (candidates.size() == kPaymentMatchMaxCandidates) return false;
          item = OpenItemSum{r.int64(0), r.str(1), r.text(2), r.str(3)};
        }
        auto amount = core::Decimal::parse(r.str(5));
        if (!amount) {
          item->readable = false;
        } else {
          (r.str(4) == "Debit" ? item->debits : item->credits).push_back(*amount);
        }
        return true;
      });
  if (!ok) return no_match_result();
  // The last item has no following row to close it. A read stopped at the cap has already closed
  // its item.
  if (candidates.size() < kPaymentMatchMaxCandidates) close_item();
  if (candidates.empty()) return no_match_result();
  // Several equal open amounts give no ground for choosing one, so only their number is reported,
  // without invoice, relation or account.
  if (candidates.size() > 1) {
    return payment_match_result(MatchConfidence::Low, "match.reason.multiple_amount_candidates",
                                std::to_string(candidates.size()));
  }
  MatchResult r =
      payment_match_result(MatchConfidence::Medium, "match.reason.amount_and_date", std::nullopt);
  r.matched_invoice_id = std::to_string(candidates.front().transaction_id);
  r.matched_relation_id = std::move(candidates.front().relation_id);
  r.matched_receivable_account_id = std::move(candidates.front().account_id);
  return r;
}

}  // namespace

// Scans left to right, taking letters, separator and digit run at p as one attempt. In "Factuur
// 2024-0012" the attempts "Fact" and "uur" hold no digits, the space is stepped over, and
// "2024-0012" passes with eight digits in nine bytes.
std::optional<std::string> extract_invoice_number(std::string_view text) {
  std::size_t p = 0;
  while (p < text.size()) {
    std::size_t q = p;
    if (payment_match_letter(text[q])) {
      std::size_t letters = 0;
      while (q < text.size() && letters < 4 && payment_match_letter(text[q])) {
        ++q;
        ++letters;
      }
      if (q < text.size() && (text[q] == '-' || text[q] == '/' || text[q] == '_')) ++q;
    }
    const std::size_t digits_from = q;
    std::size_t digits = 0;
    while (q < text.size() && (payment_match_digit(text[q]) || text[q] == '-' || text[q] == '/')) {
      if (payment_match_digit(text[q])) ++digits;
      ++q;
    }
    // Separators do not count towards the three digits, so "1-2" fails. A run that makes the token
    // longer than 24 bytes is rejected whole, and the scan resumes after it, not inside it.
    if (q > digits_from && digits >= 3 && q - p <= 24) return std::string(text.substr(p, q - p));
    // The p + 1 guarantees progress where nothing was taken, as at a space, when q still equals p.
    p = std::max(p + 1, q);
  }
  return std::nullopt;
}

std::string company_base_currency(storage::Connection& conn, std::string_view company_id) {
  return storage::base_currency(conn, company_id);
}

// With base "EUR", both "eur" and an empty code are the company's own, while "USD" is foreign.
bool is_foreign_currency(std::string_view currency, std::string_view base) {
  return !currency.empty() && !core::equals_ignore_ascii_case(currency, base);
}

void mark_foreign_currency_draft(SuggestedBooking& draft) {
  draft.lines.clear();
  draft.issues.emplace_back(kIssueForeignCurrency);
}

MatchResult match_payment(storage::Pool& pool, std::string_view company_id,
                          const PaymentMatchInput& input) {
  auto pooled = pool.acquire();
  // Without a connection the payment counts as unmatched, the same answer as when no rule hits.
  if (!pooled) return no_match_result();
  storage::Connection& conn = **pooled;
  const std::string pattern = debtor_pattern(conn, company_id);
  if (auto r = match_metadata_invoice(conn, company_id, input, pattern)) return std::move(*r);
  if (auto r = match_metadata_relation(conn, company_id, input)) return std::move(*r);
  if (auto r = match_invoice_number(conn, company_id, input, pattern)) return std::move(*r);
  return match_amount_and_date(conn, company_id, input, pattern);
}

}  // namespace tallvane::integrations
