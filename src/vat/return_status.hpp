// Which VAT returns a company has filed: one mark per fiscal year, period
// type ("month", "quarter", "year") and period number, with when, by whom and
// the filing's reference.
// Thread-safety: stateless functions over the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/db.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::vat {

struct ReturnPeriod {
  std::int32_t fiscal_year = 0;
  std::string period_type;
  std::int64_t period_number = 0;
};

// Validation "error.invalid_period_type" for a type other than month,
// quarter or year; "error.invalid_period_number" for a number outside 1-12,
// 1-4 or 1. None when the period can exist.
std::optional<storage::DomainError> check_return_period(std::string_view type, std::int64_t number);

struct FiledReturn {
  std::string period_type;
  std::int64_t period_number = 0;
  std::string filed_at;
  std::optional<std::string> filed_by;
  std::optional<std::string> reference;
};

// The marks of a fiscal year by period type and number.
storage::Result<std::vector<FiledReturn>> list_filed_returns(storage::Connection& conn,
                                                             std::string_view company_id,
                                                             std::int32_t fiscal_year);

// The quarters the company filed a quarterly return for, as (fiscal year,
// quarter) pairs in year and quarter order. Monthly and yearly marks are left
// out: they say nothing about a quarter.
storage::Result<std::vector<std::pair<std::int32_t, std::int64_t>>> list_filed_quarters(
    storage::Connection& conn, std::string_view company_id);

// Marks the period filed now by `user` (none for an API key), replacing an
// earlier mark of it. The period must have passed check_return_period.
storage::Result<void> mark_return_filed(storage::Connection& conn, std::string_view company_id,
                                        const ReturnPeriod& period,
                                        const std::optional<std::string>& user,
                                        const std::optional<std::string>& reference);

// Not found ("VatReturnStatus", "year/type/number") when the period has no mark.
storage::Result<void> unmark_return_filed(storage::Connection& conn, std::string_view company_id,
                                          const ReturnPeriod& period);

}  // namespace tallvane::vat
