// The staging lines that wait to be booked: their list and count, and setting
// lines aside (dismissal), which books and deletes nothing.
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/request_reader.hpp"
#include "api/routes/bank/bank_router.hpp"
#include "api/routes/bank/staging_lines.hpp"
#include "storage/records/paging.hpp"

namespace tallvane::api::routes::bank {

namespace {

constexpr std::string_view kStagingViewPermission = "report.view";
constexpr std::string_view kDismissPermission = "bank.import";

// The waiting lines, a page at a time as every list: a company may hold tens
// of thousands of them.
struct StagingListQuery {
  std::optional<std::string> company_id;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> per_page;
};

core::query::Result<StagingListQuery> read_staging_list_query(std::string_view raw) {
  StagingListQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("page", q.page);
  r.optional("per_page", q.per_page);
  return r.read(raw, q);
}

struct DismissBody {
  std::optional<std::string> company_id;
  std::vector<std::int64_t> ids;
};

core::json::Result<DismissBody> read_dismiss_body(core::json::Value v) {
  DismissBody b;
  core::json::RecordReader r("DismissBody");
  r.optional("company_id", b.company_id);
  r.required("ids", b.ids);
  return r.read(v, b);
}

void set_optional_text(core::json::Json& obj, const char* key, const storage::Row& row,
                       std::size_t column) {
  if (auto text = row.text(column)) {
    obj[key] = *text;
  } else {
    obj[key] = nullptr;
  }
}

}  // namespace

core::json::Json staging_line_to_json(const std::vector<storage::Row>& rows) {
  core::json::Json items = core::json::Json::array();
  for (const storage::Row& row : rows) {
    core::json::Json line = core::json::Json::object();
    line["id"] = row.int64(0);
    line["date"] = row.str(1);
    line["amount"] = row.str(2);
    line["credit_debit"] = row.str(3);
    line["description"] = row.str(4);
    set_optional_text(line, "counterparty_name", row, 5);
    set_optional_text(line, "counterparty_iban", row, 6);
    set_optional_text(line, "bank_account_iban", row, 7);
    set_optional_text(line, "suggested_account_id", row, 8);
    set_optional_text(line, "suggested_relation_id", row, 9);
    set_optional_text(line, "suggested_invoice_ref", row, 10);
    line["imported_at"] = row.str(11);
    items.push_back(std::move(line));
  }
  return items;
}

http::Response list_staging_lines(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_staging_list_query);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kStagingViewPermission);
  if (!in) return std::move(in.error());
  const storage::ListParams params = storage::client_list_params(
      std::nullopt, std::nullopt, in->in.page.value_or(1), in->in.per_page.value_or(50));
  auto offset = storage::page_offset(params);
  if (!offset) return error_response(std::move(offset.error()));
  auto total = in->conn->query_one(
      "SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = ?1 AND status = 'unbooked'",
      {in->company});
  if (!total) return error_response(std::move(total.error()));
  auto rows = in->conn->query(
      "SELECT id, statement_date, amount, debit_credit, description, counterparty_name, "
      "counterparty_iban, bank_account_iban, suggested_account_id, suggested_relation_id, "
      "suggested_invoice_ref, imported_at FROM bank_staging_lines "
      "WHERE company_id = ?1 AND status = 'unbooked' "
      "ORDER BY imported_at DESC, statement_date DESC, id DESC LIMIT ?2 OFFSET ?3",
      {in->company, std::int64_t{params.per_page}, *offset});
  if (!rows) return error_response(std::move(rows.error()));
  // The members of a PaginatedResult page, as the other lists answer.
  core::json::Json answer = core::json::Json::object();
  answer["items"] = staging_line_to_json(*rows);
  answer["total"] = *total ? (*total)->int64(0) : 0;
  answer["page"] = params.page;
  answer["per_page"] = params.per_page;
  return json_answer(answer);
}

http::Response count_staging_lines(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kStagingViewPermission);
  if (!in) return std::move(in.error());
  auto row = in->conn->query_one(
      "SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = ?1 AND status = 'unbooked'",
      {in->company});
  if (!row) return error_response(std::move(row.error()));
  core::json::Json answer = core::json::Json::object();
  answer["count"] = *row ? (*row)->int64(0) : 0;
  return json_answer(answer);
}

http::Response dismiss_staging_lines(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_dismiss_body);
  if (!body) return std::move(body.error());
  auto in = scope_request(state, request, std::move(*body), kDismissPermission);
  if (!in) return std::move(in.error());
  // One transaction: a long list costs one commit, and a failure leaves
  // nothing half done.
  auto tx = storage::Tx::begin(*in->conn, storage::Tx::Mode::Immediate);
  if (!tx) return error_response(std::move(tx.error()));
  std::int64_t count = 0;
  for (const std::int64_t id : in->in.ids) {
    auto changed = tx->conn().execute(
        "UPDATE bank_staging_lines SET status = 'dismissed' "
        "WHERE company_id = ?1 AND id = ?2 AND status = 'unbooked'",
        {in->company, id});
    if (!changed) return error_response(std::move(changed.error()));
    count += *changed;
  }
  if (auto ok = tx->commit(); !ok) return error_response(std::move(ok.error()));
  core::json::Json answer = core::json::Json::object();
  answer["status"] = "dismissed";
  answer["count"] = count;
  return json_answer(answer);
}

}  // namespace tallvane::api::routes::bank
