// FiscalPeriod: one month of a company's fiscal year, open or closed for
// changes. Record, JSON form and row reader.
// Thread-safety: a plain value; the functions are stateless.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/date.hpp"
#include "core/json_reader.hpp"
#include "storage/db.hpp"
#include "storage/records/enums.hpp"

namespace tallvane::storage {

struct FiscalPeriod {
  std::string company_id;
  std::int32_t fiscal_year = 0;
  std::uint8_t period_number = 0;
  std::string description;
  core::Date start_date;
  core::Date end_date;
  PeriodStatus status = PeriodStatus::Open;

  friend bool operator==(const FiscalPeriod&, const FiscalPeriod&) = default;
};

void to_json(nlohmann::ordered_json& j, const FiscalPeriod& r);
core::json::Result<FiscalPeriod> read_json(core::json::Value v, core::json::Tag<FiscalPeriod>);

// A `fiscal_periods` row: "Invalid period status: {}", "Invalid date: {}".
Result<FiscalPeriod> fiscal_period_from_row(const Row& row);

}  // namespace tallvane::storage
