/*
 * Fetches exchange rates and currency names from an outside service and stores them. Both entry
 * points take the same path: one GET, checks of status and encoding, a JSON parse, a pass that
 * sorts the members into entries to store and skipped codes, then one write transaction. A refused
 * query is a Validation error and a bad answer an Import error, both raised before the database is
 * touched.
 */
#include "currency/rate_service.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "core/json_reader.hpp"
#include "core/json_value.hpp"
#include "core/text.hpp"
#include "currency/exchange_rates.hpp"
#include "http_client/client.hpp"
#include "http_client/status.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::currency {

namespace {

// The service's answers are small (a day's rates, some 170 currency names).
constexpr std::size_t kRateServiceMaxAnswer = 1024 * 1024;

struct FetchedRateRow {
  std::string code;
  std::string rate;
};

storage::Result<void> check_fetch_query(const FetchRatesQuery& q) {
  if (q.provider != kRateProviderId) {
    return storage::fail(storage::DomainError::validation("Unknown provider: " + q.provider +
                                                          ". Available: frankfurter"));
  }
  if (!is_rate_currency_code(q.base)) {
    return storage::fail(storage::DomainError::validation("error.currency.invalid_code"));
  }
  // "latest" goes to the service as it stands; the day the rows are stored under is taken from the
  // answer, not from here.
  if (q.date != "latest" && !core::Date::parse(q.date)) {
    return storage::fail(storage::DomainError::validation("error.currency.invalid_date"));
  }
  // An empty list is allowed and leaves the symbols parameter empty; without this return the loop
  // would refuse it, as empty text is no code.
  if (q.currencies.empty()) return {};
  std::string_view rest = q.currencies;
  while (true) {
    const std::size_t comma = rest.find(',');
    // Without a comma, find gives npos and substr takes the whole rest. "USD,GBP" is tested as
    // USD, then GBP; "USD," fails, since the part after the comma is empty.
    if (!is_rate_currency_code(rest.substr(0, comma))) {
      return storage::fail(storage::DomainError::validation("error.currency.invalid_code"));
    }
    if (comma == std::string_view::npos) return {};
    rest.remove_prefix(comma + 1);
  }
}

// One GET to the service: the answer when it came with a 2xx status, else
// the Import error `failure_prefix` introduces.
storage::Result<std::string> rate_service_get(const RateServiceTarget& target,
                                              const std::string& url,
                                              std::string_view failure_prefix) {
  http::ClientOptions options = http::outside_service_options(target.timeout);
  options.user_agent.clear();  // the service is sent no header of ours
  options.max_response_bytes = kRateServiceMaxAnswer;
  const http::Client client(std::move(options));
  auto response = client.get(url);
  if (!response) {
    return storage::fail(
        storage::DomainError::import(std::string(failure_prefix) + response.error().message));
  }
  // failure_prefix introduces only failures of the request itself; an answer with a status outside
  // 2xx gets this fixed text with the status and address.
  if (!response->ok()) {
    return storage::fail(storage::DomainError::import(
        "Provider returned error " + http::status_text(response->status) + ": " + url));
  }
  if (!core::is_valid_utf8(response->body)) {
    return storage::fail(
        storage::DomainError::import("Could not read response: the body is not UTF-8"));
  }
  return std::move(response->body);
}

storage::Result<core::json::Document> parse_rate_service_answer(std::string_view body) {
  auto doc = core::json::parse(body);
  if (!doc) {
    return storage::fail(storage::DomainError::import("Invalid JSON: " + doc.error().to_string()));
  }
  return std::move(*doc);
}

// Trailing slashes are dropped because the callers append paths that begin with one.
std::string rate_service_base(const RateServiceTarget& target) {
  std::string base = target.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

storage::Result<FetchedRates> fetch_exchange_rates(storage::Pool& db,
                                                   const RateServiceTarget& target,
                                                   const FetchRatesQuery& q) {
  if (auto ok = check_fetch_query(q); !ok) return storage::fail(std::move(ok.error()));
  const std::string url = rate_service_base(target) + "/v1/" +
                          http::percent_encode_component(q.date) +
                          "?base=" + http::percent_encode_component(q.base) +
                          "&symbols=" + http::percent_encode_component(q.currencies);
  auto body = rate_service_get(target, url, "Could not fetch rates: ");
  if (!body) return storage::fail(std::move(body.error()));
  auto doc = parse_rate_service_answer(*body);
  if (!doc) return storage::fail(std::move(doc.error()));
  const core::json::Value root = doc->root();

  // Rows are only kept under the day the service says they belong to.
  std::optional<std::string> day;
  if (root.is_object()) {
    if (auto date = root.find("date"); date && date->is_string()) {
      auto text = date->string();
      if (text && core::Date::parse(*text)) day = std::move(*text);
    }
  }
  if (!day) {
    return storage::fail(
        storage::DomainError::import("The provider's answer names no valid date; nothing stored"));
  }

  std::vector<FetchedRateRow> rows;
  std::vector<SkippedCode> skipped;
  // An answer without a rates object is no error: no row is collected and the result reports the
  // day with zero stored.
  if (auto rates = root.find("rates"); rates && rates->is_object()) {
    const core::Decimal one = core::Decimal::from_int(1);
    for (const core::json::Value member : rates->children()) {
      auto key = member.key();
      // A key that cannot be decoded is kept in its raw form so that the skipped list can still
      // name it.
      const std::string code = key ? std::move(*key) : std::string(member.raw_key());
      if (!is_rate_currency_code(code)) {
        skipped.push_back(SkippedCode{code, "error.currency.invalid_code"});
        continue;
      }
      // A rate from the base to itself is not needed: convert_amount answers equal codes with rate
      // 1 without a look-up.
      if (code == q.base) {
        skipped.push_back(SkippedCode{code, "error.currency.same_as_base"});
        continue;
      }
      // The quote's own digits, never a binary float: 1.25 stores 0.8 exactly.
      auto quote = core::json::decimal_from_number(member);
      std::optional<core::Decimal> rate;
      if (quote && quote->is_positive()) rate = one.checked_div(*quote);
      // This also catches a positive quote whose inverse has no value or comes out as zero, so no
      // unusable rate reaches the table.
      if (!rate || !rate->is_positive()) {
        skipped.push_back(SkippedCode{code, "error.currency.invalid_quote"});
        continue;
      }
      rows.push_back(FetchedRateRow{code, rate->to_string()});
    }
  }

  // The connection is taken only now, so neither it nor the write lock is held while the service
  // is awaited.
  auto conn = db.acquire();
  if (!conn) return storage::fail(std::move(conn.error()));
  auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
  if (!tx) return storage::fail(std::move(tx.error()));
  for (const FetchedRateRow& row : rows) {
    // The pair is stored turned round: with base EUR, a USD quote of 1.25 means 1 EUR buys 1.25
    // USD and is kept as USD to EUR 0.8. The rules of check_exchange_rate have been met by this
    // point: both codes and the day were tested and the rate is positive.
    auto saved = (*conn)->execute(
        "INSERT OR REPLACE INTO exchange_rates (from_currency, to_currency, rate, date) "
        "VALUES (?1, ?2, ?3, ?4)",
        {row.code, q.base, row.rate, *day});
    if (!saved) return storage::fail(std::move(saved.error()));
  }
  if (auto committed = tx->commit(); !committed) return storage::fail(std::move(committed.error()));

  return FetchedRates{std::move(*day), rows.size(), std::move(skipped)};
}

storage::Result<SyncedCurrencies> sync_currencies(storage::Pool& db,
                                                  const RateServiceTarget& target) {
  const std::string url = rate_service_base(target) + "/v1/currencies";
  auto body = rate_service_get(target, url, "Could not fetch currencies: ");
  if (!body) return storage::fail(std::move(body.error()));
  auto doc = parse_rate_service_answer(*body);
  if (!doc) return storage::fail(std::move(doc.error()));
  const core::json::Value root = doc->root();
  if (!root.is_object()) {
    return storage::fail(
        storage::DomainError::import("Invalid JSON: expected an object of currency names"));
  }

  struct NamedCurrency {
    std::string code;
    std::string name;
  };
  std::vector<NamedCurrency> listed;
  std::vector<SkippedCode> skipped;
  std::size_t total = 0;
  for (const core::json::Value member : root.children()) {
    ++total;
    auto key = member.key();
    auto name = member.string();
    // One member of the wrong type refuses the whole answer, whereas a bad code is only skipped;
    // nothing has been written yet.
    if (!key || !name) {
      return storage::fail(
          storage::DomainError::import("Invalid JSON: expected an object of currency names"));
    }
    if (!is_rate_currency_code(*key)) {
      skipped.push_back(SkippedCode{*key, "error.currency.invalid_code"});
      continue;
    }
    listed.push_back(NamedCurrency{std::move(*key), std::move(*name)});
  }

  auto conn = db.acquire();
  if (!conn) return storage::fail(std::move(conn.error()));
  auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
  if (!tx) return storage::fail(std::move(tx.error()));
  std::int64_t added = 0;
  for (const NamedCurrency& c : listed) {
    // A currency already listed keeps its name, symbol, decimals and active flag. A new one starts
    // switched off with 2 decimals and its code as the symbol, and has to be switched on
    // separately.
    auto inserted = (*conn)->execute(
        "INSERT OR IGNORE INTO currencies (code, name, symbol, decimals, active) "
        "VALUES (?1, ?2, ?3, 2, 0)",
        {c.code, c.name, c.code});
    if (!inserted) return storage::fail(std::move(inserted.error()));
    // An ignored row adds 0: of three listed codes with two already present, added becomes 1 while
    // total is 3.
    added += *inserted;
  }
  if (auto committed = tx->commit(); !committed) return storage::fail(std::move(committed.error()));

  return SyncedCurrencies{total, added, std::move(skipped)};
}

}  // namespace tallvane::currency
