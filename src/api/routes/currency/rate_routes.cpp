/*
 * Answers the requests on exchange rates, conversion and the outside rate service. Handlers with
 * input read it into a record, let the currency module do the work and copy the result into a JSON
 * object; a failed step becomes the answer at once. The handlers that write must first pass
 * `refuse_unless_currency_admin`, which the currency-list handlers share. Listing, saving and
 * converting take a connection here, while fetching and syncing hand the module `*state.db` and
 * the service target instead.
 */
#include "api/routes/currency/rate_routes.hpp"

#include <utility>
#include <vector>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/request_reader.hpp"
#include "core/json_write.hpp"
#include "currency/conversion.hpp"
#include "currency/exchange_rates.hpp"
#include "storage/settings.hpp"

namespace tallvane::api::routes::currency {

namespace {

namespace cur = tallvane::currency;

constexpr std::string_view kCurrencyAdminKey = "admin.settings";

// Shared by fetch and sync. With nothing skipped it gives an empty array, so clients find
// `skipped` in both success answers.
core::json::Json skipped_codes_json(const std::vector<cur::SkippedCode>& skipped) {
  core::json::Json list = core::json::Json::array();
  for (const cur::SkippedCode& s : skipped) {
    core::json::Json item = core::json::Json::object();
    item["code"] = s.code;
    item["reason"] = s.reason;
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace

core::query::Result<RatesQuery> read_rates_query(std::string_view raw) {
  RatesQuery q;
  core::query::RecordReader r;
  r.optional("from", q.from);
  return r.read(raw, q);
}

// `rate` is read as text and handed on as text, so no binary floating-point number comes between
// the client's digits and the module. `to_currency` stays optional here; the handler fills in the
// default.
core::json::Result<SaveRateBody> read_SaveRateBody(core::json::Value v) {
  SaveRateBody b;
  core::json::RecordReader r("SaveRateBody");
  r.required("from_currency", b.from_currency);
  r.optional("to_currency", b.to_currency);
  r.required("rate", b.rate);
  r.required("date", b.date);
  return r.read(v, b);
}

core::query::Result<ConvertQuery> read_convert_query(std::string_view raw) {
  ConvertQuery q;
  core::query::RecordReader r;
  r.required("amount", q.amount);
  r.required("from", q.from);
  r.with_default("to", q.to, std::string("EUR"));
  // As text this date sorts at the end of the yyyy-mm-dd dates, so a request without a date sets
  // no practical day limit. It repeats the member's initial value in `ConvertQuery`; change both
  // together.
  r.with_default("date", q.date, std::string("9999-12-31"));
  return r.read(raw, q);
}

core::query::Result<cur::FetchRatesQuery> read_fetch_rates_query(std::string_view raw) {
  cur::FetchRatesQuery q;
  core::query::RecordReader r;
  r.with_default("provider", q.provider, std::string(cur::kRateProviderId));
  r.with_default("base", q.base, std::string("EUR"));
  r.with_default("date", q.date, std::string("latest"));
  // The default is taken from a fresh record, so the standard currency list is kept in one place,
  // the member's own initial value.
  r.with_default("currencies", q.currencies, std::string(cur::FetchRatesQuery{}.currencies));
  return r.read(raw, q);
}

cur::RateServiceTarget rate_service_target(const AppState& state) {
  return cur::RateServiceTarget{state.rate_service_url, state.rate_service_timeout};
}

// The company is fixed and not taken from the request, so rights in another company do not count
// here. An engaged result means refused: callers return it as it is and go on when it is empty.
std::optional<http::Response> refuse_unless_currency_admin(const AppState& state,
                                                           const http::Request& request) {
  auto ok =
      authorise(state, request, std::string_view(storage::kDefaultCompany), kCurrencyAdminKey);
  if (!ok) return error_response(std::move(ok.error()));
  return std::nullopt;
}

http::Response list_exchange_rates(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_rates_query);
  if (!q) return std::move(q.error());
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  // A missing `from` is passed on as none, not as an empty string, so the module can tell the two
  // apart.
  auto rates = cur::list_exchange_rates(**conn, q->from);
  if (!rates) return error_response(std::move(rates.error()));
  core::json::Json items = core::json::Json::array();
  for (const cur::ExchangeRate& rate : *rates) {
    core::json::Json item = core::json::Json::object();
    item["id"] = rate.id;
    item["from_currency"] = rate.from_currency;
    item["to_currency"] = rate.to_currency;
    item["rate"] = rate.rate;
    item["date"] = rate.date;
    items.push_back(std::move(item));
  }
  core::json::Json out = core::json::Json::object();
  out["items"] = std::move(items);
  return json_answer(out);
}

http::Response save_exchange_rate(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_SaveRateBody);
  if (!body) return std::move(body.error());
  if (auto refused = refuse_unless_currency_admin(state, request)) return std::move(*refused);
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  // A body with from_currency "USD", rate "0.92" and no to_currency is saved as a rate from USD to
  // EUR.
  if (auto r = cur::save_exchange_rate(**conn, body->from_currency,
                                       body->to_currency.value_or("EUR"), body->rate, body->date);
      !r) {
    return error_response(std::move(r.error()));
  }
  core::json::Json out = core::json::Json::object();
  out["status"] = "saved";
  return json_answer(out);
}

http::Response convert_currency(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_convert_query);
  if (!q) return std::move(q.error());
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto converted = cur::convert_amount(**conn, q->amount, q->from, q->to, q->date);
  if (!converted) return error_response(std::move(converted.error()));
  core::json::Json out = core::json::Json::object();
  // The three decimals go out as JSON strings, so a client's number parser cannot round them.
  out["amount"] = converted->amount.to_string();
  out["rate"] = converted->rate.to_string();
  out["converted"] = converted->converted.to_string();
  return json_answer(out);
}

// Needs neither state nor request: the one provider is described by constants, with the same id
// that `read_fetch_rates_query` uses as its default.
http::Response list_rate_providers(const AppState&, http::Request&) {
  core::json::Json provider = core::json::Json::object();
  provider["id"] = std::string(cur::kRateProviderId);
  provider["name"] = "ECB via Frankfurter";
  provider["description"] =
      "Daily exchange rates from the European Central Bank. Free, no API key needed.";
  provider["url"] = "https://frankfurter.app";
  provider["requires_key"] = false;
  core::json::Json out = core::json::Json::object();
  out["providers"] = core::json::Json::array({std::move(provider)});
  return json_answer(out);
}

http::Response fetch_rates_from_service(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_fetch_rates_query);
  if (!q) return std::move(q.error());
  if (auto refused = refuse_unless_currency_admin(state, request)) return std::move(*refused);
  // No connection is taken in this handler, so it holds none itself while the module talks to the
  // service.
  auto fetched = cur::fetch_exchange_rates(*state.db, rate_service_target(state), *q);
  if (!fetched) return error_response(std::move(fetched.error()));
  core::json::Json out = core::json::Json::object();
  out["status"] = "fetched";
  out["provider"] = q->provider;
  out["source"] = std::string(cur::kRateProviderSource);
  // The date is the one the fetch reports, not the one asked for: a query for "latest" names no
  // day, and the client learns it here.
  out["date"] = fetched->date;
  out["rates_saved"] = fetched->rates_saved;
  out["skipped"] = skipped_codes_json(fetched->skipped);
  return json_answer(out);
}

http::Response sync_currencies_from_service(const AppState& state, http::Request& request) {
  // With no body or query to read, the rights check comes first, so a refused caller does not set
  // off a call to the service.
  if (auto refused = refuse_unless_currency_admin(state, request)) return std::move(*refused);
  auto synced = cur::sync_currencies(*state.db, rate_service_target(state));
  if (!synced) return error_response(std::move(synced.error()));
  core::json::Json out = core::json::Json::object();
  out["status"] = "synced";
  out["total_available"] = synced->total_available;
  out["added"] = synced->added;
  out["skipped"] = skipped_codes_json(synced->skipped);
  return json_answer(out);
}

}  // namespace tallvane::api::routes::currency
