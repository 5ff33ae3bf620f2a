// The anomaly finder: a pure computation over booking lines. It learns what
// is usual from the history transactions and reports only on the open ones;
// the caller decides which transactions are open. No database, settings or
// clock: everything comes in through the arguments.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"

namespace tallvane::checks {

// What sort of account a line is on, decided by the caller. A VAT account
// (named by one of the company's VAT codes) wins over the account type.
enum class LineKind : std::uint8_t { ProfitLoss, VatAccount, Other };

// The side a line is booked on.
enum class LineSide : std::uint8_t { Debit, Credit };

struct AnomalyLine {
  std::string account_id;
  std::optional<std::string> relation_id;
  std::optional<std::string> invoice_ref;  // as stored
  std::int64_t transaction_id = 0;
  core::Decimal amount;  // base-currency amount when the line has one; never negative
  core::Date date;
  LineKind kind = LineKind::Other;
  LineSide side = LineSide::Debit;
};

// The lines of one scan as the finder holds them, about 64 bytes a line: each
// account and relation text once (lines name it by number), the invoice
// references as stored and as matched in one buffer, and whether the line's
// transaction is open beside it. Lines keep the order they were added in.
// Not copyable: the numbers name texts it holds.
class AnomalyLines {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  struct Line {
    std::int64_t transaction_id = 0;
    core::Decimal amount;
    core::Date date;
    std::size_t ref_at = 0;          // the reference in refs_, its key right after it
    std::uint32_t account = 0;       // texts_
    std::uint32_t relation = kNone;  // texts_; kNone for none
    std::uint32_t ref_size = kNone;  // kNone for no reference
    std::uint32_t key_size = kNone;  // kNone for no key (no or a blank reference)
    LineKind kind = LineKind::Other;
    LineSide side = LineSide::Debit;
    bool open = false;
  };

  AnomalyLines() = default;
  AnomalyLines(const AnomalyLines&) = delete;
  AnomalyLines& operator=(const AnomalyLines&) = delete;
  AnomalyLines(AnomalyLines&&) = default;
  AnomalyLines& operator=(AnomalyLines&&) = default;

  // `open` is the same for every line of one transaction.
  void add(std::int64_t transaction_id, std::string_view account_id,
           std::optional<std::string_view> relation_id, std::optional<std::string_view> invoice_ref,
           const core::Decimal& amount, const core::Date& date, LineKind kind, LineSide side,
           bool open);

  const std::deque<Line>& lines() const { return lines_; }
  bool any_open() const { return any_open_; }
  std::string_view text(std::uint32_t id) const { return texts_[id]; }
  // The reference as stored; empty for none.
  std::string_view invoice_ref(const Line& line) const;
  // The reference trimmed and lower-cased; empty for none.
  std::string_view invoice_key(const Line& line) const;
  static bool has_invoice_key(const Line& line) { return line.key_size != kNone; }

 private:
  std::uint32_t intern(std::string_view text);

  std::deque<Line> lines_;  // in blocks: no copy of them all as they grow
  std::deque<std::string> texts_;  // a deque: the index's views stay valid as it grows
  std::unordered_map<std::string_view, std::uint32_t> index_;
  std::string refs_;
  bool any_open_ = false;
};

struct AmountOutlier {
  std::int64_t transaction_id = 0;
  core::Decimal amount;
  core::Decimal typical_low;
  core::Decimal typical_high;
  std::string account_id;
};

struct AccountVatCombo {
  std::int64_t transaction_id = 0;
  std::string account_id;
  std::vector<std::string> vat_accounts;
  std::vector<std::string> usual_vat_accounts;
};

struct DuplicateInvoice {
  std::int64_t transaction_id = 0;
  std::int64_t other_transaction_id = 0;
  std::string relation_id;
  std::string invoice_ref;  // as the booking holds it (matched trimmed, without case)
};

struct PossibleDuplicate {
  std::int64_t transaction_id = 0;
  core::Decimal amount;
  std::int64_t other_transaction_id = 0;
  std::int64_t days_apart = 0;
  std::string relation_id;
};

// The variants in the order of the anomaly types.
using AnomalyFinding =
    std::variant<AmountOutlier, AccountVatCombo, DuplicateInvoice, PossibleDuplicate>;

std::int64_t finding_transaction_id(const AnomalyFinding& finding);

// The findings of the open transactions: amount outliers first (in line
// order), then unusual VAT combinations, duplicate invoices and possible
// duplicates. Lines are read in the order given. A duplicate invoice is a
// relation's invoice reference that two bookings hold on the same account
// and side: a payment settling an invoice holds it on the other side.
std::vector<AnomalyFinding> find_journal_anomalies(const AnomalyLines& lines);
// The same over lines that hold their own texts, a transaction open when the set names it.
std::vector<AnomalyFinding> find_journal_anomalies(
    const std::vector<AnomalyLine>& lines,
    const std::unordered_set<std::int64_t>& open_transaction_ids);

// The median of values sorted ascending: 0 for none, the middle one for an
// odd count, else the exact mean of the two middle ones.
core::Decimal median_of_sorted(const std::vector<core::Decimal>& sorted);

// Ascending by bytes, without repeats.
std::vector<std::string> sorted_distinct_accounts(std::vector<std::string> account_ids);

}  // namespace tallvane::checks
