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
#include "identity/oidc_providers.hpp"

namespace tallvane::api::routes::oauth {

namespace {

constexpr std::string_view kProviderAdminKey = "admin.settings";
// Discovery at a save only proves the provider answers; this address is
// never sent anywhere.
constexpr std::string_view kSaveTestRedirectUri = "http://127.0.0.1/api/v1/oauth/callback";

}  // namespace

// Fields are copied one by one rather than the record as a whole, so client_secret stays out and a
// new member of OidcProvider is not published until it is added here.
http::Response list_oauth_providers(const AppState& state, http::Request&) {
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto providers = identity::list_oidc_providers(**conn);
  if (!providers) return error_response(std::move(providers.error()));
  core::json::Json items = core::json::Json::array();
  for (const identity::OidcProvider& provider : *providers) {
    core::json::Json item = core::json::Json::object();
    item["id"] = provider.id;
    item["name"] = provider.name;
    item["enabled"] = provider.enabled;
    item["issuer_url"] = provider.issuer_url;
    item["client_id"] = provider.client_id;
    item["scopes"] = provider.scopes;
    item["auto_create_users"] = provider.auto_create_users;
    item["default_role"] = provider.default_role;
    items.push_back(std::move(item));
  }
  core::json::Json out = core::json::Json::object();
  out["items"] = std::move(items);
  return json_answer(out);
}

// Nothing is written until the permission check, the issuer check, the secret lookup and the
// discovery have all passed, so a refused save leaves the stored provider as it was.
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
  // These defaults apply to an update as well: a field left out of the body is saved with the
  // default, not with the value stored earlier.
  const std::string scopes = body->scopes.value_or("openid email profile");
  const bool auto_create = body->auto_create_users.value_or(false);
  const std::string default_role = body->default_role.value_or("Boekhouder");

  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  std::string secret = body->client_secret;
  // The list does not give out the secret, so an administrator who edits other fields sends this
  // marker in its place. The stored secret is then opened, and from here on `secret` is plain text
  // in both cases, as the discovery and the save expect.
  if (secret == kKeepSecretMarker) {
    auto stored = identity::stored_client_secret(**conn, body->id);
    if (!stored) return error_response(std::move(stored.error()));
    // Without this check a new provider sent with the marker would have no real secret to test or
    // save.
    if (!*stored) {
      return error_response(storage::DomainError::validation("error.oauth.provider_needs_secret"));
    }
    auto opened = identity::open_client_secret(body->id, **stored);
    if (!opened) {
      TV_ERROR("tallvane::oauth", "The stored client secret of provider '{}' does not open",
               body->id);
      return error_response(std::move(opened.error()));
    }
    secret = std::move(*opened);
  }

  // Only success counts; the discovered client is not used further. The cause goes to the log,
  // while the caller gets one general error code.
  auto client = identity::discover_oidc_provider(body->issuer_url, body->client_id, secret,
                                                 kSaveTestRedirectUri);
  if (!client) {
    TV_WARN("tallvane::oauth", "OIDC discovery failed for '{}': {}", body->issuer_url,
            client.error());
    return error_response(storage::DomainError::validation("error.oauth.discovery_failed"));
  }

  // The secret is moved into the record, so it must not be read after this point; the discovery
  // above has already had its use of it.
  if (auto saved = identity::save_oidc_provider(
          **conn, identity::OidcProvider{body->id, body->name, body->enabled, body->issuer_url,
                                         body->client_id, std::move(secret), scopes, auto_create,
                                         default_role});
      !saved) {
    return error_response(std::move(saved.error()));
  }
  core::json::Json out = core::json::Json::object();
  out["status"] = "saved";
  out["id"] = body->id;
  return json_answer(out);
}

// The permission is checked before a connection is taken. A missing id is passed on as an empty
// string, which leaves the answer for it to delete_oidc_provider.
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
  if (auto deleted = identity::delete_oidc_provider(**conn, id); !deleted) {
    return error_response(std::move(deleted.error()));
  }
  core::json::Json out = core::json::Json::object();
  out["status"] = "deleted";
  return json_answer(out);
}

}  // namespace tallvane::api::routes::oauth
