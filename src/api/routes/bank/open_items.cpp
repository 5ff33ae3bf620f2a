#include "api/routes/bank/open_items.hpp"

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/request_reader.hpp"
#include "api/routes/bank/bank_router.hpp"
#include "core/decimal_sum.hpp"

namespace tallvane::api::routes::bank {

namespace {

// Open items are a view of the books: whoever may read the reports may read them.
constexpr std::string_view kOpenItemsViewKey = "report.view";

core::query::Result<OpenItemsQuery> read_open_items_query(std::string_view raw) {
  OpenItemsQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("relation_id", q.filter.relation_id);
  r.optional("kind", q.filter.kind);
  r.optional("amount", q.filter.amount);
  r.optional("min_open", q.filter.min_open);
  return r.read(raw, q);
}

}  // namespace

core::json::Json open_items_to_json(const banking::OpenItemList& list) {
  core::json::Json items = core::json::Json::array();
  for (const banking::OpenItem& g : list.items) {
    core::json::Json item = core::json::Json::object();
    item["account_id"] = g.account_id;
    core::json::set_or_null(item, "relation_id", g.relation_id);
    core::json::set_or_null(item, "relation_name", g.relation_name);
    item["invoice_ref"] = g.invoice_ref;
    core::json::set_or_null(item, "first_date", g.first_date);
    core::json::set_or_null(item, "last_date", g.last_date);
    item["total_debit"] = g.total_debit.to_string();
    item["total_credit"] = g.total_credit.to_string();
    item["open_amount"] = g.open_amount.to_string();
    items.push_back(std::move(item));
  }
  core::json::Json out = core::json::Json::object();
  out["kind"] = list.kind;
  out["count"] = items.size();
  out["items"] = std::move(items);
  return out;
}

std::optional<core::json::Json> summarize_open_items(const core::json::Json& items) {
  struct RelationOpenTotal {
    std::string relation_id;
    std::optional<std::string> name;
    std::int64_t count = 0;
    std::vector<core::Decimal> amounts;
    core::Decimal total;
  };
  std::map<std::string, RelationOpenTotal> groups;
  if (items.is_array()) {
    for (const auto& item : items) {
      const auto rid = item.find("relation_id");
      if (rid == item.end() || !rid->is_string()) continue;
      const std::string relation = rid->get<std::string>();
      if (relation.empty()) continue;
      core::Decimal value;
      if (const auto amt = item.find("open_amount"); amt != item.end() && amt->is_string()) {
        if (auto d = core::Decimal::parse(amt->get<std::string>())) value = *d;
      }
      auto [it, fresh] = groups.try_emplace(relation);
      RelationOpenTotal& g = it->second;
      if (fresh) g.relation_id = relation;
      g.count += 1;
      g.amounts.push_back(value);
      if (!g.name) {
        if (const auto nm = item.find("relation_name"); nm != item.end() && nm->is_string()) {
          g.name = nm->get<std::string>();
        }
      }
    }
  }
  std::vector<RelationOpenTotal> list;
  list.reserve(groups.size());
  for (auto& [id, g] : groups) {
    auto sum = core::exact_sum(g.amounts);
    if (!sum) return std::nullopt;
    auto two = sum->rescale(2);
    if (!two) return std::nullopt;
    g.total = *two;
    list.push_back(std::move(g));
  }
  // Largest total first; equal totals by relation id, so the order is stable
  // from one call to the next.
  std::stable_sort(
      list.begin(), list.end(),
      [](const RelationOpenTotal& a, const RelationOpenTotal& b) { return a.total > b.total; });
  core::json::Json out_items = core::json::Json::array();
  for (const auto& g : list) {
    core::json::Json o = core::json::Json::object();
    o["relation_id"] = g.relation_id;
    core::json::set_or_null(o, "relation_name", g.name);
    o["count"] = g.count;
    o["total_open"] = g.total.to_string();
    out_items.push_back(std::move(o));
  }
  core::json::Json out = core::json::Json::object();
  out["items"] = std::move(out_items);
  return out;
}

http::Response list_open_items(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_open_items_query);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kOpenItemsViewKey);
  if (!in) return std::move(in.error());
  auto list = banking::list_open_items(*in->conn, in->company, in->in.filter);
  if (!list) return error_response(std::move(list.error()));
  return json_answer(open_items_to_json(*list));
}

http::Response open_items_summary(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_open_items_query);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kOpenItemsViewKey);
  if (!in) return std::move(in.error());
  auto list = banking::list_open_items(*in->conn, in->company, in->in.filter);
  if (!list) return error_response(std::move(list.error()));
  auto summary = summarize_open_items(open_items_to_json(*list)["items"]);
  if (!summary) return error_response(banking::open_item_overflow());
  return json_answer(*summary);
}

}  // namespace tallvane::api::routes::bank
