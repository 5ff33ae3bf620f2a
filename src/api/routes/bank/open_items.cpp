#include "api/routes/bank/open_items.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/admission/heavy_reads.hpp"
#include "api/admission/park_hook.hpp"
#include "api/admission/read_estimates.hpp"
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

namespace {

// One item of the list as its JSON object.
core::json::Json open_item_json(const banking::OpenItem& g) {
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
  return item;
}

// The per-relation summary of open items added one at a time: per relation
// its count and the exact running total of its open amounts.
class OpenAmountsSummary {
 public:
  // False when a total leaves the exact range.
  [[nodiscard]] bool add(std::string_view relation_id, const std::optional<std::string>& name,
                         const core::Decimal& open) {
    if (relation_id.empty()) return true;
    auto it = groups_.find(relation_id);
    if (it == groups_.end()) {
      it = groups_.emplace(std::string(relation_id), RelationOpenTotal{}).first;
      it->second.relation_id = std::string(relation_id);
    }
    RelationOpenTotal& g = it->second;
    g.count += 1;
    if (!g.name && name) g.name = *name;
    return g.sum.add(open);
  }

  std::optional<core::json::Json> json() {
    std::vector<RelationOpenTotal> list;
    list.reserve(groups_.size());
    for (auto& [id, g] : groups_) {
      auto sum = g.sum.value();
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

 private:
  struct RelationOpenTotal {
    std::string relation_id;
    std::optional<std::string> name;
    std::int64_t count = 0;
    core::CentsSum sum;
    core::Decimal total;
  };
  std::map<std::string, RelationOpenTotal, std::less<>> groups_;
};

// The share of the installation's read budget the list for `filter` holds
// while it is built; null when none came (the refusal is in `busy`).
std::shared_ptr<void> take_open_items_budget(const AppState& state, http::Request& request,
                                             storage::PooledConnection& conn,
                                             std::string_view company,
                                             const banking::OpenItemsFilter& filter,
                                             std::uint64_t bytes_per_line,
                                             std::optional<http::Response>& busy) {
  if (!state.memory_budget) return std::make_shared<int>(0);
  if (has_parked_read_share(request)) {
    // Waited for before a handler thread took it up, from the estimate of a
    // moment ago: nothing to count or wait for here.
    auto parked = take_read_share(state, request, 0);
    if (!parked) {
      busy = std::move(parked.error());
      return nullptr;
    }
    return std::move(*parked);
  }
  // Noted before the count: a write meanwhile makes the count older.
  const std::optional<std::uint64_t> generation = state.db->write_generation();
  auto estimate = banking::open_items_estimate(*conn, company, filter);
  if (!estimate) {
    busy = error_response(std::move(estimate.error()));
    return nullptr;
  }
  const std::uint64_t bytes = *estimate / banking::kOpenItemBytesPerLine * bytes_per_line;
  // The caller's next read of these items by this route waits for its share
  // parked: the list and its summary are noted apart, each with its own
  // figure, so a summary never waits for what the list holds.
  if (state.read_estimates) {
    state.read_estimates->remember(client_identity_key(request), request, bytes, generation);
  }
  // A read waiting for its bytes lets its connection go meanwhile.
  auto share = take_read_share(state, request, bytes,
                               [&conn] { storage::PooledConnection gone = std::move(conn); });
  if (!share) {
    busy = std::move(share.error());
    return nullptr;
  }
  if (conn.get() == nullptr) {
    auto again = state.db->acquire();
    if (!again) {
      busy = error_response(std::move(again.error()));
      return nullptr;
    }
    conn = std::move(*again);
  }
  return std::move(*share);
}

}  // namespace

std::string open_items_text(banking::OpenItemList list) {
  // Written item by item: a tree of the whole list held many times what its
  // text does (at a million lines, hundreds of MB for a 71 MB answer).
  std::string out = "{\"kind\":" + core::json::dump(core::json::Json(list.kind)) +
                    ",\"count\":" + std::to_string(list.items.size()) + ",\"items\":[";
  // Room for a usual item's text (about 210 bytes), so the text is not
  // copied as it grows.
  out.reserve(out.size() + list.items.size() * 256 + 2);
  bool first = true;
  // What is written is let go.
  for (; !list.items.empty(); list.items.pop_front()) {
    if (!first) out += ',';
    first = false;
    out += core::json::dump(open_item_json(list.items.front()));
  }
  out += "]}";
  return out;
}

std::optional<core::json::Json> summarize_open_items(const core::json::Json& items) {
  OpenAmountsSummary summary;
  if (items.is_array()) {
    for (const core::json::Json& one : items) {
      const auto rid = one.find("relation_id");
      if (rid == one.end() || !rid->is_string()) continue;
      core::Decimal open;
      if (const auto amt = one.find("open_amount"); amt != one.end() && amt->is_string()) {
        if (auto d = core::Decimal::parse(amt->get<std::string>())) open = *d;
      }
      std::optional<std::string> name;
      if (const auto nm = one.find("relation_name"); nm != one.end() && nm->is_string()) {
        name = nm->get<std::string>();
      }
      if (!summary.add(rid->get<std::string>(), name, open)) return std::nullopt;
    }
  }
  return summary.json();
}

std::optional<core::json::Json> summarize_open_items(const banking::OpenItemList& list) {
  OpenAmountsSummary summary;
  for (const banking::OpenItem& one : list.items) {
    if (!summary.add(one.relation_id.value_or(""), one.relation_name, one.open_amount)) {
      return std::nullopt;
    }
  }
  return summary.json();
}

http::Response list_open_items(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_open_items_query);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kOpenItemsViewKey);
  if (!in) return std::move(in.error());
  // The share is held while the list and its text are built; the answer
  // then holds the text's own size instead (http::ServerOptions::hold_answer),
  // until its text has gone out.
  std::optional<http::Response> busy;
  auto share = take_open_items_budget(state, request, in->conn, in->company, in->in.filter,
                                      banking::kOpenItemBytesPerLine, busy);
  if (!share) return std::move(*busy);
  auto list = banking::list_open_items(*in->conn, in->company, in->in.filter);
  if (!list) return error_response(std::move(list.error()));
  http::Response answer = http::Response::json_text(200, open_items_text(std::move(*list)));
  share.reset();
  return answer;
}

http::Response open_items_summary(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_open_items_query);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kOpenItemsViewKey);
  if (!in) return std::move(in.error());
  std::optional<http::Response> busy;
  const auto share =
      take_open_items_budget(state, request, in->conn, in->company, in->in.filter,
                             banking::kOpenItemSummaryBytesPerLine, busy);
  if (!share) return std::move(*busy);
  // Summed as the items come, a reference at a time: the whole list held
  // first took several hundred bytes a line for an answer of one entry a relation.
  OpenAmountsSummary summary;
  bool overflow = false;
  auto ran = banking::for_each_open_item(
      *in->conn, in->company, in->in.filter, [&](banking::OpenItem&& item) {
        if (!summary.add(item.relation_id.value_or(""), item.relation_name, item.open_amount)) {
          overflow = true;
        }
      });
  if (!ran) return error_response(std::move(ran.error()));
  auto answer = overflow ? std::nullopt : summary.json();
  if (!answer) return error_response(banking::open_item_overflow());
  return json_answer(*answer);
}

}  // namespace tallvane::api::routes::bank
