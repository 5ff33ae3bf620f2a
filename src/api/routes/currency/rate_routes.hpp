// Exchange rates under /api/v1/currency: the list and the hand entry of a
// rate (installation-wide: writing needs `admin.settings` in company
// `default`), conversion (any signed-in caller; nothing is written), and the
// outside rate service: its provider, fetching a day's rates and adding its
// currencies to the list (currency/exchange_rates.hpp,
// currency/conversion.hpp, currency/rate_service.hpp).
// Thread-safety: stateless functions over the pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/app_state.hpp"
#include "core/json_reader.hpp"
#include "core/query_reader.hpp"
#include "currency/rate_service.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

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

// Query of GET /convert.
struct ConvertQuery {
  std::string amount;
  std::string from;
  std::string to = "EUR";
  std::string date = "9999-12-31";
};

core::query::Result<RatesQuery> read_rates_query(std::string_view raw);
core::json::Result<SaveRateBody> read_SaveRateBody(core::json::Value v);
core::query::Result<ConvertQuery> read_convert_query(std::string_view raw);
// Query of POST /fetch; a member present but empty stays empty.
core::query::Result<tallvane::currency::FetchRatesQuery> read_fetch_rates_query(
    std::string_view raw);

// Where the rate service is, from the application state.
tallvane::currency::RateServiceTarget rate_service_target(const AppState& state);

// Installation-wide writes (rates, currencies, fetch, sync): the caller must
// hold `admin.settings` in company `default`. None when allowed, else the
// refusal as an answer.
std::optional<http::Response> refuse_unless_currency_admin(const AppState& state,
                                                           const http::Request& request);

http::Response list_exchange_rates(const AppState& state, http::Request& request);
http::Response save_exchange_rate(const AppState& state, http::Request& request);
// The answer {amount, rate, converted}.
http::Response convert_currency(const AppState& state, http::Request& request);
// {"providers": [the one provider record]}.
http::Response list_rate_providers(const AppState& state, http::Request& request);
http::Response fetch_rates_from_service(const AppState& state, http::Request& request);
http::Response sync_currencies_from_service(const AppState& state, http::Request& request);

}  // namespace tallvane::api::routes::currency
