// User accounts as the administrator sees them: the list with companies and
// memberships, and creating, changing and deleting accounts. Creation writes
// the account, its companies and its memberships in one transaction, and
// deactivation and deletion never leave the installation without an
// administrator.
#include "identity/user_admin.hpp"
#include "api/handler_support.hpp"
#include "api/request_reader.hpp"
#include "api/routes/auth/handler_support.hpp"
#include "api/routes/auth/user_admin_handlers.hpp"
#include "api/routes/auth/user_admin_records.hpp"
#include "api/routes/auth/user_admin_support.hpp"
#include "identity/accounts.hpp"
#include "storage/settings.hpp"

namespace tallvane::api::routes::auth {

namespace {

using core::json::Json;
using storage::DomainError;

// Makes no permission check of its own: list_users has made it before it calls this. One entry is
// built per account, with its memberships nested as `groups`.
storage::Result<Json> list_user_entries(const AppState& state) {
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto accounts = identity::list_user_accounts(**conn);
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  Json items = Json::array();
  // The loop variable is not const because `companies` is moved out of each account further down.
  // The account list is local and is not read again after the loop.
  for (identity::UserAccountEntry& account : *accounts) {
    Json groups = Json::array();
    for (const identity::UserMembership& membership : account.groups) {
      Json group = Json::object();
      group["id"] = membership.group_id;
      group["name"] = membership.group_name;
      group["company_id"] = membership.company_id;
      groups.push_back(std::move(group));
    }
    Json entry = Json::object();
    entry["id"] = account.id;
    entry["username"] = account.username;
    entry["display_name"] = account.display_name;
    entry["active"] = account.active;
    entry["created_at"] = account.created_at;
    core::json::set_or_null(entry, "email", account.email);
    entry["totp_enabled"] = account.totp_enabled;
    entry["companies"] = std::move(account.companies);
    entry["groups"] = std::move(groups);
    items.push_back(std::move(entry));
  }
  Json body = Json::object();
  body["items"] = std::move(items);
  return body;
}

// The checks run before the costly work: permission, then groups, then password length, and only
// then the hash. A request refused by one of them never pays for hashing.
storage::Result<Json> create_account(const AppState& state, const http::Request& request,
                                     const CreateUserBody& body) {
  auto caller = require_user_admin(state, request);
  if (!caller) return std::unexpected(std::move(caller.error()));
  // read_CreateUserBody turns an absent `groups` into an empty list, so a body without the key and
  // a body with `[]` both end here with the same error.
  if (body.groups.empty()) {
    return storage::fail(DomainError::validation("error.user.groups_required"));
  }
  // The length can be judged only on the plain password, so this has to come before the hash
  // replaces it.
  if (auto ok = identity::require_password_length(body.password); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Hashing takes tens of milliseconds: done before a connection is held.
  auto hash = identity::hash_password(body.password);
  if (!hash) return std::unexpected(std::move(hash.error()));
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  // Only an absent `companies` becomes the one-element list with the default company. A list that
  // was sent, even an empty one, is passed on as it stands. The hash is moved in and must not be
  // used after this call.
  auto user_id = identity::create_user_account(
      **conn, identity::NewUserAccount{
                  body.username, std::move(*hash), body.display_name,
                  body.companies ? *body.companies
                                 : std::vector<std::string>{std::string(storage::kDefaultCompany)},
                  body.groups});
  if (!user_id) return std::unexpected(std::move(user_id.error()));
  Json answer_body = Json::object();
  answer_body["status"] = "created";
  answer_body["id"] = std::move(*user_id);
  return answer_body;
}

// {"status": status} once `change` ran.
storage::Result<Json> user_status_answer(storage::Result<void> done, std::string_view status) {
  // The change has already run when this function is entered, because its result is the argument.
  // An error goes on unchanged, and `status` is used only after a success.
  if (!done) return std::unexpected(std::move(done.error()));
  Json answer_body = Json::object();
  answer_body["status"] = std::string(status);
  return answer_body;
}

// The permission check comes before run_user_change, so a refused caller never reaches the change.
// A body of {"id": "u1", "active": false} hands on a value for `active` only; `display_name` and
// `email` stay none.
storage::Result<Json> update_account(const AppState& state, const http::Request& request,
                                     const UpdateUserBody& body) {
  auto caller = require_user_admin(state, request);
  if (!caller) return std::unexpected(std::move(caller.error()));
  return user_status_answer(
      run_user_change(state,
                      [&body](storage::Connection& conn) {
                        // Capturing `body` by reference is sound because run_user_change calls the
                        // lambda before it returns. The lambda's result comes back through it to
                        // user_status_answer.
                        return identity::update_user_account(
                            conn, identity::UserAccountChange{body.id, body.display_name,
                                                              body.active, body.email});
                      }),
      "updated");
}

// Makes no check on the id itself: delete_user passes an empty string when the query has none, and
// identity::delete_user_account decides what comes of an id.
storage::Result<Json> delete_account(const AppState& state, const http::Request& request,
                                     const std::string& user_id) {
  auto caller = require_user_admin(state, request);
  if (!caller) return std::unexpected(std::move(caller.error()));
  return user_status_answer(run_user_change(state,
                                            [&user_id](storage::Connection& conn) {
                                              return identity::delete_user_account(conn, user_id);
                                            }),
                            "deleted");
}

}  // namespace

// The one handler here that checks the caller itself, since list_user_entries takes no request.
// The query is read first, so an unreadable one is answered before the permission is looked at.
http::Response list_users(const AppState& state, http::Request& request) {
  // The company is the frame's (its access check); the list is installation-wide.
  auto query = read_query_record(request, read_CompanyQuery);
  // A reader's error is already a finished response and is returned as it is, while the caller
  // check gives a DomainError that error_response has to convert.
  if (!query) return std::move(query.error());
  auto caller = require_user_admin(state, request);
  if (!caller) return error_response(std::move(caller.error()));
  return answer(list_user_entries(state));
}

// A body that cannot be read is answered here, before create_account checks the caller. The same
// order holds for update_user and delete_user.
http::Response create_user(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_CreateUserBody);
  if (!body) return std::move(body.error());
  return answer(create_account(state, request, *body));
}

http::Response update_user(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_UpdateUserBody);
  if (!body) return std::move(body.error());
  return answer(update_account(state, request, *body));
}

http::Response delete_user(const AppState& state, http::Request& request) {
  auto query = read_query_record(request, read_IdQuery);
  if (!query) return std::move(query.error());
  // An absent `id` is not refused at this point but becomes an empty string for delete_account.
  return answer(delete_account(state, request, query->id.value_or("")));
}

}  // namespace tallvane::api::routes::auth
