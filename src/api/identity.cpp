#include "api/identity.hpp"

namespace tallvane::api {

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
  if (auto key = bearer_key(request)) return key;
  return usable_header(request, kSessionHeader);
}

}  // namespace tallvane::api
