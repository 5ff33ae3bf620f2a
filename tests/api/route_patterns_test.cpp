// The one way the frame's rules match a route: the method (a HEAD as its
// GET, none for any), the path exact or below a prefix, a trailing slash
// ignored.
#include <gtest/gtest.h>

#include <string_view>

#include "api/route_patterns.hpp"

namespace tallvane::api {
namespace {

constexpr RoutePattern kRoutes[] = {
    {"GET", "/api/v1/reports/trial-balance"},
    {"POST", "/api/v1/imports/", true},
    {"", "/api/v1/exports/", true},
    {"GET", "/api/v1/bank"},
};

TEST(RoutePatterns, MethodPathAndPrefixEachDecide) {
  struct Case {
    std::string_view method;
    std::string_view path;
    bool matches;
  };
  const Case cases[] = {
      {"GET", "/api/v1/reports/trial-balance", true},
      {"HEAD", "/api/v1/reports/trial-balance", true},
      {"GET", "/api/v1/reports/trial-balance/", true},
      {"POST", "/api/v1/reports/trial-balance", false},
      // Same length and the same last byte, another path.
      {"GET", "/api/v1/reports/trial-bXlance", false},
      {"GET", "/api/v1/rXports/trial-balance", false},
      // Longer or shorter by a byte.
      {"GET", "/api/v1/reports/trial-balances", false},
      {"GET", "/api/v1/reports/trial-balanc", false},
      {"POST", "/api/v1/imports/bank", true},
      // Its trailing slash ignored, the prefix itself is not below it.
      {"POST", "/api/v1/imports/", false},
      {"GET", "/api/v1/imports/bank", false},
      // The prefix's last byte where the path has another.
      {"POST", "/api/v1/importsX/bank", false},
      {"POST", "/api/v1/imports", false},
      {"POST", "/api/v1/Imports/bank", false},
      {"DELETE", "/api/v1/exports/x", true},
      {"GET", "/api/v1/exports/full", true},
      {"GET", "/api/v1/export/full", false},
      {"GET", "/api/v1/bank", true},
      {"GET", "/api/v1/bank///", true},
      {"GET", "/api/v1/banc", false},
      {"GET", "/", false},
      {"GET", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches_route(kRoutes, c.method, c.path), c.matches) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace tallvane::api
