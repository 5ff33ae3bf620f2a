// The page that hands a new session to the browser after a provider sign-in:
// it stores the session id and the user record in local storage and loads
// "/". The record is put inside a single-quoted script string, escaped so
// that no text in it (a hostile display name) can end the string or the
// script.
// Thread-safety: stateless functions.
#pragma once

#include <string>
#include <string_view>

namespace tallvane::api::routes::oauth {

// Backslash doubled, "'" as "\'", "<" as "\u003c", and U+2028 / U+2029 (line
// ends to older script engines) as "\u2028" / "\u2029".
std::string escape_for_script_string(std::string_view text);

std::string oidc_sign_in_page(std::string_view session_id, std::string_view user_json);

}  // namespace tallvane::api::routes::oauth
