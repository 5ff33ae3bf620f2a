#include "api/routes/currency/rate_service.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/request_reader.hpp"
#include "api/routes/currency/exchange_rates.hpp"
#include "core/date.hpp"
#include "core/decimal.hpp"
#include "core/json_reader.hpp"
#include "core/json_value.hpp"
#include "core/text.hpp"
#include "http_client/client.hpp"

namespace tallvane::api::routes::currency {

namespace {

// The service's answers are small (a day's rates, some 170 currency names).
constexpr std::size_t kRateServiceMaxAnswer = 1024 * 1024;

struct FetchedRateRow {
  std::string code;
  std::string rate;
};

core::json::Json skipped_entry(std::string_view code, std::string_view reason) {
  core::json::Json item = core::json::Json::object();
  item["code"] = std::string(code);
  item["reason"] = std::string(reason);
  return item;
}

storage::Result<void> check_fetch_query(const FetchRatesQuery& q) {
  if (q.provider != kRateProviderId) {
    return storage::fail(storage::DomainError::validation("Unknown provider: " + q.provider +
                                                          ". Available: frankfurter"));
  }
  if (!is_rate_currency_code(q.base)) {
    return storage::fail(storage::DomainError::validation("error.currency.invalid_code"));
  }
  if (q.date != "latest" && !core::Date::parse(q.date)) {
    return storage::fail(storage::DomainError::validation("error.currency.invalid_date"));
  }
  if (q.currencies.empty()) return {};
  std::string_view rest = q.currencies;
  while (true) {
    const std::size_t comma = rest.find(',');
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

std::string rate_service_base(const RateServiceTarget& target) {
  std::string base = target.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

RateServiceTarget rate_service_target(const AppState& state) {
  return RateServiceTarget{state.rate_service_url, state.rate_service_timeout};
}

core::query::Result<FetchRatesQuery> read_fetch_rates_query(std::string_view raw) {
  FetchRatesQuery q;
  core::query::RecordReader r;
  r.with_default("provider", q.provider, std::string(kRateProviderId));
  r.with_default("base", q.base, std::string("EUR"));
  r.with_default("date", q.date, std::string("latest"));
  r.with_default("currencies", q.currencies, std::string(FetchRatesQuery{}.currencies));
  return r.read(raw, q);
}

core::json::Json rate_provider_list() {
  core::json::Json provider = core::json::Json::object();
  provider["id"] = std::string(kRateProviderId);
  provider["name"] = "ECB via Frankfurter";
  provider["description"] =
      "Daily exchange rates from the European Central Bank. Free, no API key needed.";
  provider["url"] = "https://frankfurter.app";
  provider["requires_key"] = false;
  core::json::Json out = core::json::Json::object();
  out["providers"] = core::json::Json::array({std::move(provider)});
  return out;
}

storage::Result<core::json::Json> fetch_exchange_rates(storage::Pool& db,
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
  core::json::Json skipped = core::json::Json::array();
  if (auto rates = root.find("rates"); rates && rates->is_object()) {
    const core::Decimal one = core::Decimal::from_int(1);
    for (const core::json::Value member : rates->children()) {
      auto key = member.key();
      const std::string code = key ? std::move(*key) : std::string(member.raw_key());
      if (!is_rate_currency_code(code)) {
        skipped.push_back(skipped_entry(code, "error.currency.invalid_code"));
        continue;
      }
      if (code == q.base) {
        skipped.push_back(skipped_entry(code, "error.currency.same_as_base"));
        continue;
      }
      // The quote's own digits, never a binary float: 1.25 stores 0.8 exactly.
      auto quote = core::json::decimal_from_number(member);
      std::optional<core::Decimal> rate;
      if (quote && quote->is_positive()) rate = one.checked_div(*quote);
      if (!rate || !rate->is_positive()) {
        skipped.push_back(skipped_entry(code, "error.currency.invalid_quote"));
        continue;
      }
      rows.push_back(FetchedRateRow{code, rate->to_string()});
    }
  }

  auto conn = db.acquire();
  if (!conn) return storage::fail(std::move(conn.error()));
  auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
  if (!tx) return storage::fail(std::move(tx.error()));
  for (const FetchedRateRow& row : rows) {
    auto saved = (*conn)->execute(
        "INSERT OR REPLACE INTO exchange_rates (from_currency, to_currency, rate, date) "
        "VALUES (?1, ?2, ?3, ?4)",
        {row.code, q.base, row.rate, *day});
    if (!saved) return storage::fail(std::move(saved.error()));
  }
  if (auto committed = tx->commit(); !committed) return storage::fail(std::move(committed.error()));

  core::json::Json out = core::json::Json::object();
  out["status"] = "fetched";
  out["provider"] = q.provider;
  out["source"] = std::string(kRateProviderSource);
  out["date"] = *day;
  out["rates_saved"] = rows.size();
  out["skipped"] = std::move(skipped);
  return out;
}

storage::Result<core::json::Json> sync_currencies(storage::Pool& db,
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
  core::json::Json skipped = core::json::Json::array();
  std::size_t total = 0;
  for (const core::json::Value member : root.children()) {
    ++total;
    auto key = member.key();
    auto name = member.string();
    if (!key || !name) {
      return storage::fail(
          storage::DomainError::import("Invalid JSON: expected an object of currency names"));
    }
    if (!is_rate_currency_code(*key)) {
      skipped.push_back(skipped_entry(*key, "error.currency.invalid_code"));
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
    auto inserted = (*conn)->execute(
        "INSERT OR IGNORE INTO currencies (code, name, symbol, decimals, active) "
        "VALUES (?1, ?2, ?3, 2, 0)",
        {c.code, c.name, c.code});
    if (!inserted) return storage::fail(std::move(inserted.error()));
    added += *inserted;
  }
  if (auto committed = tx->commit(); !committed) return storage::fail(std::move(committed.error()));

  core::json::Json out = core::json::Json::object();
  out["status"] = "synced";
  out["total_available"] = total;
  out["added"] = added;
  out["skipped"] = std::move(skipped);
  return out;
}

http::Response list_rate_providers(const AppState&, http::Request&) {
  return json_answer(rate_provider_list());
}

http::Response fetch_rates_from_service(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_fetch_rates_query);
  if (!q) return std::move(q.error());
  if (auto refused = refuse_unless_currency_admin(state, request)) return std::move(*refused);
  return answer(fetch_exchange_rates(*state.db, rate_service_target(state), *q));
}

http::Response sync_currencies_from_service(const AppState& state, http::Request& request) {
  if (auto refused = refuse_unless_currency_admin(state, request)) return std::move(*refused);
  return answer(sync_currencies(*state.db, rate_service_target(state)));
}

}  // namespace tallvane::api::routes::currency
