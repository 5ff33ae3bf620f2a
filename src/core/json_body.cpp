/*
 * Tests a Content-Type value and builds the refusals for bodies that cannot be accepted. The test
 * takes the value from left to right: type up to the first slash, subtype up to the first
 * semicolon, then the parameters, and malformed text fails before any name is compared. The
 * request reader in the header runs this test first, so a wrong media type is answered with 415
 * even when the body is broken too.
 */
#include "core/json_body.hpp"

#include <algorithm>
#include <cctype>

namespace tallvane::core::json {

namespace {

bool is_token(char c) {
  // std::isalnum is undefined for negative arguments, so the cast is needed for bytes above 0x7F
  // where char is signed.
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_visible(char c) {
  const auto b = static_cast<unsigned char>(c);
  return c == '\t' || (b >= 0x20 && b < 0x7F);
}

// Parameters after the first ";": name=value pairs separated by ";", blanks
// allowed before a name, values plain tokens or quoted.
bool parameters_well_formed(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    const std::size_t name_start = i;
    while (i < s.size() && is_token(s[i])) ++i;
    // The "=" must follow the name directly: a blank before it ends the name and is refused here.
    if (i == s.size() || s[i] != '=' || i == name_start) return false;
    ++i;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b == 0x7F) return false;
        ++i;
      }
      if (i == s.size()) return false;
      ++i;
      while (i < s.size() && s[i] == ' ') ++i;
      if (i < s.size()) {
        if (s[i] != ';') return false;
        ++i;
      }
      continue;
    }
    const std::size_t value_start = i;
    while (i < s.size() && is_token(s[i])) ++i;
    if (i < s.size()) {
      // An empty plain value passes only at the very end: "a=" is well formed, "a=;b=c" is not. A
      // blank before the next ";" is refused too, unlike after a quoted value.
      if (s[i] != ';' || i == value_start) return false;
      ++i;
    }
  }
  return true;
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  std::string_view s = *content_type;
  if (!std::all_of(s.begin(), s.end(), is_visible)) return false;
  const std::size_t slash = s.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  const std::string_view type = s.substr(0, slash);
  if (!std::all_of(type.begin(), type.end(), is_token)) return false;
  std::size_t i = slash + 1;
  const std::size_t sub_start = i;
  std::size_t plus = std::string_view::npos;
  while (i < s.size() && s[i] != ';') {
    if (s[i] == '+' && i > sub_start) {
      // Overwritten at each later "+", so the suffix starts after the last one: "a+b+json" splits
      // into "a+b" and "json".
      plus = i;
    } else if (!is_token(s[i])) {
      return false;
    }
    ++i;
  }
  if (i < s.size() && i == sub_start) return false;  // ";" right after the slash
  const std::string_view subtype =
      s.substr(sub_start, (plus == std::string_view::npos ? i : plus) - sub_start);
  const std::string_view suffix =
      plus == std::string_view::npos ? std::string_view() : s.substr(plus + 1, i - plus - 1);
  if (i < s.size() && !parameters_well_formed(s.substr(i + 1))) return false;
  // Lower-cases only the first argument, so the second must already be lower case.
  auto equals = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == y;
           });
  };
  return equals(type, "application") &&
         (equals(subtype, "json") || (plus != std::string_view::npos && equals(suffix, "json")));
}

Rejection unsupported_media_type() { return Rejection{415, std::string(kExpectedJsonContentType)}; }

Rejection buffer_failure(std::string_view cause, bool too_large) {
  return Rejection{too_large ? 413 : 400,
                   "Failed to buffer the request body: " + std::string(cause)};
}

Rejection body_rejection(const Error& error) {
  if (error.is_syntax()) {
    return Rejection{400, "Failed to parse the request body as JSON: " + error.to_string()};
  }
  return Rejection{
      422, "Failed to deserialize the JSON body into the target type: " + error.to_string()};
}

}  // namespace tallvane::core::json
