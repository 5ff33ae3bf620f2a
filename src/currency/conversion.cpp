/*
 * Parses an amount, finds the rate for the pair and day through find_conversion_rate, and
 * multiplies at full precision before any rounding.
 */
#include "currency/conversion.hpp"

#include <string>
#include <utility>

#include "currency/exchange_rates.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::currency {

namespace {

constexpr std::uint32_t kInverseDecimals = 6;

}  // namespace

storage::Result<Conversion> convert_amount(storage::Connection& conn, std::string_view amount_text,
                                           std::string_view from, std::string_view to,
                                           std::string_view date) {
  auto amount = core::Decimal::parse(amount_text);
  if (!amount)
    return storage::fail(storage::DomainError::validation("Invalid amount: " + amount.error()));
  // Equal codes return before the look-up, so no stored rate is needed and the codes themselves
  // are not checked.
  if (from == to) return Conversion{*amount, core::Decimal::from_int(1), *amount};

  auto found = find_conversion_rate(conn, from, to, date);
  if (!found) return storage::fail(std::move(found.error()));
  if (!*found) {
    return storage::fail(storage::DomainError::not_found(
        "Exchange rate", std::string(from) + " -> " + std::string(to)));
  }

  auto converted = amount->checked_mul((*found)->rate);
  if (!converted) {
    return storage::fail(storage::DomainError::validation(
        "error.currency.amount_out_of_range|amount=" + amount->to_string()));
  }
  if (!(*found)->inverse) return Conversion{*amount, (*found)->rate, *converted};
  // Both values are rounded from the unrounded rate, not one from the other. With a stored inverse
  // of 3, an amount of 300 gives 100; multiplying by the already rounded 0.333333 would give
  // 99.9999.
  return Conversion{*amount, (*found)->rate.round_dp(kInverseDecimals),
                    converted->round_dp(kInverseDecimals)};
}

}  // namespace tallvane::currency
