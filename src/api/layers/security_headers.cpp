/*
 * Wraps the rest of the chain and fills in fixed browser security headers on the answer it
 * returns.
 */
#include "api/layers/security_headers.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace tallvane::api {

http::Layer security_headers_layer() {
  return [](http::Request& request, const http::Next& next) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kHeaders = {{
        {"x-content-type-options", "nosniff"},
        {"x-frame-options", "DENY"},
        {"x-xss-protection", "1; mode=block"},
        {"referrer-policy", "strict-origin-when-cross-origin"},
        {"permissions-policy", "camera=(), microphone=(), geolocation=()"},
    }};
    // The chain runs first, because only its finished answer shows which headers are already set.
    http::Response response = next(request);
    for (const auto& [name, value] : kHeaders) {
      // A handler that sent its own "x-frame-options" keeps that value; the other defaults are
      // still added.
      if (!response.headers.has(name)) response.headers.set(name, value);
    }
    return response;
  };
}

}  // namespace tallvane::api
