#include "api/routes/currency/exchange_rates.hpp"

#include <cstdint>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/request_reader.hpp"
#include "core/date.hpp"
#include "core/json_write.hpp"
#include "storage/settings.hpp"

namespace tallvane::api::routes::currency {

namespace {

constexpr std::string_view kCurrencyAdminKey = "admin.settings";

// The latest row of the pair on or before the day; its rate text, if any.
storage::Result<std::optional<std::string>> latest_rate_text(storage::Connection& conn,
                                                             std::string_view from,
                                                             std::string_view to,
                                                             std::string_view date) {
  auto row = conn.query_one(
      "SELECT rate FROM exchange_rates WHERE from_currency = ?1 AND to_currency = ?2 "
      "AND date <= ?3 ORDER BY date DESC LIMIT 1",
      {std::string(from), std::string(to), std::string(date)});
  if (!row) return storage::fail(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  return (*row)->text(0);
}

}  // namespace

core::query::Result<RatesQuery> read_rates_query(std::string_view raw) {
  RatesQuery q;
  core::query::RecordReader r;
  r.optional("from", q.from);
  return r.read(raw, q);
}

core::json::Result<SaveRateBody> read_SaveRateBody(core::json::Value v) {
  SaveRateBody b;
  core::json::RecordReader r("SaveRateBody");
  r.required("from_currency", b.from_currency);
  r.optional("to_currency", b.to_currency);
  r.required("rate", b.rate);
  r.required("date", b.date);
  return r.read(v, b);
}

bool is_rate_currency_code(std::string_view code) {
  if (code.size() != 3) return false;
  for (char c : code) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

std::optional<core::Decimal> usable_stored_rate(std::string_view text) {
  auto rate = core::Decimal::parse(text);
  if (!rate || !rate->is_positive()) return std::nullopt;
  return *rate;
}

storage::Result<std::optional<ConversionRate>> find_conversion_rate(storage::Connection& conn,
                                                                    std::string_view from,
                                                                    std::string_view to,
                                                                    std::string_view date) {
  auto direct = latest_rate_text(conn, from, to, date);
  if (!direct) return storage::fail(std::move(direct.error()));
  if (*direct) {
    if (auto rate = usable_stored_rate(**direct)) {
      return std::optional<ConversionRate>(ConversionRate{*rate, false});
    }
  }
  auto inverse = latest_rate_text(conn, to, from, date);
  if (!inverse) return storage::fail(std::move(inverse.error()));
  if (!*inverse) return std::optional<ConversionRate>();
  auto stored = usable_stored_rate(**inverse);
  if (!stored) return std::optional<ConversionRate>();
  // A positive decimal is at least 10^-28, so its inverse always fits.
  auto rate = core::Decimal::from_int(1).checked_div(*stored);
  if (!rate)
    return storage::fail(storage::DomainError::validation("error.currency.amount_out_of_range"));
  return std::optional<ConversionRate>(ConversionRate{*rate, true});
}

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
  auto rows = (*conn)->query(
      "SELECT id, from_currency, to_currency, rate, date FROM exchange_rates "
      "WHERE (?1 = 0 OR from_currency = ?2) ORDER BY date DESC, from_currency LIMIT 100",
      {std::int64_t{q->from ? 1 : 0}, q->from.value_or("")});
  if (!rows) return error_response(std::move(rows.error()));
  core::json::Json items = core::json::Json::array();
  for (const storage::Row& row : *rows) {
    core::json::Json item = core::json::Json::object();
    item["id"] = row.int64(0);
    item["from_currency"] = row.str(1);
    item["to_currency"] = row.str(2);
    item["rate"] = row.str(3);
    item["date"] = row.str(4);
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
  const std::string to = body->to_currency.value_or("EUR");
  // Conversion and revaluation multiply by what is stored here: only a
  // positive decimal under two real codes on a real day is kept.
  if (!is_rate_currency_code(body->from_currency) || !is_rate_currency_code(to)) {
    return error_response(storage::DomainError::validation("error.currency.invalid_code"));
  }
  auto rate = core::Decimal::parse(body->rate);
  if (!rate || !rate->is_positive()) {
    return error_response(storage::DomainError::validation("error.currency.invalid_rate"));
  }
  if (!core::Date::parse(body->date)) {
    return error_response(storage::DomainError::validation("error.currency.invalid_date"));
  }
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto saved = (*conn)->execute(
      "INSERT OR REPLACE INTO exchange_rates (from_currency, to_currency, rate, date) "
      "VALUES (?1, ?2, ?3, ?4)",
      {body->from_currency, to, rate->to_string(), body->date});
  if (!saved) return error_response(std::move(saved.error()));
  core::json::Json out = core::json::Json::object();
  out["status"] = "saved";
  return json_answer(out);
}

}  // namespace tallvane::api::routes::currency
