// VAT rate periods: the rate of a VAT code from a day on (until a day, or
// open-ended), so that a change of rate keeps the old rate for the old days.
// A period that starts later overrides an earlier one from its start; two
// periods of one code may not start on the same day. Without a period in
// force a code's own rate applies.
// Thread-safety: stateless functions over the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "storage/db.hpp"

namespace tallvane::vat {

// A stored period; rate and days as their stored texts.
struct RatePeriod {
  std::int64_t id = 0;
  std::string company_id;
  std::string vat_code_id;
  std::string rate;
  std::string valid_from;
  std::optional<std::string> valid_to;
  std::optional<std::string> description;
};

// The company's periods, of one code when `vat_code_id` is given, by code,
// latest start first, then id.
storage::Result<std::vector<RatePeriod>> list_rate_periods(
    storage::Connection& conn, std::string_view company_id,
    const std::optional<std::string>& vat_code_id);

struct NewRatePeriod {
  std::string vat_code_id;
  core::Decimal rate;
  core::Date valid_from;
  std::optional<core::Date> valid_to;
  std::optional<std::string> description;
};

// Stores a period in one write. Validation "error.invalid_date_range" when it
// ends before it starts, "error.rate_period_exists|valid_from=D" when the
// code has a period starting that day.
storage::Result<void> add_rate_period(storage::Connection& conn, std::string_view company_id,
                                      const NewRatePeriod& period);

// Not found ("VatRatePeriod") when the company has no period `id`.
storage::Result<void> delete_rate_period(storage::Connection& conn, std::string_view company_id,
                                         std::int64_t id);

// The rate of a code on a day (compared as text with the stored days): the
// period in force with the latest start, else the code's own rate with
// valid_from "fallback" and no valid_to. Not found ("VatCode") when neither.
struct EffectiveRate {
  std::string rate;
  std::string valid_from;
  std::optional<std::string> valid_to;
  bool fallback = false;  // the code's own rate: no period was in force
};
storage::Result<EffectiveRate> effective_vat_rate(storage::Connection& conn,
                                                  std::string_view company_id,
                                                  std::string_view vat_code_id,
                                                  std::string_view date);

}  // namespace tallvane::vat
