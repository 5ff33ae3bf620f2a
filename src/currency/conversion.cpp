#include "api/routes/currency/conversion.hpp"

#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/request_reader.hpp"
#include "api/routes/currency/exchange_rates.hpp"
#include "core/decimal.hpp"

namespace tallvane::api::routes::currency {

namespace {

constexpr std::uint32_t kInverseDecimals = 6;

core::json::Json conversion_answer(const core::Decimal& amount, const core::Decimal& rate,
                                   const core::Decimal& converted) {
  core::json::Json out = core::json::Json::object();
  out["amount"] = amount.to_string();
  out["rate"] = rate.to_string();
  out["converted"] = converted.to_string();
  return out;
}

}  // namespace

core::query::Result<ConvertQuery> read_convert_query(std::string_view raw) {
  ConvertQuery q;
  core::query::RecordReader r;
  r.required("amount", q.amount);
  r.required("from", q.from);
  r.with_default("to", q.to, std::string("EUR"));
  r.with_default("date", q.date, std::string("9999-12-31"));
  return r.read(raw, q);
}

storage::Result<core::json::Json> convert_amount(storage::Connection& conn, const ConvertQuery& q) {
  auto amount = core::Decimal::parse(q.amount);
  if (!amount)
    return storage::fail(storage::DomainError::validation("Invalid amount: " + amount.error()));
  if (q.from == q.to) return conversion_answer(*amount, core::Decimal::from_int(1), *amount);

  auto found = find_conversion_rate(conn, q.from, q.to, q.date);
  if (!found) return storage::fail(std::move(found.error()));
  if (!*found)
    return storage::fail(storage::DomainError::not_found("Exchange rate", q.from + " -> " + q.to));

  auto converted = amount->checked_mul((*found)->rate);
  if (!converted) {
    return storage::fail(storage::DomainError::validation(
        "error.currency.amount_out_of_range|amount=" + amount->to_string()));
  }
  if (!(*found)->inverse) return conversion_answer(*amount, (*found)->rate, *converted);
  return conversion_answer(*amount, (*found)->rate.round_dp(kInverseDecimals),
                           converted->round_dp(kInverseDecimals));
}

http::Response convert_currency(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_convert_query);
  if (!q) return std::move(q.error());
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  return answer(convert_amount(**conn, *q));
}

}  // namespace tallvane::api::routes::currency
