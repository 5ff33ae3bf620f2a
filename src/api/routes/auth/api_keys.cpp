// Issuing, listing and revoking API keys.
#include "api/routes/auth/api_keys.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/handler_support.hpp"
#include "api/permissions/check.hpp"
#include "api/permissions/key_cache.hpp"
#include "api/request_reader.hpp"
#include "api/routes/auth/handler_support.hpp"
#include "api/routes/auth/user_admin_records.hpp"
#include "identity/api_keys.hpp"

namespace tallvane::api::routes::auth {

namespace {

using core::json::Json;

constexpr std::string_view kApiKeysPermission = "admin.api_keys";

// Hands over the pool itself rather than an acquired connection, so that none is held while the
// key is hashed. The caller and the owner are passed separately: without `user_id` both are the
// caller, while with `user_id` B the key is for B and the caller is still named as the one asking.
storage::Result<Json> issued_key_answer(const AppState& state, const std::string& caller_id,
                                        const CreateApiKeyBody& body) {
  auto issued = identity::issue_api_key(
      *state.db,
      identity::NewApiKey{caller_id, body.user_id.value_or(caller_id), body.company_id, body.name});
  if (!issued) return std::unexpected(std::move(issued.error()));
  Json answer_body = Json::object();
  answer_body["status"] = "created";
  answer_body["id"] = issued->id;
  answer_body["api_key"] = issued->raw_key;
  answer_body["name"] = body.name;
  answer_body["company_id"] = body.company_id;
  answer_body["warning"] = "Store this API key safely! It will not be shown again.";
  return answer_body;
}

// Copies the fields one by one, so a field added to `ApiKeyEntry` stays out of the answer until it
// is listed here. When no key matches, `items` is an empty array, not null.
storage::Result<Json> key_list_answer(const AppState& state,
                                      const std::optional<std::string>& company_id) {
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto keys = identity::list_api_keys(**conn, company_id);
  if (!keys) return std::unexpected(std::move(keys.error()));
  Json items = Json::array();
  for (const identity::ApiKeyEntry& key : *keys) {
    Json item = Json::object();
    item["id"] = key.id;
    item["name"] = key.name;
    item["company_id"] = key.company_id;
    item["active"] = key.active;
    item["created_at"] = key.created_at;
    item["username"] = key.username;
    items.push_back(std::move(item));
  }
  Json answer_body = Json::object();
  answer_body["items"] = std::move(items);
  return answer_body;
}

storage::Result<Json> revoked_key_answer(const AppState& state, const std::string& key_id) {
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  // A failure, such as an id that names no key, returns here before the cache is touched.
  if (auto revoked = identity::revoke_api_key(**conn, key_id); !revoked) {
    return std::unexpected(std::move(revoked.error()));
  }
  // Comes after the row is deactivated: the other way round, a request arriving in between could
  // bring the still active key back into the cache. The pointer may be null, and then there is
  // nothing to forget.
  if (state.api_keys) state.api_keys->forget_key(key_id);
  Json answer_body = Json::object();
  answer_body["status"] = "revoked";
  return answer_body;
}

}  // namespace

// The body is read before the permission is checked, so a malformed body is answered as such
// whoever sends it. The `caller` that the check yields is the user id that later becomes the
// default owner of the key.
http::Response create_api_key(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_CreateApiKeyBody);
  if (!body) return std::move(body.error());
  auto caller = permissions::require_session_permission(state, request, kApiKeysPermission);
  if (!caller) return error_response(std::move(caller.error()));
  // A key minting keys would outlive its own revocation.
  if (auto person = permissions::refuse_api_key(request); !person) {
    return error_response(std::move(person.error()));
  }
  return answer(issued_key_answer(state, *caller, *body));
}

http::Response list_api_keys(const AppState& state, http::Request& request) {
  auto query = read_query_record(request, read_CompanyQuery);
  if (!query) return std::move(query.error());
  // The check is given no company: `company_id` narrows the list but plays no part in deciding who
  // may see it. Listing creates and revokes nothing, and it is the one handler here that does not
  // call `refuse_api_key`.
  auto caller = permissions::require_session_permission(state, request, kApiKeysPermission);
  if (!caller) return error_response(std::move(caller.error()));
  return answer(key_list_answer(state, query->company_id));
}

http::Response revoke_api_key(const AppState& state, http::Request& request) {
  auto query = read_query_record(request, read_IdQuery);
  if (!query) return std::move(query.error());
  auto caller = permissions::require_session_permission(state, request, kApiKeysPermission);
  if (!caller) return error_response(std::move(caller.error()));
  // The same rule as for creating: a request made with an API key can revoke no key, not even
  // itself.
  if (auto person = permissions::refuse_api_key(request); !person) {
    return error_response(std::move(person.error()));
  }
  // A missing `id` is not refused here but passed on as empty text, so the store's lookup decides
  // the answer.
  return answer(revoked_key_answer(state, query->id.value_or("")));
}

}  // namespace tallvane::api::routes::auth
