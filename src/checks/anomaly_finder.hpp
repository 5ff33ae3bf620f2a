// The anomaly finder: a pure computation over booking lines. It learns what
// is usual from the history transactions and reports only on the open ones;
// the caller decides which transactions are open. No database, settings or
// clock: everything comes in through the arguments.
#pragma once

#include <compare>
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

// An invoice reference as matched: `text`, with A to Z read as a to z when
// `fold` is set. Compared by the bytes so read.
struct InvoiceKey {
  std::string_view text;
  bool fold = false;
  bool empty() const { return text.empty(); }
  friend bool operator==(const InvoiceKey& a, const InvoiceKey& b) { return (a <=> b) == 0; }
  friend std::strong_ordering operator<=>(const InvoiceKey& a, const InvoiceKey& b);
};

// The lines of one scan as the finder holds them, 24 bytes a line and their
// references: each account and relation text once (lines name it by number),
// each run of a transaction's lines its id once, an amount of two decimals as
// whole cents (another beside the lines, exactly as given), the date as a day
// number with the line's kind, side and openness, and the invoice references
// as stored and as matched in blocks of 64 KiB (the key only where it is more than the
// reference lower-cased). Lines keep the order they were added in. Not copyable: the numbers name what it
// holds.
class AnomalyLines {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  // Read through the accessors below.
  struct Line {
    std::uint32_t run = 0;            // runs_: the line's transaction
    std::int32_t cents = 0;           // the amount in cents, or its place in others_
    std::uint32_t day_and_flags = 0;  // day number << 5 | kind, side, open, other amount
    std::uint32_t account = 0;        // texts_
    std::uint32_t relation = kNone;   // texts_; kNone for none
    std::uint32_t ref = kNone;        // its place, or far_refs_at_ past kFarRef; kNone for none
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
  std::int64_t transaction_id(const Line& line) const { return runs_[line.run]; }
  core::Decimal amount(const Line& line) const;
  core::Date date(const Line& line) const;
  static LineKind kind(const Line& line) {
    return static_cast<LineKind>(line.day_and_flags & kKindMask);
  }
  static LineSide side(const Line& line) {
    return (line.day_and_flags & kCreditFlag) != 0 ? LineSide::Credit : LineSide::Debit;
  }
  static bool open(const Line& line) { return (line.day_and_flags & kOpenFlag) != 0; }
  // The reference as stored; empty for none.
  std::string_view invoice_ref(const Line& line) const;
  // The reference trimmed and lower-cased; empty for none.
  InvoiceKey invoice_key(const Line& line) const;
  bool has_invoice_key(const Line& line) const { return !invoice_key(line).empty(); }

 private:
  static constexpr std::uint32_t kKindMask = 0x3;
  static constexpr std::uint32_t kCreditFlag = 0x4;
  static constexpr std::uint32_t kOpenFlag = 0x8;
  static constexpr std::uint32_t kOtherAmountFlag = 0x10;
  static constexpr int kDayShift = 5;

  static constexpr std::uint32_t kFarRef = 0x80000000;

  // A block of references: one larger than this has a block of its own.
  static constexpr std::size_t kRefBlock = 64 * 1024;

  std::uint32_t intern(std::string_view text);
  // The line's reference entry to the end of its block.
  std::string_view ref_entry(const Line& line) const;

  std::deque<Line> lines_;             // in blocks: no copy of them all as they grow
  std::deque<std::int64_t> runs_;      // a transaction id per run of its lines, in blocks too
  std::vector<core::Decimal> others_;  // the amounts not held as cents
  std::deque<std::string> texts_;      // a deque: the index's views stay valid as it grows
  std::unordered_map<std::string_view, std::uint32_t> index_;
  // Per reference: its size, the key's (0 for none, 1 for the reference
  // itself, 2 for the reference read with A to Z as a to z, else 3 more than
  // its size), each in 7-bit groups, then the reference and the key; in
  // blocks, an entry never split. A reference's place counts the bytes of
  // the blocks before its own.
  std::vector<std::vector<char>> ref_blocks_;
  std::vector<std::uint64_t> ref_starts_;  // each block's first place
  std::vector<std::uint64_t> far_refs_at_;  // where a reference lies past kFarRef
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
