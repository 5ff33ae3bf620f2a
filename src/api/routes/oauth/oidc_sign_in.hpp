// What the sign-in start and the callback share: the callback address this
// server gives providers, made only from the `public_base_url` setting of
// company `default` (never from a request header or query), and the form
// encoding of the authorization request.
// Thread-safety: stateless functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/db.hpp"

namespace tallvane::api::routes::oauth {

inline constexpr std::string_view kCallbackPath = "/api/v1/oauth/callback";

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
