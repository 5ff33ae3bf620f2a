// The approver's inbox, its counter badge and the approval history of a
// booking (approvals/inbox.hpp) as API answers. The history names deciders
// and reasons, so it needs booking.approve or report.view.
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/permissions/check.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/approvals/request_handlers.hpp"
#include "approvals/inbox.hpp"
#include "core/json_write.hpp"

namespace tallvane::api::routes::approvals {

namespace {

struct ForTransactionQuery {
  std::optional<std::string> company_id;
  std::int64_t transaction_id = 0;
};

core::query::Result<ForTransactionQuery> read_for_transaction_query(std::string_view raw_query) {
  ForTransactionQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  // Required on purpose of meaning: number 0 asks for the history of held master data changes, so
  // a query without a number must fail and not fall back to the member's start value.
  r.required("transaction_id", q.transaction_id);
  return r.read(raw_query, q);
}

// The decimal's own text read as a double: the nearest double to the sum.
double inbox_total_as_double(const core::Decimal& total) {
  // The text needs a name because from_chars works on raw pointers into it. That function reads a
  // point as the decimal separator in every locale, so "10.50" gives 10.5 whatever the process has
  // set.
  const std::string text = total.to_string();
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Takes the text by value so that it can move its own copy into the item while the caller's const
// row stays intact. A missing text is written as an explicit null, which keeps the key in the
// answer.
void set_text_or_null(core::json::Json& item, const char* key, std::optional<std::string> text) {
  if (text) {
    item[key] = std::move(*text);
  } else {
    item[key] = nullptr;
  }
}

// One inbox item: a change has no booking number, currency or totals.
core::json::Json pending_approval_row_to_json(const tallvane::approvals::InboxItem& row) {
  core::json::Json item = core::json::Json::object();
  const auto& change_id = row.pending_change_id;
  const auto& number = row.transaction_id;
  item["id"] = row.id;
  // A change takes precedence over a number: a row with a change id and number 0 answers null, not
  // 0. A row with neither answers null too.
  if (change_id || !number) {
    item["transaction_id"] = nullptr;
  } else {
    item["transaction_id"] = *number;
  }
  set_text_or_null(item, "pending_change_id", change_id);
  // The kind depends on the change id alone, so clients can tell the two sorts of item apart
  // without looking at the booking number.
  item["kind"] = change_id ? "entity" : "transaction";
  item["rule_id"] = row.rule_id;
  item["rule_name"] = row.rule_name;
  item["mode"] = row.mode;
  item["required_group_id"] = row.required_group_id;
  item["status"] = row.status;
  item["created_at"] = row.created_at;
  set_text_or_null(item, "tx_date", row.tx_date);
  set_text_or_null(item, "tx_description", row.tx_description);
  set_text_or_null(item, "journal_id", row.journal_id);
  // Three outcomes from an optional number: missing gives null, 0 gives false, and another value
  // such as 1 gives true.
  if (row.is_posted) {
    item["is_posted"] = *row.is_posted != 0;
  } else {
    item["is_posted"] = nullptr;
  }
  const bool booking = !change_id && number;
  // The currency of a change is suppressed even if the row carries one; for other rows it is
  // passed on as loaded.
  set_text_or_null(item, "currency", change_id ? std::nullopt : row.tx_currency);
  // Without a booking the totals are 0.0 and not null, so these two fields are numbers in every
  // item, unlike the currency above.
  item["debit_total"] = booking ? inbox_total_as_double(row.debit_total) : 0.0;
  item["base_debit_total"] = booking ? inbox_total_as_double(row.base_debit_total) : 0.0;
  set_text_or_null(item, "entity_type", row.entity_type);
  set_text_or_null(item, "operation", row.operation);
  set_text_or_null(item, "entity_id", row.entity_id);
  set_text_or_null(item, "payload", row.payload);
  return item;
}

// Keeps the order in which the rows were loaded, and gives an empty array when there are none. The
// four fields about the decision are optional and become null where unset.
core::json::Json approval_request_row_to_json(
    const std::vector<tallvane::approvals::ApprovalHistoryEntry>& rows) {
  core::json::Json items = core::json::Json::array();
  for (const auto& row : rows) {
    core::json::Json item = core::json::Json::object();
    item["id"] = row.id;
    item["rule_id"] = row.rule_id;
    item["rule_name"] = row.rule_name;
    item["mode"] = row.mode;
    item["required_group_id"] = row.required_group_id;
    item["required_group_name"] = row.required_group_name;
    item["status"] = row.status;
    set_text_or_null(item, "decided_by", row.decided_by);
    set_text_or_null(item, "decided_by_name", row.decided_by_name);
    set_text_or_null(item, "decided_at", row.decided_at);
    set_text_or_null(item, "decision_reason", row.decision_reason);
    item["created_at"] = row.created_at;
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

http::Response list_pending_approvals(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  // No permission key is asked for: access to the company is enough, because the inbox is then
  // narrowed to what this user may decide.
  auto in = scope_request(state, request, std::move(*q), std::nullopt);
  if (!in) return std::move(in.error());
  // An API key acts as its user: the same inbox as the user's session.
  const std::string user = current_user_id(request).value_or("");
  auto inbox = tallvane::approvals::load_approval_inbox(*in->conn, in->company, user);
  if (!inbox) return error_response(std::move(inbox.error()));
  core::json::Json items = core::json::Json::array();
  for (const auto& item : *inbox) items.push_back(pending_approval_row_to_json(item));
  return json_answer(core::json::Json{{"items", std::move(items)}});
}

http::Response count_pending_approvals(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), std::nullopt);
  if (!in) return std::move(in.error());
  // The badge comes back as a plain value with no error to check, so this handler has no failure
  // answer after the scope is settled. The user is handed on as an optional, where the inbox
  // handler passes a plain string.
  const tallvane::approvals::ApprovalBadge badge =
      tallvane::approvals::approval_badge(*in->conn, in->company, current_user_id(request));
  return json_answer(core::json::Json{{"count", badge.count}, {"in_app", badge.in_app}});
}

http::Response list_transaction_approvals(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_for_transaction_query);
  if (!q) return std::move(q.error());
  // Only the company is settled here, with no key, because `authorise` takes a single key and this
  // route accepts either of two. The permission checks below need the resolved company. `named`
  // views point into `q`, which therefore has to stay alive during the call.
  auto company = authorise(state, request, view_of(q->company_id), std::nullopt);
  if (!company) return error_response(std::move(company.error()));
  // Who decided what and why, on bookings and on master data: for those who
  // approve or read the reports, not for every member of the company.
  if (!permissions::require_permission(state, request, *company, "booking.approve")) {
    if (auto ok = permissions::require_permission(state, request, *company, "report.view"); !ok) {
      return error_response(std::move(ok.error()));
    }
  }
  // Asked for after the permission checks, so a refused caller leaves before this handler requests
  // a connection for the history.
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto history =
      tallvane::approvals::load_booking_approval_history(**conn, *company, q->transaction_id);
  if (!history) return error_response(std::move(history.error()));
  return json_answer(core::json::Json{{"items", approval_request_row_to_json(*history)}});
}

}  // namespace tallvane::api::routes::approvals
