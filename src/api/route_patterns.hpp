// api::RoutePattern — the routes a rule of the frame names (the heavy reads,
// the long requests, the reports of a company's figures), matched one way:
// a HEAD as its GET (the router answers it with the GET handler), a trailing
// slash ignored. Thread-safety: pure functions over constant tables.
#pragma once

#include <span>
#include <string_view>

namespace tallvane::api {

struct RoutePattern {
  std::string_view method;  // empty: any
  std::string_view path;
  bool prefix = false;  // every path below `path`
};

// Whether `method` and `path` match one of `routes`.
bool matches_route(std::span<const RoutePattern> routes, std::string_view method,
                   std::string_view path);

}  // namespace tallvane::api
