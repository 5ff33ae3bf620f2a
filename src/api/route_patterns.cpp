#include "api/route_patterns.hpp"

namespace tallvane::api {

bool matches_route(std::span<const RoutePattern> routes, std::string_view method,
                   std::string_view path) {
  if (method == "HEAD") method = "GET";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  for (const RoutePattern& route : routes) {
    if (!route.method.empty() && route.method != method) continue;
    if (route.prefix ? path.starts_with(route.path) : path == route.path) return true;
  }
  return false;
}

}  // namespace tallvane::api
