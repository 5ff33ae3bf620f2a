// The staging lines that wait to be booked: their list and count, and setting
// lines aside (dismissal), which books and deletes nothing.
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/request_reader.hpp"
#include "api/routes/bank/bank_router.hpp"
#include "banking/staging_lines.hpp"
#include "core/json_write.hpp"

namespace tallvane::api::routes::bank {

namespace {

// Covers both reads, the list and the count, so whoever may see one may see the other.
constexpr std::string_view kStagingViewPermission = "report.view";
// Setting lines aside changes what waits to be booked, so it asks for a different right than
// looking at the lines does.
constexpr std::string_view kDismissPermission = "bank.import";

// The waiting lines, a page at a time as every list: a company may hold tens
// of thousands of them.
struct StagingListQuery {
  std::optional<std::string> company_id;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> per_page;
};

// A page or per_page that was not sent stays empty here; list_staging_lines fills in 1 and 50.
core::query::Result<StagingListQuery> read_staging_list_query(std::string_view raw) {
  StagingListQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("page", q.page);
  r.optional("per_page", q.per_page);
  return r.read(raw, q);
}

// The ids are required while the company is not; scope_request settles which company the request
// works in.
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

// Absent text becomes null and the key stays, so the lines share these keys. Text that is present
// but empty is answered as "", not as null.
void set_optional_text(core::json::Json& obj, const char* key,
                       const std::optional<std::string>& text) {
  if (text) {
    obj[key] = *text;
  } else {
    obj[key] = nullptr;
  }
}

core::json::Json staging_line_to_json(const std::vector<banking::StagingLine>& lines) {
  core::json::Json items = core::json::Json::array();
  for (const banking::StagingLine& row : lines) {
    core::json::Json line = core::json::Json::object();
    line["id"] = row.id;
    line["date"] = row.statement_date;
    line["amount"] = row.amount;
    line["credit_debit"] = row.credit_debit;
    line["description"] = row.description;
    set_optional_text(line, "counterparty_name", row.counterparty_name);
    set_optional_text(line, "counterparty_iban", row.counterparty_iban);
    set_optional_text(line, "bank_account_iban", row.bank_account_iban);
    set_optional_text(line, "suggested_account_id", row.suggested_account_id);
    set_optional_text(line, "suggested_relation_id", row.suggested_relation_id);
    set_optional_text(line, "suggested_invoice_ref", row.suggested_invoice_ref);
    line["imported_at"] = row.imported_at;
    // Only for a payment of several invoices, so the other lines answer as
    // they did.
    if (row.suggested_open_items) {
      // Parsed so that the answer carries a real array and not a string holding JSON. The `false`
      // turns exceptions off: text that does not parse yields a discarded value, which the array
      // test below turns away, so one bad row can't fail the whole list.
      core::json::Json open_items =
          core::json::Json::parse(*row.suggested_open_items, nullptr, false);
      // Stored text of `[]`, `{}` or broken JSON leaves the key out; `[{"a":1}]` puts it in. A
      // client can therefore take the key's presence to mean at least one entry.
      if (open_items.is_array() && !open_items.empty()) {
        line["suggested_open_items"] = std::move(open_items);
      }
    }
    items.push_back(std::move(line));
  }
  return items;
}

}  // namespace

http::Response list_staging_lines(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_staging_list_query);
  if (!q) return std::move(q.error());
  // The query is moved into the scope, so from here on it is read through `in->in`; `q` no longer
  // holds it.
  auto in = scope_request(state, request, std::move(*q), kStagingViewPermission);
  if (!in) return std::move(in.error());
  // Without paging keys this asks for page 1 with 50 lines.
  const storage::ListParams params = storage::client_list_params(
      std::nullopt, std::nullopt, in->in.page.value_or(1), in->in.per_page.value_or(50));
  auto page = banking::list_waiting_staging_lines(*in->conn, in->company, params);
  if (!page) return error_response(std::move(page.error()));
  // The members of a PaginatedResult page, as the other lists answer.
  core::json::Json answer = core::json::Json::object();
  answer["items"] = staging_line_to_json(page->items);
  answer["total"] = page->total;
  // Page and size are answered from `params`, not from the query, so the caller sees the values
  // the read was given, defaults included.
  answer["page"] = params.page;
  answer["per_page"] = params.per_page;
  return json_answer(answer);
}

// Takes only the company from the query and counts in the database layer, so no lines are loaded
// to get the number.
http::Response count_staging_lines(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kStagingViewPermission);
  if (!in) return std::move(in.error());
  auto count = banking::count_waiting_staging_lines(*in->conn, in->company);
  if (!count) return error_response(std::move(count.error()));
  core::json::Json answer = core::json::Json::object();
  answer["count"] = *count;
  return json_answer(answer);
}

// The body comes first because the company to check the permission in may be named there. The
// scope then supplies the connection and the company used for the dismissal.
http::Response dismiss_staging_lines(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_dismiss_body);
  if (!body) return std::move(body.error());
  auto in = scope_request(state, request, std::move(*body), kDismissPermission);
  if (!in) return std::move(in.error());
  auto count = banking::dismiss_staging_lines(*in->conn, in->company, in->in.ids);
  if (!count) return error_response(std::move(count.error()));
  core::json::Json answer = core::json::Json::object();
  answer["status"] = "dismissed";
  // The figure reported by the banking call, not the number of ids sent; the two need not agree.
  answer["count"] = *count;
  return json_answer(answer);
}

}  // namespace tallvane::api::routes::bank
