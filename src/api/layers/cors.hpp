// api CORS layer — answers every OPTIONS request itself (200, empty body, any
// method and header allowed) before authentication, and gives every answer the
// allowed-origin header and a `vary` on the request's origin and preflight
// headers. Origins come from TALLVANE_CORS_ORIGINS, read once when the router
// is built. Thread-safety: the settings are immutable once built.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.hpp"

namespace tallvane::api {

struct CorsSettings {
  bool any_origin = false;
  std::vector<std::string> origins;  // used when !any_origin, compared byte for byte
};

// The four origins used when the variable is unset, blank or not UTF-8.
std::vector<std::string> default_cors_origins();

// From the variable's value: "*" (after trimming) allows any origin; another
// non-blank value is a comma-separated list whose pieces are trimmed, with
// empty pieces and pieces that are no valid header value dropped. A "*" inside
// a longer list is dropped with a warning rather than opening every origin.
CorsSettings parse_cors_origins(std::optional<std::string_view> value);

http::Layer cors_layer(CorsSettings settings);

}  // namespace tallvane::api
