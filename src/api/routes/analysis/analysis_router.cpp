// The analysis routes: each reads its records, resolves the company for the
// caller (with the key a write needs), calls one function of the analysis
// component and answers.
#include "api/routes/analysis/analysis_router.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "analysis/dimensions.hpp"
#include "analysis/line_tags.hpp"
#include "analysis/values.hpp"
#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/request_reader.hpp"
#include "api/routes/analysis/analysis_records.hpp"
#include "core/json_write.hpp"

namespace tallvane::api::routes::analysis {

namespace {

// A POST's body with the company it acts on (the body's, else the query's),
// resolved with `key`, and a connection.
template <class Reader>
auto scope_analysis_body(const AppState& state, http::Request& request, Reader&& reader,
                         std::string_view key)
    -> std::expected<
        ScopedRequest<typename std::invoke_result_t<Reader&, core::json::Value>::value_type>,
        http::Response> {
  // The query is read before the body, so a request with both wrong gets the query's error. A
  // query that can't be read refuses the POST even when the body names its own company.
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::unexpected(std::move(q.error()));
  auto body = read_json_body(request, std::forward<Reader>(reader));
  if (!body) return std::unexpected(std::move(body.error()));
  // This has to come before the record moves into scope_request, which resolves whatever company
  // the record then holds. A body naming c1 with a query naming c2 acts on c1; a body without a
  // company acts on c2; with neither, the member stays absent.
  if (!body->company_id) body->company_id = std::move(q->company_id);
  // The whole record moves along and comes back as the `in` member of the result, next to
  // `company` and `conn`. That is why the handlers read their fields through in->in, and why a
  // body record needs a company_id member to be usable here.
  return scope_request(state, request, std::move(*body), key);
}

// The answer of the writes that have nothing to report but success, such as {"status": "deleted"}.
// The creates and the batch tagging build their own object because they add an id or a count.
http::Response analysis_status_answer(std::string_view status) {
  core::json::Json j = core::json::Json::object();
  j["status"] = status;
  return json_answer(j);
}

// Wraps the rows in an object under `items`, in the order the component gave them. The array is
// made explicitly, so a list without rows answers {"items": []} and a client can loop over it
// without a null check.
template <class T, class ToJson>
http::Response analysis_items_answer(const std::vector<T>& rows, ToJson&& to_json) {
  core::json::Json items = core::json::Json::array();
  for (const T& row : rows) items.push_back(to_json(row));
  core::json::Json j = core::json::Json::object();
  j["items"] = std::move(items);
  return json_answer(j);
}

// Shows the pattern of the reads: query record, company and connection, one component call,
// answer. Each step returns early, so the component is not reached unless the company was
// resolved.
http::Response list_analysis_dimensions(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  // The nullopt stands where a write passes its key: the company is still resolved for the caller,
  // but no permission key is asked for.
  auto in = scope_request(state, request, std::move(*q), std::nullopt);
  if (!in) return std::move(in.error());
  auto rows = an::list_dimensions(*in->conn, in->company);
  // Errors from reading and scoping are finished responses and are returned as they are. A
  // component error is not, so it passes through error_response first.
  if (!rows) return error_response(std::move(rows.error()));
  return analysis_items_answer(*rows, dimension_row_to_json);
}

// Unlike the other dimension writes, this one answers with the new id next to the status, since
// the caller needs it to address the dimension in a later update or delete.
http::Response create_analysis_dimension(const AppState& state, http::Request& request) {
  auto in = scope_analysis_body(state, request, read_DimensionPayload, kAnalysisManageKey);
  if (!in) return std::move(in.error());
  auto id = an::create_dimension(*in->conn, in->company, in->in.dimension);
  if (!id) return error_response(std::move(id.error()));
  core::json::Json j = core::json::Json::object();
  j["id"] = *id;
  j["status"] = "created";
  return json_answer(j);
}

http::Response update_analysis_dimension(const AppState& state, http::Request& request) {
  auto in = scope_analysis_body(state, request, read_UpdateDimensionPayload, kAnalysisManageKey);
  if (!in) return std::move(in.error());
  // The company goes in with the id, so the component gets the resolved company and not the raw
  // text from the request. On success there is no value to pass on, just the absence of an error.
  if (auto ok = an::update_dimension(*in->conn, in->company, in->in.id, in->in.changes,
                                     state.clock->now_rfc3339());
      !ok) {
    return error_response(std::move(ok.error()));
  }
  return analysis_status_answer("updated");
}

// Uses the shared id record, so the body needs no type of its own; its company falls back to the
// query's in the same way as for the other POSTs.
http::Response delete_analysis_dimension(const AppState& state, http::Request& request) {
  auto in = scope_analysis_body(state, request, read_IdPayload, kAnalysisManageKey);
  if (!in) return std::move(in.error());
  if (auto ok = an::delete_dimension(*in->conn, in->company, in->in.id); !ok)
    return error_response(std::move(ok.error()));
  return analysis_status_answer("deleted");
}

http::Response list_analysis_values(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_ValueListQuery);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), std::nullopt);
  if (!in) return std::move(in.error());
  // The dimension filter is passed on as an optional, without a check here; the component decides
  // what it selects.
  auto rows = an::list_values(*in->conn, in->company, in->in.dimension_id, in->in.include_archived);
  if (!rows) return error_response(std::move(rows.error()));
  return analysis_items_answer(*rows, value_row_to_json);
}

// Asks for the same key as the dimension writes: whoever may manage dimensions in a company may
// manage their values there too.
http::Response create_analysis_value(const AppState& state, http::Request& request) {
  auto in = scope_analysis_body(state, request, read_ValuePayload, kAnalysisManageKey);
  if (!in) return std::move(in.error());
  auto id = an::create_value(*in->conn, in->company, in->in.value);
  if (!id) return error_response(std::move(id.error()));
  core::json::Json j = core::json::Json::object();
  j["id"] = *id;
  j["status"] = "created";
  return json_answer(j);
}

http::Response update_analysis_value(const AppState& state, http::Request& request) {
  auto in = scope_analysis_body(state, request, read_UpdateValuePayload, kAnalysisManageKey);
  if (!in) return std::move(in.error());
  if (auto ok = an::update_value(*in->conn, in->company, in->in.id, in->in.changes,
                                 state.clock->now_rfc3339());
      !ok) {
    return error_response(std::move(ok.error()));
  }
  return analysis_status_answer("updated");
}

// Shares the id record with the dimension delete, so the two bodies look alike. What the id refers
// to follows from the route alone; an id sent to the wrong path is looked up as the other kind.
http::Response delete_analysis_value(const AppState& state, http::Request& request) {
  auto in = scope_analysis_body(state, request, read_IdPayload, kAnalysisManageKey);
  if (!in) return std::move(in.error());
  if (auto ok = an::delete_value(*in->conn, in->company, in->in.id); !ok)
    return error_response(std::move(ok.error()));
  return analysis_status_answer("deleted");
}

// A plain read without a key. It answers one object with two numbers and no `items`, so it doesn't
// go through analysis_items_answer.
http::Response analysis_value_usage(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_ValueUsageQuery);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), std::nullopt);
  if (!in) return std::move(in.error());
  auto usage = an::value_usage(*in->conn, in->company, in->in.value_id);
  if (!usage) return error_response(std::move(usage.error()));
  core::json::Json j = core::json::Json::object();
  j["transactions"] = usage->transactions;
  j["lines"] = usage->lines;
  return json_answer(j);
}

http::Response list_line_tags(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_LineTagQuery);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), std::nullopt);
  if (!in) return std::move(in.error());
  auto rows = an::list_line_tags(*in->conn, in->company, in->in.transaction_id, in->in.line_nr);
  if (!rows) return error_response(std::move(rows.error()));
  return analysis_items_answer(*rows, line_tag_row_to_json);
}

// Differs from list_line_tags in leaving out the line number, and it uses another row writer
// because its rows are of another type.
http::Response list_line_tags_by_transaction(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_TransactionTagsQuery);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), std::nullopt);
  if (!in) return std::move(in.error());
  auto rows = an::list_transaction_line_tags(*in->conn, in->company, in->in.transaction_id);
  if (!rows) return error_response(std::move(rows.error()));
  return analysis_items_answer(*rows, transaction_line_tag_row_to_json);
}

http::Response tag_line(const AppState& state, http::Request& request) {
  auto in = scope_analysis_body(state, request, read_TagPayload, kAnalysisTagKey);
  if (!in) return std::move(in.error());
  // A single tag goes through the same component function as a batch, as a list of one, so both
  // routes follow the same tagging rules. A change to tag_lines reaches both.
  if (auto ok = an::tag_lines(*in->conn, in->company, {in->in.tag}); !ok)
    return error_response(std::move(ok.error()));
  return analysis_status_answer("tagged");
}

http::Response tag_lines_batch(const AppState& state, http::Request& request) {
  auto in = scope_analysis_body(state, request, read_TagBatchPayload, kAnalysisTagKey);
  if (!in) return std::move(in.error());
  // The tags are passed without a move because their number is still needed for the answer below.
  if (auto ok = an::tag_lines(*in->conn, in->company, in->in.tags); !ok)
    return error_response(std::move(ok.error()));
  core::json::Json j = core::json::Json::object();
  j["status"] = "tagged";
  // Counts the items sent, not the lines changed: three items for the same line still give 3. The
  // size is cast to a signed 64-bit integer before it is stored in the JSON.
  j["count"] = static_cast<std::int64_t>(in->in.tags.size());
  return json_answer(j);
}

http::Response untag_line(const AppState& state, http::Request& request) {
  auto in = scope_analysis_body(state, request, read_UntagPayload, kAnalysisTagKey);
  if (!in) return std::move(in.error());
  // A reference into the scoped request, valid for as long as `in` lives; nothing may move the
  // record out before the call below is done.
  const UntagPayload& b = in->in;
  if (auto ok = an::untag_line(*in->conn, in->company, b.transaction_id, b.line_nr, b.dimension_id);
      !ok) {
    return error_response(std::move(ok.error()));
  }
  return analysis_status_answer("untagged");
}

}  // namespace

// The paths are relative to the module's prefix. with_state ties the shared state to a handler,
// which is how functions taking a state and a request fit a router that is given just a path and a
// handler. GET and POST on the same path are separate entries.
http::Router build_analysis_router(const SharedState& state) {
  http::Router r;
  r.get("/dimensions", with_state(state, list_analysis_dimensions));
  r.post("/dimensions", with_state(state, create_analysis_dimension));
  r.post("/dimensions/update", with_state(state, update_analysis_dimension));
  r.post("/dimensions/delete", with_state(state, delete_analysis_dimension));
  r.get("/values", with_state(state, list_analysis_values));
  r.post("/values", with_state(state, create_analysis_value));
  r.post("/values/update", with_state(state, update_analysis_value));
  r.post("/values/delete", with_state(state, delete_analysis_value));
  r.get("/lines", with_state(state, list_line_tags));
  r.get("/lines/by-transaction", with_state(state, list_line_tags_by_transaction));
  r.post("/lines/tag", with_state(state, tag_line));
  r.post("/lines/tag-batch", with_state(state, tag_lines_batch));
  r.post("/lines/untag", with_state(state, untag_line));
  r.get("/usage", with_state(state, analysis_value_usage));
  return r;
}

}  // namespace tallvane::api::routes::analysis
