#include "api/route_patterns.hpp"

namespace tallvane::api {

namespace {

// Every request asks several tables, nearly all of whose paths begin
// "/api/v1/": the byte where a pattern ends tells most of them apart
// before the whole is compared.
bool same_path(std::string_view path, std::string_view pattern) {
  return path.size() == pattern.size() &&
         (pattern.empty() || path.back() == pattern.back()) && path == pattern;
}

bool path_below(std::string_view path, std::string_view pattern) {
  return path.size() >= pattern.size() &&
         (pattern.empty() || path[pattern.size() - 1] == pattern.back()) &&
         path.starts_with(pattern);
}

}  // namespace

bool matches_route(std::span<const RoutePattern> routes, std::string_view method,
                   std::string_view path) {
  if (method == "HEAD") method = "GET";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  for (const RoutePattern& route : routes) {
    if (route.prefix ? !path_below(path, route.path) : !same_path(path, route.path)) continue;
    if (!route.method.empty() && route.method != method) continue;
    return true;
  }
  return false;
}

}  // namespace tallvane::api
