#include "api/routes/action_items/action_items_router.hpp"

#include <utility>

#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "checks/action_items.hpp"
#include "core/json_write.hpp"

namespace tallvane::api::routes::action_items {

http::Response list_action_items(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), "report.view");
  if (!in) return std::move(in.error());
  using core::json::Json;
  Json items = Json::array();
  for (checks::ActionItem& item : checks::list_action_items(
           *in->conn, in->company, *state.clock, state.anomaly_scans.get(), state.db.get())) {
    Json entry = Json::object();
    entry["type"] = std::move(item.type);
    entry["severity"] = std::move(item.severity);
    // No count, no key: the front-end tells "none" from 0 by its absence.
    if (item.count) entry["count"] = *item.count;
    entry["title_key"] = std::move(item.title_key);
    entry["title_params"] = std::move(item.title_params);
    entry["action_url"] = std::move(item.action_url);
    entry["expandable"] = item.expandable;
    items.push_back(std::move(entry));
  }
  return items_with_total_answer(std::move(items));
}

http::Router build_action_items_router(const SharedState& state) {
  http::Router r;
  r.get("/", with_state(state, list_action_items));
  return r;
}

}  // namespace tallvane::api::routes::action_items
