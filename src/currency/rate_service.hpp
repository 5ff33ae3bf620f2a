// The outside exchange-rate service (the ECB's daily reference rates through
// Frankfurter): the provider list, fetching the rates of one day into
// `exchange_rates`, and adding the service's currencies to the list, switched
// off. The service is called only on these requests, with a client made per
// call, no header of our own and one time-out per call; its base address
// comes from the application state. Its failures are Import errors.
// Thread-safety: stateless functions; each call makes its own client.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "api/app_state.hpp"
#include "core/json_write.hpp"
#include "core/query_reader.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "storage/db.hpp"

namespace tallvane::api::routes::currency {

inline constexpr std::string_view kRateProviderId = "frankfurter";
inline constexpr std::string_view kRateProviderSource = "European Central Bank (ECB)";

// Where the service is and how long one call may take.
struct RateServiceTarget {
  std::string base_url;  // scheme and host, no trailing "/"
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
};
RateServiceTarget rate_service_target(const AppState& state);

// Query of POST /fetch; a member present but empty stays empty.
struct FetchRatesQuery {
  std::string provider = std::string(kRateProviderId);
  std::string base = "EUR";
  std::string date = "latest";
  std::string currencies = "USD,GBP,CHF,SEK,DKK,NOK,PLN,CZK,JPY,CNY";
};
core::query::Result<FetchRatesQuery> read_fetch_rates_query(std::string_view raw);

// {"providers": [the one provider record]}.
core::json::Json rate_provider_list();

// Fetches the rates of the query's day and stores, in one transaction, for
// each quoted currency the value of one unit in the base: 1 divided by the
// quote, in exact decimals on the quote's text. Quotes that are not positive
// numbers, and codes that are not three capitals, are skipped and listed in
// the answer's `skipped`; an answer without a valid `date` stores nothing.
storage::Result<core::json::Json> fetch_exchange_rates(storage::Pool& db,
                                                       const RateServiceTarget& target,
                                                       const FetchRatesQuery& q);

// Adds the service's currencies (codes of three capitals) that the list does
// not hold yet, inactive, with their code as symbol and 2 decimals.
storage::Result<core::json::Json> sync_currencies(storage::Pool& db,
                                                  const RateServiceTarget& target);

http::Response list_rate_providers(const AppState& state, http::Request& request);
http::Response fetch_rates_from_service(const AppState& state, http::Request& request);
http::Response sync_currencies_from_service(const AppState& state, http::Request& request);

}  // namespace tallvane::api::routes::currency
