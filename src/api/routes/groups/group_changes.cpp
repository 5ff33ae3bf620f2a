#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/permissions/check.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/groups/group_records.hpp"
#include "api/routes/groups/groups_router.hpp"
#include "identity/groups.hpp"

namespace tallvane::api::routes::groups {

namespace {

// The company a change works on, checked against the caller with the keys it
// needs there, and a connection.
struct GroupChangeScope {
  std::string company;
  storage::PooledConnection conn;
};

// The body's company when it names one, else the query's, else "default";
// then `admin.groups` there, a session rather than an API key, and, for
// membership changes, `admin.users` too.
template <class Payload>
std::expected<GroupChangeScope, http::Response> open_group_change(const AppState& state,
                                                                  const http::Request& request,
                                                                  const CompanyQuery& query,
                                                                  const Payload& body,
                                                                  bool membership) {
  const std::optional<std::string>& named = body.company_id ? body.company_id : query.company_id;
  auto company = authorise(state, request, view_of(named), "admin.groups");
  if (!company) return std::unexpected(error_response(std::move(company.error())));
  // Groups, their keys and members decide who holds which rights: a leaked
  // key must not hand them out, so only a person's session changes them.
  if (auto person = permissions::refuse_api_key(request); !person) {
    return std::unexpected(error_response(std::move(person.error())));
  }
  if (membership) {
    if (auto ok = permissions::require_permission(state, request, *company, "admin.users"); !ok) {
      return std::unexpected(error_response(std::move(ok.error())));
    }
  }
  auto conn = connection(state);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return GroupChangeScope{std::move(*company), std::move(*conn)};
}

// The query record and then the body record, refusals as their answers.
template <class Payload, class Reader>
std::expected<std::pair<CompanyQuery, Payload>, http::Response> read_group_change(
    const http::Request& request, Reader&& reader) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::unexpected(std::move(q.error()));
  auto body = read_json_body(request, std::forward<Reader>(reader));
  if (!body) return std::unexpected(std::move(body.error()));
  return std::pair<CompanyQuery, Payload>{std::move(*q), std::move(*body)};
}

// The steps every change shares: its records, its company and keys, then
// `run` on a pooled connection, answered as JSON or as its error.
template <class Payload, class Reader, class Run>
http::Response serve_group_change(const AppState& state, http::Request& request, Reader&& reader,
                                  bool membership, Run&& run) {
  auto in = read_group_change<Payload>(request, std::forward<Reader>(reader));
  if (!in) return std::move(in.error());
  auto scope = open_group_change(state, request, in->first, in->second, membership);
  if (!scope) return std::move(scope.error());
  return answer(run(*scope, in->second));
}

// Who the own-rights rule judges: the caller as the permission checks see
// him; in single-user mode nobody (every check passes there, this one too).
identity::ActingUser acting_user(const AppState& state, const http::Request& request) {
  if (state.single_user) return std::nullopt;
  const std::optional<permissions::Caller> caller = permissions::caller_of(state, request);
  if (!caller) return std::nullopt;
  return caller->user_id;
}

// {"status": status}, or the change's error.
storage::Result<core::json::Json> group_status_answer(storage::Result<void> done,
                                                      std::string_view status) {
  if (!done) return std::unexpected(std::move(done.error()));
  core::json::Json body = core::json::Json::object();
  body["status"] = std::string(status);
  return body;
}

}  // namespace

http::Response create_group(const AppState& state, http::Request& request) {
  return serve_group_change<CreatePayload>(
      state, request, read_CreatePayload, false,
      [](GroupChangeScope& scope, const CreatePayload& body) -> storage::Result<core::json::Json> {
        auto id = identity::create_group(
            *scope.conn, scope.company,
            identity::NewGroup{body.name, body.description.value_or(""), body.permissions});
        if (!id) return std::unexpected(std::move(id.error()));
        core::json::Json answer_body = core::json::Json::object();
        answer_body["id"] = std::move(*id);
        answer_body["status"] = "created";
        return answer_body;
      });
}

http::Response update_group(const AppState& state, http::Request& request) {
  return serve_group_change<UpdatePayload>(
      state, request, read_UpdatePayload, false,
      [](GroupChangeScope& scope, const UpdatePayload& body) {
        return group_status_answer(
            identity::update_group(*scope.conn, scope.company,
                                   identity::GroupChange{body.id, body.name, body.description}),
            "updated");
      });
}

http::Response delete_group(const AppState& state, http::Request& request) {
  return serve_group_change<IdPayload>(
      state, request, read_IdPayload, false, [](GroupChangeScope& scope, const IdPayload& body) {
        return group_status_answer(identity::delete_group(*scope.conn, scope.company, body.id),
                                   "deleted");
      });
}

http::Response set_group_permissions(const AppState& state, http::Request& request) {
  return serve_group_change<SetPermissionsPayload>(
      state, request, read_SetPermissionsPayload, false,
      [&](GroupChangeScope& scope, const SetPermissionsPayload& body) {
        auto answer_body = group_status_answer(
            identity::set_group_permissions(*scope.conn, scope.company, body.group_id,
                                            body.permissions, acting_user(state, request)),
            "updated");
        if (answer_body)
          (*answer_body)["count"] = static_cast<std::int64_t>(body.permissions.size());
        return answer_body;
      });
}

http::Response add_group_member(const AppState& state, http::Request& request) {
  return serve_group_change<UserGroupPayload>(
      state, request, read_UserGroupPayload, true,
      [&](GroupChangeScope& scope, const UserGroupPayload& body) {
        return group_status_answer(
            identity::add_group_member(*scope.conn, scope.company, body.group_id, body.user_id,
                                       acting_user(state, request)),
            "added");
      });
}

http::Response remove_group_member(const AppState& state, http::Request& request) {
  return serve_group_change<UserGroupPayload>(
      state, request, read_UserGroupPayload, true,
      [](GroupChangeScope& scope, const UserGroupPayload& body) {
        return group_status_answer(
            identity::remove_group_member(*scope.conn, scope.company, body.group_id, body.user_id),
            "removed");
      });
}

}  // namespace tallvane::api::routes::groups
