// Provider administration: the public list, and the save and delete that need
// `admin.settings` in company `default`. A save is tested by a discovery
// before anything is written; the client secret is stored sealed and never
// answered.
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/permissions/check.hpp"
#include "api/request_reader.hpp"
#include "api/routes/oauth/oauth_handlers.hpp"
#include "api/routes/oauth/oauth_records.hpp"
#include "core/json_write.hpp"
#include "core/logging.hpp"
#include "identity/oidc_discovery.hpp"
#include "storage/secret_settings.hpp"

namespace tallvane::api::routes::oauth {

namespace {

constexpr std::string_view kProviderAdminKey = "admin.settings";
// Discovery at a save only proves the provider answers; this address is
// never sent anywhere.
constexpr std::string_view kSaveTestRedirectUri = "http://127.0.0.1/api/v1/oauth/callback";

}  // namespace

std::string client_secret_binding(std::string_view provider_id) {
  return "oauth_client_secret:" + std::string(provider_id);
}

storage::Result<std::string> seal_client_secret(std::string_view provider_id,
                                                std::string_view secret) {
  return storage::seal_bound_secret(client_secret_binding(provider_id), secret);
}

storage::Result<std::string> open_client_secret(std::string_view provider_id,
                                                std::string_view stored) {
  return storage::open_bound_secret(client_secret_binding(provider_id), stored);
}

http::Response list_oauth_providers(const AppState& state, http::Request&) {
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto rows = (*conn)->query(
      "SELECT id, name, enabled, issuer_url, client_id, scopes, auto_create_users, default_role "
      "FROM oauth_providers ORDER BY name");
  if (!rows) return error_response(std::move(rows.error()));
  core::json::Json items = core::json::Json::array();
  for (const storage::Row& row : *rows) {
    core::json::Json item = core::json::Json::object();
    item["id"] = row.str(0);
    item["name"] = row.str(1);
    item["enabled"] = row.int64(2) != 0;
    item["issuer_url"] = row.str(3);
    item["client_id"] = row.str(4);
    item["scopes"] = row.str(5);
    item["auto_create_users"] = row.int64(6) != 0;
    item["default_role"] = row.str(7);
    items.push_back(std::move(item));
  }
  core::json::Json out = core::json::Json::object();
  out["items"] = std::move(items);
  return json_answer(out);
}

http::Response save_oauth_provider(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_SaveProviderBody);
  if (!body) return std::move(body.error());
  if (auto caller = permissions::require_session_permission(state, request, kProviderAdminKey);
      !caller) {
    return error_response(std::move(caller.error()));
  }
  if (auto ok = identity::validate_issuer_url(body->issuer_url); !ok) {
    return error_response(std::move(ok.error()));
  }
  const std::string scopes = body->scopes.value_or("openid email profile");
  const bool auto_create = body->auto_create_users.value_or(false);
  const std::string default_role = body->default_role.value_or("Boekhouder");

  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  std::string secret = body->client_secret;
  if (secret == kKeepSecretMarker) {
    auto row =
        (*conn)->query_one("SELECT client_secret FROM oauth_providers WHERE id = ?1", {body->id});
    if (!row) return error_response(std::move(row.error()));
    if (!*row) {
      return error_response(storage::DomainError::validation("error.oauth.provider_needs_secret"));
    }
    auto opened = open_client_secret(body->id, (*row)->str(0));
    if (!opened) {
      TV_ERROR("tallvane::oauth", "The stored client secret of provider '{}' does not open",
               body->id);
      return error_response(std::move(opened.error()));
    }
    secret = std::move(*opened);
  }

  auto client = identity::discover_oidc_provider(body->issuer_url, body->client_id, secret,
                                                 kSaveTestRedirectUri);
  if (!client) {
    TV_WARN("tallvane::oauth", "OIDC discovery failed for '{}': {}", body->issuer_url,
            client.error());
    return error_response(storage::DomainError::validation("error.oauth.discovery_failed"));
  }

  auto sealed = seal_client_secret(body->id, secret);
  if (!sealed) return error_response(std::move(sealed.error()));
  auto written = (*conn)->execute(
      "INSERT OR REPLACE INTO oauth_providers (id, name, enabled, issuer_url, client_id, "
      "client_secret, scopes, auto_create_users, default_role) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      {body->id, body->name, std::int64_t{body->enabled ? 1 : 0}, body->issuer_url, body->client_id,
       *sealed, scopes, std::int64_t{auto_create ? 1 : 0}, default_role});
  if (!written) return error_response(std::move(written.error()));
  core::json::Json out = core::json::Json::object();
  out["status"] = "saved";
  out["id"] = body->id;
  return json_answer(out);
}

http::Response delete_oauth_provider(const AppState& state, http::Request& request) {
  auto query = read_query_record(request, read_ProviderIdQuery);
  if (!query) return std::move(query.error());
  if (auto caller = permissions::require_session_permission(state, request, kProviderAdminKey);
      !caller) {
    return error_response(std::move(caller.error()));
  }
  const std::string id = query->id.value_or("");
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto deleted = (*conn)->execute("DELETE FROM oauth_providers WHERE id = ?1", {id});
  if (!deleted) return error_response(std::move(deleted.error()));
  if (*deleted == 0) return error_response(storage::DomainError::not_found("OAuthProvider", id));
  core::json::Json out = core::json::Json::object();
  out["status"] = "deleted";
  return json_answer(out);
}

}  // namespace tallvane::api::routes::oauth
