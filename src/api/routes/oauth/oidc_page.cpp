/*
 * Builds the small page that finishes a sign-in in the browser, passing both spliced values
 * through one escaper before they enter the inline script.
 */
#include "api/routes/oauth/oidc_page.hpp"

namespace tallvane::api::routes::oauth {

std::string escape_for_script_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else if (c == '<') {
      // An HTML parser ends a script at its closing tag even inside a quoted string, so no raw "<"
      // may get through.
      out += "\\u003c";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // In UTF-8 these are the bytes E2 80 A8 and E2 80 A9; the extra step of 2 skips the tail.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string oidc_sign_in_page(std::string_view session_id, std::string_view user_json) {
  std::string page =
      "<!DOCTYPE html><html><head><title>Logging in...</title></head><body><script>"
      "localStorage.setItem('sessionId','";
  page += escape_for_script_string(session_id);
  page += "');localStorage.setItem('currentUser','";
  page += escape_for_script_string(user_json);
  page +=
      "');window.location.href='/';</script><p>Logging in... <a href=\"/\">Click here</a> if you "
      "are not redirected.</p></body></html>";
  return page;
}

}  // namespace tallvane::api::routes::oauth
