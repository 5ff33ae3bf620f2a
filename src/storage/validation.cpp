#include "storage/validation.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"

namespace tallvane::storage {

namespace {

// The exact sum, or nullopt when the type would have to round it: a sum that
// fits keeps the larger scale of its operands, one that does not loses decimals.
std::optional<core::Decimal> exact_add(const core::Decimal& a, const core::Decimal& b) {
  auto sum = a.checked_add(b);
  if (!sum || sum->scale() != std::max(a.scale(), b.scale())) return std::nullopt;
  return sum;
}

}  // namespace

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
    core::Decimal& total = line.debit_credit == DebitCredit::Credit ? credit : debit;
    auto sum = exact_add(total, line.amount);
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
