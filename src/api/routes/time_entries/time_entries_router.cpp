// The time-entry routes: each reads its record, resolves the company with the
// key, calls one function of the collaboration component and answers.
#include "api/routes/time_entries/time_entries_router.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "collaboration/time_entries.hpp"
#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "core/query_reader.hpp"

namespace tallvane::api::routes::time_entries {

namespace {

namespace co = tallvane::collaboration;
using core::json::Json;

// The company stands apart from the filter because it has to be resolved first, while the filter
// can go to the collaboration component unchanged. The list and the summary share this record.
struct TimeEntryQuery {
  std::optional<std::string> company_id;
  co::TimeEntryFilter filter;
};

// Writes the filter values straight into the nested struct. Every field is optional, so an empty
// query is valid and leaves the whole filter unset.
core::query::Result<TimeEntryQuery> read_TimeEntryQuery(std::string_view raw_query) {
  TimeEntryQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("from", q.filter.from);
  r.optional("to", q.filter.to);
  r.optional("action", q.filter.action);
  r.optional("limit", q.filter.limit);
  return r.read(raw_query, q);
}

// Keeps the entry in the component's own type, so the handler passes it on without copying field
// by field.
struct CreateEntryBody {
  std::optional<std::string> company_id;
  co::NewTimeEntry entry;
};

// Only `action` and `minutes` must be present. The name given to the reader is that of the record,
// as with the other body readers.
core::json::Result<CreateEntryBody> read_CreateEntryBody(core::json::Value v) {
  CreateEntryBody b;
  core::json::RecordReader r("CreateEntryBody");
  r.optional("company_id", b.company_id);
  r.required("action", b.entry.action);
  r.required("minutes", b.entry.minutes);
  r.optional("note", b.entry.note);
  r.optional("entry_date", b.entry.entry_date);
  return r.read(v, b);
}

// user_id, user_name and note may be missing in a stored entry. They are written as null rather
// than left out, so every item has the same keys.
Json time_entry_json(const co::TimeEntry& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["company_id"] = e.company_id;
  core::json::set_or_null(j, "user_id", e.user_id);
  core::json::set_or_null(j, "user_name", e.user_name);
  j["action"] = e.action;
  j["minutes"] = e.minutes;
  core::json::set_or_null(j, "note", e.note);
  j["entry_date"] = e.entry_date;
  j["created_at"] = e.created_at;
  return j;
}

// scope_request takes over the parsed query and returns the connection, the resolved company and
// the query together. After that call `q` has been moved from, so the filter must be read through
// `in->in`.
http::Response list_time_entries(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_TimeEntryQuery);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kTimeEntriesKey);
  if (!in) return std::move(in.error());
  auto list = co::list_time_entries(*in->conn, in->company, in->in.filter);
  if (!list) return error_response(std::move(list.error()));
  Json items = Json::array();
  for (const co::TimeEntry& e : list->items) items.push_back(time_entry_json(e));
  // The recommended actions go out with every list, even an empty one, so a client can offer them
  // before the first entry exists.
  Json actions = Json::array();
  for (std::string_view a : co::kRecommendedTimeActions) actions.push_back(a);
  Json out = Json::object();
  out["items"] = std::move(items);
  out["total_minutes"] = list->total_minutes;
  // Echoes the resolved company, which tells a client that sent no `company_id` whose entries
  // these are.
  out["company_id"] = in->company;
  out["recommended_actions"] = std::move(actions);
  return json_answer(out);
}

// Only `from` and `to` reach the component. `action` and `limit` are accepted because the query
// record is shared with the list, but they do not narrow the totals.
http::Response summarize_time_entries(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_TimeEntryQuery);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kTimeEntriesKey);
  if (!in) return std::move(in.error());
  // A reference into `in`, used again below to echo the period; `in` must not be moved from before
  // then.
  const co::TimeEntryFilter& f = in->in.filter;
  auto summary = co::summarize_time_entries(*in->conn, in->company, f.from, f.to);
  if (!summary) return error_response(std::move(summary.error()));
  Json lines = Json::array();
  for (const co::ActionTotal& t : summary->by_action) {
    Json line = Json::object();
    line["action"] = t.action;
    line["minutes"] = t.minutes;
    line["entries"] = t.entries;
    lines.push_back(std::move(line));
  }
  Json out = Json::object();
  out["company_id"] = in->company;
  // An open side of the period is echoed as null: a query with only `from` gives back that date
  // and a null `to`.
  core::json::set_or_null(out, "from", f.from);
  core::json::set_or_null(out, "to", f.to);
  out["total_minutes"] = summary->total_minutes;
  out["by_action"] = std::move(lines);
  return json_answer(out);
}

http::Response create_time_entry(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_CreateEntryBody);
  if (!body) return std::move(body.error());
  auto in = scope_request(state, request, std::move(*body), kTimeEntriesKey);
  if (!in) return std::move(in.error());
  // The user comes from the session and not from the body, so a client cannot record an entry
  // under another name by sending one. It is optional and is passed on even when empty.
  const std::optional<std::string> user = current_session_user_id(state, request);
  auto made =
      co::create_time_entry(*in->conn, in->company, user, in->in.entry, state.clock->local_today());
  if (!made) return error_response(std::move(made.error()));
  Json out = Json::object();
  out["status"] = "created";
  // The answer uses the values of the entry as made, not those sent. A body without `entry_date`
  // therefore still gets a date back.
  out["id"] = made->id;
  out["company_id"] = in->company;
  out["action"] = made->action;
  out["minutes"] = made->minutes;
  out["entry_date"] = made->entry_date;
  return json_answer(out);
}

http::Response delete_time_entry(const AppState& state, http::Request& request) {
  // The id is part of the path and is parsed by hand, before the company is resolved: `/12` gives
  // 12, while `/abc` ends here with status 400 whoever is calling. That answer is plain text,
  // unlike the JSON of the handlers' normal answers.
  const std::string raw(request.param("id").value_or(""));
  auto id = core::query::parse_integer<std::int64_t>(raw);
  if (!id) {
    return http::Response::text(400, "Invalid URL: Cannot parse `" + raw + "` to a `i64`");
  }
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kTimeEntriesKey);
  if (!in) return std::move(in.error());
  // The company goes with the id, so the caller's right in one company is not used to ask for a
  // deletion in another.
  if (auto ok = co::delete_time_entry(*in->conn, in->company, *id); !ok) {
    return error_response(std::move(ok.error()));
  }
  Json out = Json::object();
  out["status"] = "deleted";
  out["id"] = *id;
  return json_answer(out);
}

}  // namespace

// The `:id` segment must keep the name that delete_time_entry asks for with param("id").
// `/summary` and `/:id` do not compete, because they are registered for different methods.
http::Router build_time_entries_router(const SharedState& state) {
  http::Router r;
  r.get("/", with_state(state, list_time_entries))
      .post("/", with_state(state, create_time_entry))
      .get("/summary", with_state(state, summarize_time_entries))
      .del("/:id", with_state(state, delete_time_entry));
  return r;
}

}  // namespace tallvane::api::routes::time_entries
