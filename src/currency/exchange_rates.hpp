// Exchange rates kept by the installation: one row per pair and day, meaning
// that one unit of `from_currency` is worth `rate` units of `to_currency`.
// The list and the hand entry of a rate (installation-wide: writing needs
// `admin.settings` in company `default`), the checks a rate must pass before
// it is stored, and the look-up conversion and revaluation use.
// Thread-safety: stateless functions over the pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/app_state.hpp"
#include "core/decimal.hpp"
#include "core/json_reader.hpp"
#include "core/query_reader.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "storage/db.hpp"

namespace tallvane::api::routes::currency {

// Query of GET /rates.
struct RatesQuery {
  std::optional<std::string> from;
};

// Body of POST /rates; every value a JSON string.
struct SaveRateBody {
  std::string from_currency;
  std::optional<std::string> to_currency;  // none: "EUR"
  std::string rate;
  std::string date;
};

core::query::Result<RatesQuery> read_rates_query(std::string_view raw);
core::json::Result<SaveRateBody> read_SaveRateBody(core::json::Value v);

// Exactly three capitals A-Z: the form of the codes rates are kept under.
bool is_rate_currency_code(std::string_view code);

// A stored rate text as a usable rate: a plain decimal above 0. Zero, a
// negative value or text that does not read is no rate at all.
std::optional<core::Decimal> usable_stored_rate(std::string_view text);

// The rate that takes an amount in `from` to `to` on `date` (compared as
// text with the stored days): the latest usable direct rate on or before the
// date, else 1 divided by the latest usable rate of the inverse pair, to the
// full precision of the decimal type. None when neither pair has one.
struct ConversionRate {
  core::Decimal rate;
  bool inverse = false;
};
storage::Result<std::optional<ConversionRate>> find_conversion_rate(storage::Connection& conn,
                                                                    std::string_view from,
                                                                    std::string_view to,
                                                                    std::string_view date);

http::Response list_exchange_rates(const AppState& state, http::Request& request);
http::Response save_exchange_rate(const AppState& state, http::Request& request);

// Installation-wide writes (rates, currencies, fetch, sync): the caller must
// hold `admin.settings` in company `default`. None when allowed, else the
// refusal as an answer.
std::optional<http::Response> refuse_unless_currency_admin(const AppState& state,
                                                           const http::Request& request);

}  // namespace tallvane::api::routes::currency
