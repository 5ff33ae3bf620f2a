// The approver's inbox, its counter badge and the approval history of a
// booking. Only reads. What a caller sees in the inbox and the counter is
// limited by his membership of the requests' required groups; a request whose
// rule was deleted since stays listed (with an empty rule name), because it
// can still be decided. An inbox item shows its booking's debit total in the
// booking's currency and in the books' own. The history names deciders and
// reasons, so it needs booking.approve or report.view.
#include <charconv>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/permissions/check.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/approvals/request_handlers.hpp"
#include "core/text.hpp"
#include "storage/settings.hpp"

namespace tallvane::api::routes::approvals {

namespace {

struct TransactionApprovalsQuery {
  std::int64_t transaction_id = 0;
  std::optional<std::string> company_id;
};

core::query::Result<TransactionApprovalsQuery> read_transaction_approvals_query(
    std::string_view raw_query) {
  TransactionApprovalsQuery q;
  core::query::RecordReader r;
  r.required("transaction_id", q.transaction_id);
  r.optional("company_id", q.company_id);
  return r.read(raw_query, q);
}

constexpr std::string_view kInboxSql = R"(
  SELECT ar.id, ar.transaction_id, ar.pending_change_id, ar.rule_id, ar.mode,
         ar.required_group_id, ar.status, ar.created_at,
         COALESCE(rule.name, '') AS rule_name,
         t.date AS tx_date, t.description AS tx_desc, t.journal_id, t.is_posted,
         t.currency AS tx_currency,
         pc.entity_type AS pc_entity_type, pc.operation AS pc_operation,
         pc.entity_id AS pc_entity_id, pc.payload_json AS pc_payload
  FROM approval_requests ar
  LEFT JOIN approval_rules rule ON rule.company_id = ar.company_id AND rule.id = ar.rule_id
  LEFT JOIN transactions t
    ON t.company_id = ar.company_id AND t.id = ar.transaction_id AND ar.transaction_id <> 0
  LEFT JOIN pending_changes pc
    ON pc.company_id = ar.company_id AND pc.id = ar.pending_change_id
  WHERE ar.company_id = ?1 AND ar.status = 'pending'
    AND ar.required_group_id IN (
      SELECT group_id FROM user_groups WHERE company_id = ?1 AND user_id = ?2)
  ORDER BY ar.created_at ASC, ar.rowid ASC
)";

constexpr std::string_view kPendingCountSql = R"(
  SELECT COUNT(*) FROM approval_requests ar
  WHERE ar.company_id = ?1 AND ar.status = 'pending'
    AND ar.required_group_id IN (
      SELECT group_id FROM user_groups WHERE company_id = ?1 AND user_id = ?2)
)";

constexpr std::string_view kHistorySql = R"(
  SELECT ar.id, ar.rule_id, ar.mode, ar.required_group_id, ar.status, ar.decided_by,
         ar.decided_at, ar.decision_reason, ar.created_at,
         COALESCE(rule.name, '') AS rule_name,
         u.display_name AS decided_by_name,
         g.name AS required_group_name
  FROM approval_requests ar
  LEFT JOIN approval_rules rule ON rule.company_id = ar.company_id AND rule.id = ar.rule_id
  LEFT JOIN users u ON u.id = ar.decided_by
  LEFT JOIN groups g ON g.company_id = ar.company_id AND g.id = ar.required_group_id
  WHERE ar.company_id = ?1 AND ar.transaction_id = ?2
  ORDER BY ar.created_at ASC, ar.rowid ASC
)";

// Bound parameters per totals statement, well below SQLite's limit.
constexpr std::size_t kTotalsBatch = 500;

// The sums of the Debit lines of `numbers`, in the booking's currency and as
// the books count them (a line's base amount, else its amount). A line whose
// amount does not read counts as 0; a failing query leaves the totals it
// could not read out (they show as 0), as the inbox is still worth answering.
InboxTotals inbox_debit_totals(storage::Connection& conn, const std::string& company,
                               const std::set<std::int64_t>& numbers) {
  InboxTotals totals;
  std::vector<std::int64_t> all(numbers.begin(), numbers.end());
  auto add = [](core::Decimal& entry, std::string_view text) {
    auto amount = core::Decimal::parse(core::trim(text));
    if (!amount) return;
    if (auto sum = entry.checked_add(*amount)) entry = *sum;
  };
  for (std::size_t from = 0; from < all.size(); from += kTotalsBatch) {
    const std::size_t to = std::min(all.size(), from + kTotalsBatch);
    std::string placeholders;
    std::vector<storage::Value> params{company};
    for (std::size_t i = from; i < to; ++i) {
      if (!placeholders.empty()) placeholders += ",";
      placeholders += "?" + std::to_string(params.size() + 1);
      params.emplace_back(all[i]);
    }
    const std::string sql =
        "SELECT transaction_id, amount, base_amount FROM transaction_lines WHERE company_id = ?1 "
        "AND debit_credit = 'Debit' AND transaction_id IN (" +
        placeholders + ")";
    InboxTotals batch;
    auto ok = conn.for_each(sql, params, [&](const storage::Row& row) {
      auto number = row.integer(0);
      if (!number) return true;
      add(batch.own[*number], row.str(1));
      auto base = row.text(2);
      add(batch.base[*number], base && !core::trim(*base).empty() ? *base : row.str(1));
      return true;
    });
    if (!ok) continue;
    totals.own.merge(batch.own);
    totals.base.merge(batch.base);
  }
  return totals;
}

// The decimal's own text read as a double: the nearest double to the sum.
double inbox_total_as_double(const core::Decimal& total) {
  const std::string text = total.to_string();
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

void set_text_or_null(core::json::Json& item, const char* key, std::optional<std::string> text) {
  if (text) {
    item[key] = std::move(*text);
  } else {
    item[key] = nullptr;
  }
}

}  // namespace

core::json::Json pending_approval_row_to_json(const storage::Row& row, const InboxTotals& totals) {
  core::json::Json item = core::json::Json::object();
  const auto change_id = row.text("pending_change_id");
  const auto number = row.integer("transaction_id");
  item["id"] = row.str("id");
  if (change_id || !number) {
    item["transaction_id"] = nullptr;
  } else {
    item["transaction_id"] = *number;
  }
  set_text_or_null(item, "pending_change_id", change_id);
  item["kind"] = change_id ? "entity" : "transaction";
  item["rule_id"] = row.str("rule_id");
  item["rule_name"] = row.str("rule_name");
  item["mode"] = row.str("mode");
  item["required_group_id"] = row.str("required_group_id");
  item["status"] = row.str("status");
  item["created_at"] = row.str("created_at");
  set_text_or_null(item, "tx_date", row.text("tx_date"));
  set_text_or_null(item, "tx_description", row.text("tx_desc"));
  set_text_or_null(item, "journal_id", row.text("journal_id"));
  if (auto posted = row.integer("is_posted")) {
    item["is_posted"] = *posted != 0;
  } else {
    item["is_posted"] = nullptr;
  }
  auto total_of = [&](const std::map<std::int64_t, core::Decimal>& sums) {
    if (change_id || !number) return 0.0;
    auto found = sums.find(*number);
    return found == sums.end() ? 0.0 : inbox_total_as_double(found->second);
  };
  set_text_or_null(item, "currency", change_id ? std::nullopt : row.text("tx_currency"));
  item["debit_total"] = total_of(totals.own);
  item["base_debit_total"] = total_of(totals.base);
  set_text_or_null(item, "entity_type", row.text("pc_entity_type"));
  set_text_or_null(item, "operation", row.text("pc_operation"));
  set_text_or_null(item, "entity_id", row.text("pc_entity_id"));
  set_text_or_null(item, "payload", row.text("pc_payload"));
  return item;
}

core::json::Json transaction_approval_row_to_json(const std::vector<storage::Row>& rows) {
  core::json::Json items = core::json::Json::array();
  for (const auto& row : rows) {
    core::json::Json item = core::json::Json::object();
    item["id"] = row.str("id");
    item["rule_id"] = row.str("rule_id");
    item["rule_name"] = row.str("rule_name");
    item["mode"] = row.str("mode");
    item["required_group_id"] = row.str("required_group_id");
    item["required_group_name"] = row.str("required_group_name");
    item["status"] = row.str("status");
    set_text_or_null(item, "decided_by", row.text("decided_by"));
    set_text_or_null(item, "decided_by_name", row.text("decided_by_name"));
    set_text_or_null(item, "decided_at", row.text("decided_at"));
    set_text_or_null(item, "decision_reason", row.text("decision_reason"));
    item["created_at"] = row.str("created_at");
    items.push_back(std::move(item));
  }
  return items;
}

http::Response list_pending_approvals(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), std::nullopt);
  if (!in) return std::move(in.error());
  // An API key acts as its user: the same inbox as the user's session.
  const std::string user = current_user_id(request).value_or("");
  auto rows = in->conn->query(kInboxSql, {in->company, user});
  if (!rows) return error_response(std::move(rows.error()));
  std::set<std::int64_t> numbers;
  for (const auto& row : *rows) {
    if (row.text("pending_change_id")) continue;
    auto number = row.integer("transaction_id");
    if (number && *number != 0) numbers.insert(*number);
  }
  const InboxTotals totals =
      numbers.empty() ? InboxTotals{} : inbox_debit_totals(*in->conn, in->company, numbers);
  core::json::Json items = core::json::Json::array();
  for (const auto& row : *rows) items.push_back(pending_approval_row_to_json(row, totals));
  return json_answer(core::json::Json{{"items", std::move(items)}});
}

http::Response count_pending_approvals(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), std::nullopt);
  if (!in) return std::move(in.error());
  // The company's own switch, else the installation's default: company
  // `default`'s row is not another company's setting.
  const std::string in_app =
      storage::company_setting_get(*in->conn, in->company, "approval.notify.in_app", "true");
  const bool badge = in_app == "1" || in_app == "true";
  if (!badge) return json_answer(core::json::Json{{"count", 0}, {"in_app", false}});
  const auto user = current_user_id(request);
  std::int64_t count = 0;
  if (user) {
    auto row = in->conn->query_one(kPendingCountSql, {in->company, *user});
    if (row && *row) count = (*row)->int64(0);
  }
  return json_answer(core::json::Json{{"count", count}, {"in_app", true}});
}

http::Response list_transaction_approvals(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_transaction_approvals_query);
  if (!q) return std::move(q.error());
  auto company = authorise(state, request, view_of(q->company_id), std::nullopt);
  if (!company) return error_response(std::move(company.error()));
  // Who decided what and why, on bookings and on master data: for those who
  // approve or read the reports, not for every member of the company.
  if (!permissions::require_permission(state, request, *company, "booking.approve")) {
    if (auto ok = permissions::require_permission(state, request, *company, "report.view"); !ok) {
      return error_response(std::move(ok.error()));
    }
  }
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto rows = (*conn)->query(kHistorySql, {*company, q->transaction_id});
  if (!rows) return error_response(std::move(rows.error()));
  return json_answer(core::json::Json{{"items", transaction_approval_row_to_json(*rows)}});
}

}  // namespace tallvane::api::routes::approvals
