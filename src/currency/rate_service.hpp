// The outside exchange-rate service (the ECB's daily reference rates through
// Frankfurter): the provider, fetching the rates of one day into
// `exchange_rates`, and adding the service's currencies to the list, switched
// off. The service is called only on these calls, with a client made per
// call, no header of our own and one time-out per call; its base address
// comes from the caller. Its failures are Import errors.
// Thread-safety: stateless functions; each call makes its own client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.hpp"

namespace tallvane::currency {

inline constexpr std::string_view kRateProviderId = "frankfurter";
inline constexpr std::string_view kRateProviderSource = "European Central Bank (ECB)";

// Where the service is and how long one call may take.
struct RateServiceTarget {
  std::string base_url;  // scheme and host, no trailing "/"
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
};

// What to fetch; a member given but empty stays empty.
struct FetchRatesQuery {
  std::string provider = std::string(kRateProviderId);
  std::string base = "EUR";
  std::string date = "latest";
  std::string currencies = "USD,GBP,CHF,SEK,DKK,NOK,PLN,CZK,JPY,CNY";
};

// A code the service named that was not taken, with the reason's error key.
struct SkippedCode {
  std::string code;
  std::string reason;
};

struct FetchedRates {
  std::string date;  // the day the service says the rates belong to
  std::size_t rates_saved = 0;
  std::vector<SkippedCode> skipped;
};

// Fetches the rates of the query's day and stores, in one transaction, for
// each quoted currency the value of one unit in the base: 1 divided by the
// quote, in exact decimals on the quote's text. Quotes that are not positive
// numbers, and codes that are not three capitals, are skipped and listed in
// `skipped`; an answer without a valid `date` stores nothing. Validation
// errors for an unknown provider and for codes or a day that do not read.
storage::Result<FetchedRates> fetch_exchange_rates(storage::Pool& db,
                                                   const RateServiceTarget& target,
                                                   const FetchRatesQuery& q);

// Adds the service's currencies (codes of three capitals) that the list does
// not hold yet, inactive, with their code as symbol and 2 decimals.
struct SyncedCurrencies {
  std::size_t total_available = 0;
  std::int64_t added = 0;
  std::vector<SkippedCode> skipped;
};
storage::Result<SyncedCurrencies> sync_currencies(storage::Pool& db,
                                                  const RateServiceTarget& target);

}  // namespace tallvane::currency
