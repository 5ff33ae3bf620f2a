/*
 * Reads credentials from request headers and works out token digests. `bearer_key` and
 * `session_token_from_headers` both go through `usable_header`, so a value with a disallowed byte
 * counts as absent. A digest is kept on the request by the overload for a mutable request; the
 * const overload reuses it but stores nothing.
 */
#include "api/identity.hpp"

#include "identity/sessions.hpp"

namespace tallvane::api {

namespace {

// A token's digest, as credential_digest keeps it on its request.
struct CredentialDigest {
  std::string token;
  std::string digest;
};

}  // namespace

const AuthIdentity* identity_of(const http::Request& request) {
  return request.extension<AuthIdentity>();
}

bool is_usable_header_value(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

std::optional<std::string_view> usable_header(const http::Request& request, std::string_view name) {
  auto value = request.header(name);
  if (!value || !is_usable_header_value(*value)) return std::nullopt;
  return value;
}

std::optional<std::string_view> bearer_key(const http::Request& request) {
  auto value = usable_header(request, kAuthorizationHeader);
  if (!value || !value->starts_with(kBearerPrefix)) return std::nullopt;
  return value->substr(kBearerPrefix.size());
}

std::optional<std::string_view> session_token_from_headers(const http::Request& request) {
  // An empty key still counts as found: after `Bearer ` with nothing behind it, the token is empty
  // and `x-session-id` is not consulted.
  if (auto key = bearer_key(request)) return key;
  return usable_header(request, kSessionHeader);
}

std::string credential_digest(http::Request& request, std::string_view token) {
  // The token is compared as well, because the kept digest may belong to another one; in that case
  // the new digest is worked out and stored below.
  if (const CredentialDigest* kept = request.extension<CredentialDigest>();
      kept != nullptr && kept->token == token) {
    return kept->digest;
  }
  std::string digest = identity::session_token_digest(token);
  request.set_extension(CredentialDigest{std::string(token), digest});
  return digest;
}

std::string credential_digest(const http::Request& request, std::string_view token) {
  if (const CredentialDigest* kept = request.extension<CredentialDigest>();
      kept != nullptr && kept->token == token) {
    return kept->digest;
  }
  return identity::session_token_digest(token);
}

}  // namespace tallvane::api
