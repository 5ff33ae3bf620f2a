// What the sign-in start and the callback share: the callback address this
// server gives providers, made only from the `public_base_url` setting of
// company `default` (never from a request header or query), the form
// encoding of the authorization request, and the browser-binding cookie that
// ties a state to the browser that started it (without it, a callback with an
// attacker's code and state would sign a victim's browser into the attacker's
// account).
// Thread-safety: stateless functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.hpp"
#include "storage/db.hpp"

namespace tallvane::api::routes::oauth {

inline constexpr std::string_view kCallbackPath = "/api/v1/oauth/callback";
inline constexpr std::string_view kBindingCookie = "tallvane_oidc_binding";

// The binding cookie's value in the request when it is well formed (43
// base64url characters: 32 random bytes); none otherwise.
std::optional<std::string> browser_binding_of(const http::Request& request);
// What a pending sign-in keeps of the value: its SHA-256 in hex.
std::string browser_binding_digest(std::string_view value);
// The Set-Cookie value that sets it for the sign-in's lifetime (Secure,
// HttpOnly, SameSite=Lax: the provider's redirect back is a top-level GET,
// which carries a Lax cookie).
std::string browser_binding_cookie(std::string_view value);

// `public_base_url` without its trailing slashes, followed by the callback
// path. Validation "error.oauth.no_public_base_url" when the setting is
// empty, "error.oauth.invalid_public_base_url" when it breaks the outbound
// address rule.
storage::Result<std::string> oidc_redirect_uri(storage::Connection& conn);

// The stored scope names joined by single blanks, "openid " in front when
// the text "openid" occurs nowhere in them.
std::string normalise_oidc_scope(std::string_view stored_scopes);

// `endpoint` with the pairs appended to its query, form-encoded (a blank as
// "+", other reserved bytes percent-encoded).
std::string append_form_query(std::string_view endpoint,
                              const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace tallvane::api::routes::oauth
