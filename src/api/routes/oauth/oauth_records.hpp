// oauth request records — what the /api/v1/oauth routes read before their
// handlers run: the query strings of the sign-in start and of the provider's
// callback, and the JSON body of a provider save. Query strings are read as
// form pairs (unknown keys skipped, a key twice refused); the body by the
// shared JSON record rules (unknown fields skipped, a field twice refused,
// null only for optional fields, the array form in declared order).
// Thread-safety: plain values and stateless functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json_reader.hpp"
#include "core/query_reader.hpp"

namespace tallvane::api::routes::oauth {

struct OidcLoginQuery {
  std::string provider;
  std::optional<std::string> redirect_uri;
};

struct OidcCallbackQuery {
  std::string code;
  std::optional<std::string> state;
};

// DELETE /providers/delete: the provider id, absent read as the empty text.
struct ProviderIdQuery {
  std::optional<std::string> id;
};

struct SaveProviderBody {
  std::string id;
  std::string name;
  bool enabled = false;
  std::string issuer_url;
  std::string client_id;
  std::string client_secret;  // or the keep marker
  std::optional<std::string> scopes;
  std::optional<bool> auto_create_users;
  std::optional<std::string> default_role;
};

// The client secret text that keeps the stored secret of a saved provider.
inline constexpr std::string_view kKeepSecretMarker = "__KEEP__";

core::query::Result<OidcLoginQuery> read_OidcLoginQuery(std::string_view raw_query);
core::query::Result<OidcCallbackQuery> read_OidcCallbackQuery(std::string_view raw_query);
core::query::Result<ProviderIdQuery> read_ProviderIdQuery(std::string_view raw_query);
core::json::Result<SaveProviderBody> read_SaveProviderBody(core::json::Value v);

}  // namespace tallvane::api::routes::oauth
