// The authentication layer through the real server: public paths, the API-key
// and session roads, expiry, read-only users, company binding and the
// company test of each kind of user.
#include <gtest/gtest.h>

#include <utility>

#include "api/admission/credential_key.hpp"
#include "api/identity.hpp"
#include "api/layers/auth.hpp"
#include "api/permissions/session_cache.hpp"
#include "api_fixture.hpp"
#include "core/json.hpp"
#include "identity/sessions.hpp"

namespace tallvane::api::testing {
namespace {

using sorted_json = nlohmann::json;

class AuthLayerTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    add_user("boss", {{"default", "Admin"}}, {"default"});
    add_user("clerk", {{"acme", "Boekhouder"}}, {"acme"});
    add_user("nolinks", {});
    add_user("reader", {{"acme", "Readonly"}}, {"acme"});
    add_user("reader2", {{"acme", "Readonly"}, {"acme", "Boekhouder"}}, {"acme"});
    add_user("acme_admin", {{"acme", "Admin"}});
    add_user("gone", {{"acme", "Boekhouder"}}, {"acme"}, /*active=*/false);
    start({
        {"/api/v1/transactions",
         [](const SharedState&) {
           return echo_router("transactions", {"/", "/delete"});
         }},
        {"/api/v1/auth",
         [](const SharedState&) {
           return echo_router("auth", {"/login", "/logout", "/me", "/change-own-password"});
         }},
        {"/api/v1/companies",
         [](const SharedState&) {
           return echo_router("companies", {"/", "/dashboard", "/:id"});
         }},
        {"/api/v1/oauth",
         [](const SharedState&) {
           return echo_router("oauth", {"/login/google", "/loginx", "/providers/delete"});
         }},
        {"/api/v1/settings",
         [](const SharedState&) {
           return echo_router("settings", {"/version", "/"});
         }},
    });
  }

  int status(const std::string& method, const std::string& target, http::Headers h = {}) {
    return send(method, target, std::move(h)).status;
  }
  sorted_json body(const http::ClientResponse& r) { return sorted_json::parse(r.body); }
};

TEST_F(AuthLayerTest, PublicPathsPassWithoutCredentials) {
  struct Case {
    std::string method;
    std::string target;
    int expected;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/v1/auth/login", 200},
      {"POST", "/api/v1/auth/logout", 401},
      {"GET", "/api/v1/oauth/login/google", 200},
      {"GET", "/api/v1/oauth/loginx", 200},
      {"DELETE", "/api/v1/oauth/providers/delete", 401},
      {"GET", "/api/v1/settings/version", 200},
      {"GET", "/api/v1/settings", 401},
      {"GET", "/api/v1/transactions", 401},
      // Outside the API (and /api/v1 itself): no credential is asked.
      {"GET", "/api/v1", 404},
      {"GET", "/index.html", 404},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status(c.method, c.target), c.expected) << c.method << " " << c.target;
  }
  // A refusal says what was refused, in the frame's coded form.
  EXPECT_NE(send("GET", "/api/v1/transactions").body.find(R"("error_key":"error.auth.no_session")"),
            std::string::npos);
}

TEST_F(AuthLayerTest, ClientSentKeyCompanyHeaderNeverReachesAHandler) {
  const std::string token = add_session("boss");
  http::Headers h = session_headers(token);
  h.set("x-tallvane-key-company", "acme");
  EXPECT_TRUE(body(send("GET", "/api/v1/transactions", h))["key_company"].is_null());
  http::Headers pub;
  pub.set("x-tallvane-key-company", "acme");
  EXPECT_TRUE(body(send("POST", "/api/v1/auth/login", pub))["key_company"].is_null());
}

TEST_F(AuthLayerTest, SessionRoadAttachesTheIdentity) {
  const std::string token = add_session("clerk");
  auto r = send("GET", "/api/v1/transactions?company_id=acme", session_headers(token));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(body(r)["user"], "clerk");
  EXPECT_EQ(body(r)["road"], "session");
  // A client-chosen header naming another user changes nothing.
  http::Headers h = session_headers(token);
  h.set("x-user-id", "boss");
  EXPECT_EQ(body(send("GET", "/api/v1/transactions?company_id=acme", h))["user"], "clerk");
}

TEST_F(AuthLayerTest, SessionsAreLookedUpByTheirDigestOnly) {
  // A row that holds a raw token as its id is not a session anyone can use.
  exec("INSERT INTO sessions (id, user_id, expires_at) VALUES ('raw-token', 'boss', ?1)",
       {(clock_.now() + std::chrono::hours(1)).to_rfc3339()});
  EXPECT_EQ(status("GET", "/api/v1/transactions", session_headers("raw-token")), 401);
}

TEST_F(AuthLayerTest, SessionExpiryVerificationAndActiveUser) {
  EXPECT_EQ(status("GET", "/api/v1/transactions",
                   session_headers(add_session("boss", std::chrono::seconds(-1)))),
            401);
  EXPECT_EQ(status("GET", "/api/v1/transactions",
                   session_headers(add_session("boss", std::chrono::seconds(0)))),
            200);
  EXPECT_EQ(status("GET", "/api/v1/transactions",
                   session_headers(add_session("boss", std::chrono::hours(1), false))),
            401);
  EXPECT_EQ(
      status("GET", "/api/v1/transactions?company_id=acme", session_headers(add_session("gone"))),
      401);
  // A session header that is not visible ASCII counts as absent.
  EXPECT_EQ(status("GET", "/api/v1/transactions", session_headers("caf\xC3\xA9")), 401);
}

TEST_F(AuthLayerTest, TwoDifferentCompaniesInTheQueryAreRefusedBeforeCredentials) {
  EXPECT_EQ(status("GET", "/api/v1/transactions?company_id=acme&company_id=beta"), 403);
  EXPECT_EQ(status("GET", "/api/v1/transactions?company_id=acme&company_id=acme"), 401);
}

TEST_F(AuthLayerTest, BearerValuesChooseTheRoad) {
  const std::string token = add_session("boss");
  // "Bearer" with nothing after it, or a lower-case "bearer", takes no key road.
  http::Headers h = session_headers(token);
  h.set("authorization", "Bearer ");
  EXPECT_EQ(status("GET", "/api/v1/transactions", h), 200);
  h.set("authorization", "bearer something");
  EXPECT_EQ(status("GET", "/api/v1/transactions", h), 200);
  // A wrong key is not retried as a session.
  h.set("authorization", "Bearer not-a-key-at-all");
  EXPECT_EQ(status("GET", "/api/v1/transactions", h), 401);
}

TEST_F(AuthLayerTest, KeyBoundToACompanyWorksThereOnly) {
  add_user("robot", {{"acme", "Api"}}, {"acme"});
  const std::string key = add_api_key("robot", "acme");
  auto r = send("GET", "/api/v1/transactions?company_id=acme", key_headers(key));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(body(r)["key_company"], "acme");
  EXPECT_EQ(body(r)["user"], "robot");
  EXPECT_EQ(body(r)["road"], "key");
  // The requested company is "default" when none is named.
  EXPECT_EQ(status("GET", "/api/v1/transactions", key_headers(key)), 403);
  EXPECT_EQ(status("GET", "/api/v1/transactions?company_id=beta", key_headers(key)), 403);
  // A revoked key is not found from the next request on.
  exec("UPDATE api_keys SET active = 0");
  EXPECT_EQ(status("GET", "/api/v1/transactions?company_id=acme", key_headers(key)), 401);
}

TEST_F(AuthLayerTest, LegacyKeyGetsItsPrefixAtFirstUse) {
  add_user("robot", {{"acme", "Api"}}, {"acme"});
  const std::string key = add_api_key("robot", "acme", /*legacy=*/true);
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_keys WHERE key_prefix IS NULL"), 1);
  EXPECT_EQ(status("GET", "/api/v1/transactions?company_id=acme", key_headers(key)), 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_keys WHERE key_prefix = ?1", {key.substr(0, 8)}), 1);
  EXPECT_EQ(status("GET", "/api/v1/transactions?company_id=acme", key_headers(key)), 200);
}

TEST_F(AuthLayerTest, ReadOnlyUsers) {
  const std::string reader = add_session("reader");
  EXPECT_EQ(
      status("DELETE", "/api/v1/transactions/delete?company_id=acme", session_headers(reader)),
      403);
  EXPECT_EQ(status("GET", "/api/v1/transactions?company_id=acme", session_headers(reader)), 200);
  EXPECT_EQ(status("PUT", "/api/v1/auth/change-own-password", session_headers(reader)), 200);
  // Readonly beside Boekhouder is not read-only.
  EXPECT_EQ(status("DELETE", "/api/v1/transactions/delete?company_id=acme",
                   session_headers(add_session("reader2"))),
            200);
  // With a key, a read-only user changes nothing on any path.
  const std::string key = add_api_key("reader", "acme");
  EXPECT_EQ(status("PUT", "/api/v1/auth/change-own-password?company_id=acme", key_headers(key)),
            403);
  EXPECT_EQ(status("GET", "/api/v1/transactions?company_id=acme", key_headers(key)), 200);
}

TEST_F(AuthLayerTest, CompanyAccessPerKindOfUser) {
  struct Case {
    std::string user;
    std::string target;
    int expected;
  };
  const std::vector<Case> cases = {
      // The installation administrator (Admin of `default`) may name any company.
      {"boss", "/api/v1/transactions?company_id=acme", 200},
      {"boss", "/api/v1/transactions?company_id=does-not-exist", 200},
      // A linked user: his companies only.
      {"clerk", "/api/v1/transactions?company_id=acme", 200},
      {"clerk", "/api/v1/transactions?company_id=beta", 403},
      {"clerk", "/api/v1/transactions", 403},
      // Admin of another company: that company only, never everywhere.
      {"acme_admin", "/api/v1/transactions?company_id=acme", 200},
      {"acme_admin", "/api/v1/transactions?company_id=beta", 403},
      {"acme_admin", "/api/v1/transactions", 403},
      // No links: no company at all, not even `default`.
      {"nolinks", "/api/v1/transactions", 403},
      {"nolinks", "/api/v1/transactions?company_id=default", 403},
      {"nolinks", "/api/v1/transactions?company_id=acme", 403},
      // ...except the screens needed before a company is chosen.
      {"nolinks", "/api/v1/companies", 200},
      {"nolinks", "/api/v1/companies/dashboard", 200},
      {"nolinks", "/api/v1/auth/me?company_id=beta", 200},
      {"nolinks", "/api/v1/companies/acme", 403},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status("GET", c.target, session_headers(add_session(c.user))), c.expected)
        << c.user << " " << c.target;
  }
  EXPECT_EQ(status("POST", "/api/v1/companies", session_headers(add_session("nolinks"))), 403);
}

TEST_F(AuthLayerTest, TheCompanyIsReadAsTheHandlersReadIt) {
  const std::string token = add_session("clerk");
  // Percent escapes and blanks around the id name the same company for the
  // layer as for the handler.
  EXPECT_EQ(status("GET", "/api/v1/transactions?company_id=ac%6De", session_headers(token)), 200);
  EXPECT_EQ(status("GET", "/api/v1/transactions?company_id=+acme+", session_headers(token)), 200);
  EXPECT_EQ(status("GET", "/api/v1/transactions?company_id=be%74a", session_headers(token)), 403);
}

// The digest the park hook works out is kept for the session road, but only
// for the token it was worked out of: a request that presents another token
// by then is admitted as that token's user, though the first one's session
// is in the cache under the digest kept.
TEST_F(AuthLayerTest, TheSessionRoadTakesTheKeptDigestOnlyForItsOwnToken) {
  AppState state = make_app_state(pool_, false, clock_);
  state.sessions = std::make_shared<permissions::SessionCache>();
  const std::string clerk = add_session("clerk");
  const std::string reader = add_session("reader2");
  auto admitted_as = [&](http::Request& request) {
    std::string user;
    const http::Response answer =
        authenticate_request(state, request, [&](http::Request& admitted) {
          if (const AuthIdentity* id = identity_of(admitted)) user = id->user_id;
          return http::Response::empty(204);
        });
    EXPECT_EQ(answer.status, 204) << answer.body;
    return user;
  };
  auto request_of = [](const std::string& token) {
    http::Request request;
    request.method = "GET";
    request.path = "/api/v1/transactions";
    request.query = "company_id=acme";
    request.headers.set("x-session-id", token);
    return request;
  };

  http::Request first = request_of(clerk);
  ASSERT_EQ(credential_key(first), "sess:" + identity::session_token_digest(clerk));
  // Kept, and the same the session road stores its cache entry under.
  EXPECT_EQ(credential_digest(std::as_const(first), clerk), identity::session_token_digest(clerk));
  EXPECT_EQ(admitted_as(first), "clerk");

  http::Request second = request_of(clerk);
  ASSERT_TRUE(credential_key(second));
  second.headers.set("x-session-id", reader);
  EXPECT_EQ(credential_key(std::as_const(second)), "sess:" + identity::session_token_digest(reader));
  EXPECT_EQ(admitted_as(second), "reader2");
  // And the digest kept now is the reader's.
  EXPECT_EQ(credential_digest(std::as_const(second), reader),
            identity::session_token_digest(reader));
}

}  // namespace
}  // namespace tallvane::api::testing
