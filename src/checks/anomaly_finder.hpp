// The anomaly finder: a pure computation over booking lines. It learns what
// is usual from the history transactions and reports only on the open ones;
// the caller decides which transactions are open. No database, settings or
// clock: everything comes in through the arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"

namespace tallvane::checks {

// What sort of account a line is on, decided by the caller. A VAT account
// (named by one of the company's VAT codes) wins over the account type.
enum class LineKind { ProfitLoss, VatAccount, Other };

// The side a line is booked on.
enum class LineSide { Debit, Credit };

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
using AnomalyFinding = std::variant<AmountOutlier, AccountVatCombo, DuplicateInvoice, PossibleDuplicate>;

std::int64_t finding_transaction_id(const AnomalyFinding& finding);

// The findings of the open transactions: amount outliers first (in line
// order), then unusual VAT combinations, duplicate invoices and possible
// duplicates. Lines are read in the order given. A duplicate invoice is a
// relation's invoice reference that two bookings hold on the same account
// and side: a payment settling an invoice holds it on the other side.
std::vector<AnomalyFinding> find_journal_anomalies(
    const std::vector<AnomalyLine>& lines, const std::unordered_set<std::int64_t>& open_transaction_ids);

// The median of values sorted ascending: 0 for none, the middle one for an
// odd count, else the exact mean of the two middle ones.
core::Decimal median_of_sorted(const std::vector<core::Decimal>& sorted);

// Ascending by bytes, without repeats.
std::vector<std::string> sorted_distinct_accounts(std::vector<std::string> account_ids);

}  // namespace tallvane::checks
