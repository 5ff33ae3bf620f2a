// The question routes: each reads its record, resolves the company for the
// caller with the keys it needs, calls one function of the collaboration
// component and answers.
#include "api/routes/questions/questions_router.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/permissions/check.hpp"
#include "api/request_reader.hpp"
#include "collaboration/threads.hpp"
#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "core/query_reader.hpp"

namespace tallvane::api::routes::questions {

namespace {

namespace collab = tallvane::collaboration;
using core::json::Json;

struct PostMessageBody {
  std::optional<std::string> company_id;
  std::string body;
};

// A post without `body` fails here, before the company is looked at. What the text may contain is
// decided later by checked_question_body.
core::json::Result<PostMessageBody> read_PostMessageBody(core::json::Value v) {
  PostMessageBody b;
  core::json::RecordReader r("PostMessageBody");
  r.optional("company_id", b.company_id);
  r.required("body", b.body);
  return r.read(v, b);
}

// `status` stays raw text in this record; thread_filter_of turns it into a filter, so the reader
// does not reject unknown words.
struct ThreadListQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> status;
};

core::query::Result<ThreadListQuery> read_ThreadListQuery(std::string_view raw_query) {
  ThreadListQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("status", q.status);
  return r.read(raw_query, q);
}

// For the path id `abc` the answer is a plain text 400 saying that `abc` cannot be parsed to a
// `i64`, not a coded error like the other refusals. Only the number's form is checked here:
// whether such a booking exists in the company is left to the component.
std::expected<std::int64_t, http::Response> question_path_id(const http::Request& request) {
  const std::string raw(request.param("id").value_or(""));
  auto id = core::query::parse_integer<std::int64_t>(raw);
  if (!id) {
    return std::unexpected(
        http::Response::text(400, "Invalid URL: Cannot parse `" + raw + "` to a `i64`"));
  }
  return *id;
}

// The company for the caller, then the first of `keys` the caller holds
// there; none held: the last refusal (error.permission_denied).
storage::Result<std::string> question_company(const AppState& state, const http::Request& request,
                                              std::optional<std::string_view> named,
                                              std::span<const std::string_view> keys) {
  // Asked without a key, this settles the company alone. The keys are then tried against the
  // resolved company, which matters when the request named none.
  auto company = authorise(state, request, named, std::nullopt);
  if (!company) return company;
  // This starts as a success and is replaced on each turn. `keys` must not be empty, because the
  // line after the loop reads an error that only a refused key puts there; the two key arrays
  // passed in have two and four entries.
  storage::Result<void> held = {};
  for (std::string_view key : keys) {
    // A caller holding just `report.view` is refused for `client.view` on the first turn and
    // accepted on the second, so the order of the keys affects which refusal is reported but not
    // who gets in.
    held = permissions::require_permission(state, request, *company, key);
    if (held) return company;
  }
  return std::unexpected(std::move(held.error()));
}

// The user who writes: the session's or the API key's. Single-user mode
// without a session lets reading through but has no author.
storage::Result<std::string> question_author(const AppState& state, const http::Request& request) {
  auto caller = permissions::caller_of(state, request);
  if (!caller) return storage::fail(storage::DomainError::auth_failed("error.unauthorized"));
  return std::move(caller->user_id);
}

Json question_nullable(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// `messages` is an array in every answer, empty if there are none. Without a thread, `thread` is
// an object with the single key `status` set to "none", so a client should test that word before
// reading the times.
Json question_thread_view_json(const collab::QuestionThreadView& view) {
  Json messages = Json::array();
  for (const collab::QuestionMessage& m : view.messages) {
    Json j = Json::object();
    j["id"] = m.id;
    j["author_user_id"] = m.author_user_id;
    j["author_display_name"] = m.author_display_name;
    j["author_role"] = m.author_role;
    j["body"] = m.body;
    j["created_at"] = m.created_at;
    messages.push_back(std::move(j));
  }
  Json thread = Json::object();
  if (view.thread) {
    thread["status"] = view.thread->status;
    thread["last_message_at"] = view.thread->last_message_at;
    thread["last_message_by_role"] = question_nullable(view.thread->last_message_by_role);
    thread["resolved_at"] = question_nullable(view.thread->resolved_at);
  } else {
    thread["status"] = "none";
  }
  Json out = Json::object();
  out["messages"] = std::move(messages);
  out["thread"] = std::move(thread);
  return out;
}

// The booking's date, description and journal may be absent and then come out as null, while the
// id, status, last message time and message count always have a value.
Json question_thread_items_json(const std::vector<collab::QuestionThreadItem>& items) {
  Json list = Json::array();
  for (const collab::QuestionThreadItem& t : items) {
    Json j = Json::object();
    j["transaction_id"] = t.transaction_id;
    j["status"] = t.status;
    j["last_message_at"] = t.last_message_at;
    j["last_message_by_role"] = question_nullable(t.last_message_by_role);
    j["resolved_at"] = question_nullable(t.resolved_at);
    j["tx_date"] = question_nullable(t.tx_date);
    j["tx_description"] = question_nullable(t.tx_description);
    j["journal_id"] = question_nullable(t.journal_id);
    j["msg_count"] = t.msg_count;
    list.push_back(std::move(j));
  }
  Json out = Json::object();
  out["items"] = std::move(list);
  return out;
}

// The path id is parsed first, so a malformed one gets its 400 whatever the caller may see. The id
// says nothing about which company the booking belongs to, hence the checked company goes to the
// component along with it.
http::Response list_question_messages(const AppState& state, http::Request& request) {
  auto id = question_path_id(request);
  if (!id) return std::move(id.error());
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto company = question_company(state, request, view_of(q->company_id), kQuestionReadKeys);
  if (!company) return error_response(std::move(company.error()));
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto view = collab::read_question_thread(**conn, *company, *id);
  if (!view) return error_response(std::move(view.error()));
  return json_answer(question_thread_view_json(*view));
}

http::Response post_question_message(const AppState& state, http::Request& request) {
  auto id = question_path_id(request);
  if (!id) return std::move(id.error());
  // The body has to be read before the company can be resolved, since a post names its company
  // there and not in the query.
  auto body = read_json_body(request, read_PostMessageBody);
  if (!body) return std::move(body.error());
  auto company = question_company(state, request, view_of(body->company_id), kQuestionWriteKeys);
  if (!company) return error_response(std::move(company.error()));
  // The text is checked after the keys, so a caller without them gets the permission refusal even
  // for a bad text. From here on `*text`, the checked result, is what counts, not `body->body`.
  auto text = collab::checked_question_body(body->body);
  if (!text) return error_response(std::move(text.error()));
  // Passing the key check does not guarantee an author: in single-user mode without a session the
  // request can get this far and is refused here, before a connection is taken.
  auto author = question_author(state, request);
  if (!author) return error_response(std::move(author.error()));
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  // The time comes from the state's clock. The answer repeats the id, role and time that the
  // component returns, not values worked out here.
  auto posted =
      collab::post_question_message(**conn, *company, *id, *author, *text, state.clock->now());
  if (!posted) return error_response(std::move(posted.error()));
  Json out = Json::object();
  out["status"] = "posted";
  out["id"] = posted->id;
  out["author_role"] = collab::author_role_text(posted->role);
  out["created_at"] = posted->created_at;
  return json_answer(out);
}

// Resolve and reopen: the query's company for the caller, then the caller as
// the author whose role the component checks.
struct QuestionActionScope {
  std::int64_t id = 0;
  std::string company;
  std::string user;
  // Owned by the scope, so the connection is still held when the handler makes its call after
  // question_action_scope has returned.
  storage::PooledConnection conn;
};

std::expected<QuestionActionScope, http::Response> question_action_scope(const AppState& state,
                                                                         http::Request& request) {
  auto id = question_path_id(request);
  if (!id) return std::unexpected(std::move(id.error()));
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::unexpected(std::move(q.error()));
  // No key is asked for because the accountant role is what counts for these two actions, and the
  // component checks it for the user passed along. The company comes from the query although both
  // routes are POST; no body is read.
  auto company = authorise(state, request, view_of(q->company_id), std::nullopt);
  if (!company) return std::unexpected(error_response(std::move(company.error())));
  auto user = question_author(state, request);
  if (!user) return std::unexpected(error_response(std::move(user.error())));
  auto conn = connection(state);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // The values follow the field order of the struct. `company` and `user` are both strings, so
  // swapping them would still compile and act for the wrong pair.
  return QuestionActionScope{*id, std::move(*company), std::move(*user), std::move(*conn)};
}

http::Response resolve_question_thread(const AppState& state, http::Request& request) {
  auto in = question_action_scope(state, request);
  if (!in) return std::move(in.error());
  // One star is enough here: `in->conn` is the pool handle itself, not an expected around it as in
  // the handlers that call connection() directly.
  auto resolved =
      collab::resolve_question_thread(*in->conn, in->company, in->id, in->user, state.clock->now());
  if (!resolved) return error_response(std::move(resolved.error()));
  Json out = Json::object();
  out["status"] = "resolved";
  out["resolved_at"] = *resolved;
  return json_answer(out);
}

http::Response reopen_question_thread(const AppState& state, http::Request& request) {
  auto in = question_action_scope(state, request);
  if (!in) return std::move(in.error());
  // Reopening takes no time and returns no value, so the answer holds the status alone.
  if (auto ok = collab::reopen_question_thread(*in->conn, in->company, in->id, in->user); !ok) {
    return error_response(std::move(ok.error()));
  }
  Json out = Json::object();
  out["status"] = "reopened";
  return json_answer(out);
}

http::Response list_question_threads(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_ThreadListQuery);
  if (!q) return std::move(q.error());
  auto company = question_company(state, request, view_of(q->company_id), kQuestionReadKeys);
  if (!company) return error_response(std::move(company.error()));
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  // The filter is a view into `q->status`, so `q` must live through this call. thread_filter_of
  // has no error path here, which means this route never refuses a request for its `status` word.
  auto items =
      collab::list_question_threads(**conn, *company, collab::thread_filter_of(view_of(q->status)));
  if (!items) return error_response(std::move(items.error()));
  return json_answer(question_thread_items_json(*items));
}

}  // namespace

http::Router build_questions_router(const SharedState& state) {
  http::Router r;
  // The parameter has to keep the name `id`, as question_path_id looks it up by that name; under
  // another name these routes would find no id in the path.
  r.get("/transactions/:id/questions", with_state(state, list_question_messages));
  r.post("/transactions/:id/questions", with_state(state, post_question_message));
  r.post("/transactions/:id/questions/resolve", with_state(state, resolve_question_thread));
  r.post("/transactions/:id/questions/reopen", with_state(state, reopen_question_thread));
  r.get("/questions/threads", with_state(state, list_question_threads));
  return r;
}

}  // namespace tallvane::api::routes::questions
