#include "storage/validation.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/decimal_sum.hpp"
#include "core/text.hpp"

namespace tallvane::storage {

namespace {

// 10^15: the first amount with 16 digits before the point.
core::Decimal amount_integer_limit() {
  std::int64_t limit = 1;
  for (std::uint32_t i = 0; i < kAmountMaxIntegerDigits; ++i) limit *= 10;
  return core::Decimal::from_int(limit);
}

}  // namespace

Result<void> check_amount_bound(const core::Decimal& amount, std::int64_t line_nr) {
  static const core::Decimal kLimit = amount_integer_limit();
  if (amount.scale() <= kAmountMaxFractionDigits && amount.abs() < kLimit) return {};
  return fail(DomainError::validation(fmt::format(
      "error.amount.out_of_range|line={}&amount={}&max_integer_digits={}&max_fraction_digits={}",
      line_nr, amount.to_string(), kAmountMaxIntegerDigits, kAmountMaxFractionDigits)));
}

Result<void> validate_transaction(const Transaction& t) {
  if (t.lines.empty()) {
    return fail(DomainError::validation("Transaction must have at least one line"));
  }
  core::Decimal debit;
  core::Decimal credit;
  for (const TransactionLine& line : t.lines) {
    if (line.amount.is_negative()) {
      return fail(DomainError::validation(
          fmt::format("Line {} has negative amount {}", line.line_nr, line.amount.to_string())));
    }
    if (core::trim(line.account_id).empty()) {
      return fail(
          DomainError::validation(fmt::format("Line {} has empty account_id", line.line_nr)));
    }
    if (auto bound = check_amount_bound(line.amount, line.line_nr); !bound) return bound;
    if (line.base_amount) {
      if (auto bound = check_amount_bound(*line.base_amount, line.line_nr); !bound) return bound;
    }
    core::Decimal& total = line.debit_credit == DebitCredit::Credit ? credit : debit;
    auto sum = core::exact_add(total, line.amount);
    if (!sum) return fail(DomainError::validation("Transaction totals exceed the supported range"));
    total = *sum;
  }
  if (debit != credit) return fail(DomainError::not_balanced(debit, credit));
  return {};
}

Result<void> validate_relation(const Relation& r) {
  if (core::trim(r.name).empty()) {
    return fail(DomainError::validation("Relation name cannot be empty"));
  }
  if (core::trim(r.id).empty()) return fail(DomainError::validation("Relation ID cannot be empty"));
  return {};
}

}  // namespace tallvane::storage
