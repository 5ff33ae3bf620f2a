// The authentication layer keeps the sessions it read while nothing has been
// written: every change to a session, a membership, a permission or a company
// link counts from the very next request, and an expired session is refused
// although nothing was written.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "api/error_response.hpp"
#include "api/permissions/check.hpp"
#include "api/permissions/session_cache.hpp"
#include "api_fixture.hpp"
#include "core/json_write.hpp"

namespace tallvane::api::testing {
namespace {

// GET /api/v1/relations/view: allowed when the caller holds `report.view` in `acme`.
http::Router view_router(const SharedState& s) {
  http::Router r;
  r.get("/view", with_state(s, [](const AppState& st, http::Request& req) {
          if (auto ok = permissions::require_permission(st, req, "acme", "report.view"); !ok) {
            return error_response(ok.error());
          }
          return http::Response::json_text(200, "{}");
        }));
  return r;
}

class SessionCacheTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    add_company("acme");
    start({{"/api/v1/relations", view_router}});
  }
  int view(const std::string& token) {
    return send("GET", "/api/v1/relations/view?company_id=acme", session_headers(token)).status;
  }
};

TEST_F(SessionCacheTest, EveryChangeCountsFromTheNextRequest) {
  struct Case {
    const char* user;
    const char* sql;  // ?1: the user
    int status;
  };
  // The group-wide change comes last: it touches every user.
  const Case cases[] = {
      {"signed_out", "DELETE FROM sessions WHERE user_id = ?1", 401},
      {"switched_off", "UPDATE users SET active = 0 WHERE id = ?1", 401},
      {"unlinked", "DELETE FROM user_companies WHERE user_id = ?1", 403},
      {"ungranted",
       "DELETE FROM group_permissions WHERE company_id = 'acme' AND permission_key = 'report.view' "
       "AND ?1 <> ''",
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    add_user(c.user, {{"acme", "Boekhouder"}}, {"acme"});
    const std::string token = add_session(c.user);
    ASSERT_EQ(view(token), 200);
    ASSERT_EQ(view(token), 200);  // served again with nothing written in between
    exec(c.sql, {std::string(c.user)});
    EXPECT_EQ(view(token), c.status);
  }
}

TEST_F(SessionCacheTest, AnExpiredSessionIsRefusedWithNothingWritten) {
  add_user("clerk", {{"acme", "Boekhouder"}}, {"acme"});
  const std::string token = add_session("clerk");
  ASSERT_EQ(view(token), 200);
  clock_.advance(std::chrono::hours(2));  // the session lives one hour
  EXPECT_EQ(view(token), 401);
}

TEST(SessionCache, ServesAnEntryOnlyAtTheGenerationItWasReadAt) {
  permissions::SessionCache cache;
  permissions::CachedSession entry;
  entry.found.session.user_id = "u1";
  cache.store("d1", "acme", 5, entry);
  ASSERT_TRUE(cache.find("d1", "acme", 5));
  EXPECT_EQ(cache.find("d1", "acme", 5)->found.session.user_id, "u1");
  EXPECT_FALSE(cache.find("d1", "beta", 5)) << "another company";
  EXPECT_FALSE(cache.find("d1", "acme", 6)) << "written since";

  // Read before a write the cache has seen: never kept.
  cache.store("d2", "acme", 7, entry);
  cache.store("d3", "acme", 6, entry);
  EXPECT_FALSE(cache.find("d3", "acme", 6));
  EXPECT_FALSE(cache.find("d3", "acme", 7));
  EXPECT_TRUE(cache.find("d2", "acme", 7));
}

}  // namespace
}  // namespace tallvane::api::testing
