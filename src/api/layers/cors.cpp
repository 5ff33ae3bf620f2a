/*
 * Turns an origin list into settings and builds the layer that puts CORS headers on answers. The
 * settings are parsed first and then moved into the layer, which only reads them. An OPTIONS
 * request ends here without reaching the rest of the chain; other requests run the chain first and
 * get their headers on the way out.
 */
#include "api/layers/cors.hpp"

#include <memory>

#include "core/logging.hpp"
#include "core/text.hpp"

namespace tallvane::api {

namespace {

constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

// Tab and bytes from 128 up pass. Without the unsigned cast those high bytes could be negative and
// fail the `c <= 8` test.
bool valid_header_piece(std::string_view piece) {
  for (const char ch : piece) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c <= 8) || (c >= 10 && c <= 31) || c == 127) return false;
  }
  return true;
}

void add_origin(const CorsSettings& settings, const http::Request& request,
                http::Response& response) {
  if (settings.any_origin) {
    response.headers.set("access-control-allow-origin", "*");
    return;
  }
  auto origin = request.header("origin");
  if (!origin) return;
  for (const std::string& allowed : settings.origins) {
    if (allowed == *origin) {
      response.headers.set("access-control-allow-origin", *origin);
      return;
    }
  }
}

}  // namespace

std::vector<std::string> default_cors_origins() {
  return {"http://localhost", "http://localhost:8080", "http://127.0.0.1", "http://127.0.0.1:8080"};
}

CorsSettings parse_cors_origins(std::optional<std::string_view> value) {
  CorsSettings settings;
  if (!value || !core::is_valid_utf8(*value) || core::trim(*value).empty()) {
    settings.origins = default_cors_origins();
    return settings;
  }
  const std::string_view trimmed = core::trim(*value);
  if (trimmed == "*") {
    settings.any_origin = true;
    return settings;
  }
  std::string_view rest = *value;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = core::trim(rest.substr(0, comma));
    if (piece == "*") {
      TV_WARN("tallvane::api",
              "TALLVANE_CORS_ORIGINS: \"*\" beside other origins is ignored; set it alone to "
              "allow every origin");
    } else if (!piece.empty() && valid_header_piece(piece)) {
      settings.origins.emplace_back(piece);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return settings;
}

http::Layer cors_layer(CorsSettings settings) {
  auto shared = std::make_shared<const CorsSettings>(std::move(settings));
  return [shared](http::Request& request, const http::Next& next) {
    if (request.method == "OPTIONS") {
      http::Response response = http::Response::empty(200);
      response.headers.set("access-control-allow-methods", "*");
      response.headers.set("access-control-allow-headers", "*");
      add_origin(*shared, request, response);
      response.headers.add("vary", kVary);
      return response;
    }
    http::Response response = next(request);
    add_origin(*shared, request, response);
    // Sent even when no origin matched, so a cache does not reuse this answer for another origin.
    response.headers.add("vary", kVary);
    return response;
  };
}

}  // namespace tallvane::api
