// The request span's URI: the path and the query's names, a value only where
// the name never carries a secret.
#include <gtest/gtest.h>

#include <string>

#include "api/layers/tracing.hpp"

namespace tallvane::api::testing {
namespace {

TEST(RequestTracing, LogsQueryNamesAndOnlyHarmlessValues) {
  const struct {
    std::string target;
    std::string logged;
  } cases[] = {
      {"/api/v1/x", "/api/v1/x"},
      {"/api/v1/x?company_id=acme&page=2", "/api/v1/x?company_id=acme&page=2"},
      {"/api/v1/auth/invite-info?token=abc", "/api/v1/auth/invite-info?token=***"},
      {"/cb?code=c1&state=p%7Cuuid&company_id=a", "/cb?code=***&state=***&company_id=a"},
      {"/x?flag&&key=secret=still", "/x?flag&key=***"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loggable_target(c.target), c.logged) << c.target;
  }
}

}  // namespace
}  // namespace tallvane::api::testing
