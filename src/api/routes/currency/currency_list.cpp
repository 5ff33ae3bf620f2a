#include "api/routes/currency/currency_list.hpp"

#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/request_reader.hpp"
#include "api/routes/currency/exchange_rates.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"

namespace tallvane::api::routes::currency {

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

core::query::Result<DeleteCurrencyQuery> read_delete_currency_query(std::string_view raw) {
  DeleteCurrencyQuery q;
  core::query::RecordReader r;
  r.optional("code", q.code);
  return r.read(raw, q);
}

std::optional<std::string> normalised_currency_code(std::string_view code) {
  std::string out = core::to_uppercase(core::trim(code));
  if (out.size() != 3) return std::nullopt;
  return out;
}

http::Response list_currencies(const AppState& state, http::Request&) {
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto rows =
      (*conn)->query("SELECT code, name, symbol, decimals, active FROM currencies ORDER BY code");
  if (!rows) return error_response(std::move(rows.error()));
  core::json::Json items = core::json::Json::array();
  for (const storage::Row& row : *rows) {
    core::json::Json item = core::json::Json::object();
    item["code"] = row.str(0);
    item["name"] = row.str(1);
    item["symbol"] = row.str(2);
    item["decimals"] = static_cast<std::int32_t>(row.int64(3));
    item["active"] = row.int64(4) != 0;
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
  auto code = normalised_currency_code(body->code);
  if (!code) return error_response(storage::DomainError::validation("error.currency.invalid_code"));
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto saved = (*conn)->execute(
      "INSERT OR REPLACE INTO currencies (code, name, symbol, decimals, active) "
      "VALUES (?1, ?2, ?3, ?4, ?5)",
      {*code, body->name, body->symbol.value_or(""), std::int64_t{body->decimals.value_or(2)},
       std::int64_t{body->active.value_or(true) ? 1 : 0}});
  if (!saved) return error_response(std::move(saved.error()));
  core::json::Json out = core::json::Json::object();
  out["status"] = "saved";
  out["code"] = *code;
  return json_answer(out);
}

http::Response delete_currency(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_delete_currency_query);
  if (!q) return std::move(q.error());
  if (auto refused = refuse_unless_currency_admin(state, request)) return std::move(*refused);
  const std::string code = q->code.value_or("");
  if (code == "EUR") {
    return error_response(storage::DomainError::validation("error.currency.cannot_delete_base"));
  }
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto deleted = (*conn)->execute("DELETE FROM currencies WHERE code = ?1", {code});
  if (!deleted) return error_response(std::move(deleted.error()));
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
  auto changed = (*conn)->execute("UPDATE currencies SET active = ?1 WHERE code = ?2",
                                  {std::int64_t{body->active ? 1 : 0}, body->code});
  if (!changed) return error_response(std::move(changed.error()));
  core::json::Json out = core::json::Json::object();
  out["status"] = "updated";
  out["code"] = body->code;
  out["active"] = body->active;
  return json_answer(out);
}

}  // namespace tallvane::api::routes::currency
