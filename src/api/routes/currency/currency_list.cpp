/*
 * Answers the currency-list requests by calling the currency module and writing its results as
 * JSON. The three writes run in one order: read the body or query, check the admin right, take a
 * connection, then call the module. The first step that fails supplies the answer, so a body that
 * cannot be read is refused before the right is looked at, and a caller without the right is
 * turned away before this code asks for a connection. Reading the list has neither a body nor a
 * rights check of its own.
 */
#include "api/routes/currency/currency_list.hpp"

#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/request_reader.hpp"
#include "api/routes/currency/rate_routes.hpp"
#include "core/json_write.hpp"
#include "currency/currency_list.hpp"

namespace tallvane::api::routes::currency {

// The last three fields stay optional in the record, so `save_currency` can tell a field that was
// left out from one that was sent and fill in its own default.
core::json::Result<SaveCurrencyBody> read_SaveCurrencyBody(core::json::Value v) {
  SaveCurrencyBody b;
  core::json::RecordReader r("SaveCurrencyBody");
  r.required("code", b.code);
  r.required("name", b.name);
  r.optional("symbol", b.symbol);
  r.optional("decimals", b.decimals);
  r.optional("active", b.active);
  return r.read(v, b);
}

core::json::Result<ToggleCurrencyBody> read_ToggleCurrencyBody(core::json::Value v) {
  ToggleCurrencyBody b;
  core::json::RecordReader r("ToggleCurrencyBody");
  r.required("code", b.code);
  r.required("active", b.active);
  return r.read(v, b);
}

// A query without `code` is not refused here; `delete_currency` turns it into an empty code.
core::query::Result<DeleteCurrencyQuery> read_delete_currency_query(std::string_view raw) {
  DeleteCurrencyQuery q;
  core::query::RecordReader r;
  r.optional("code", q.code);
  return r.read(raw, q);
}

http::Response list_currencies(const AppState& state, http::Request&) {
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto currencies = tallvane::currency::list_currencies(**conn);
  if (!currencies) return error_response(std::move(currencies.error()));
  core::json::Json items = core::json::Json::array();
  for (const tallvane::currency::Currency& c : *currencies) {
    core::json::Json item = core::json::Json::object();
    item["code"] = c.code;
    item["name"] = c.name;
    item["symbol"] = c.symbol;
    item["decimals"] = c.decimals;
    item["active"] = c.active;
    items.push_back(std::move(item));
  }
  core::json::Json out = core::json::Json::object();
  out["items"] = std::move(items);
  return json_answer(out);
}

http::Response save_currency(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_SaveCurrencyBody);
  if (!body) return std::move(body.error());
  if (auto refused = refuse_unless_currency_admin(state, request)) return std::move(*refused);
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  // A body with just code "USD" and name "Dollar" goes in with symbol "", 2 decimals and active
  // true. The defaults do not depend on what is stored, so a client that edits a switched-off
  // currency has to send `active` false to pass that state on.
  auto code = tallvane::currency::save_currency(
      **conn, {std::move(body->code), std::move(body->name), body->symbol.value_or(""),
               body->decimals.value_or(2), body->active.value_or(true)});
  if (!code) return error_response(std::move(code.error()));
  core::json::Json out = core::json::Json::object();
  out["status"] = "saved";
  // The code comes from the module's result; `body->code` was moved from above and no longer holds
  // a dependable value.
  out["code"] = *code;
  return json_answer(out);
}

http::Response delete_currency(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_delete_currency_query);
  if (!q) return std::move(q.error());
  if (auto refused = refuse_unless_currency_admin(state, request)) return std::move(*refused);
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  if (auto r = tallvane::currency::delete_currency(**conn, q->code.value_or("")); !r) {
    return error_response(std::move(r.error()));
  }
  core::json::Json out = core::json::Json::object();
  out["status"] = "deleted";
  return json_answer(out);
}

http::Response toggle_currency(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_ToggleCurrencyBody);
  if (!body) return std::move(body.error());
  if (auto refused = refuse_unless_currency_admin(state, request)) return std::move(*refused);
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  if (auto r = tallvane::currency::set_currency_active(**conn, body->code, body->active); !r) {
    return error_response(std::move(r.error()));
  }
  core::json::Json out = core::json::Json::object();
  out["status"] = "updated";
  out["code"] = body->code;
  out["active"] = body->active;
  return json_answer(out);
}

}  // namespace tallvane::api::routes::currency
