// The API router's nesting, layers and CORS through the real server.
#include <gtest/gtest.h>

#include <set>

#include "api/layers/cors.hpp"
#include "api_fixture.hpp"
#include "core/json.hpp"

namespace tallvane::api::testing {
namespace {

using sorted_json = nlohmann::json;

// Checks how API requests are routed, first on plain data (the module table and the parsing of the
// CORS origin list), then through a running server. RouterTest logs in one Admin user and mounts
// small echo routers whose prefixes overlap on purpose; the "module" field of a reply tells which
// router was reached. Each of its cases calls start_overlapping before its first send, then judges
// routing and layers by status, headers and body. The vary value here is compared as a whole
// string, so the order of its names counts.
constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

TEST(ApiModules, FiftyTwoPrefixesInTheirOrder) {
  const std::vector<ApiModule> modules = api_modules();
  // ASSERT, not EXPECT: with a shorter table the test stops here instead of indexing past the end
  // at 44 and 45 below.
  ASSERT_EQ(modules.size(), 52U);
  EXPECT_EQ(modules.front().prefix, "/api/v1/relations");
  EXPECT_EQ(modules[9].prefix, "/api/v1/audit");
  EXPECT_EQ(modules[44].prefix, "/api/v1");
  EXPECT_EQ(modules[45].prefix, "/api/v1/monitor");
  EXPECT_EQ(modules.back().prefix, "/api/v1/auth");
  std::set<std::string_view> unique;
  for (const ApiModule& m : modules) {
    // insert returns false in second for a prefix already seen, so a duplicate is reported by
    // name.
    EXPECT_TRUE(unique.insert(m.prefix).second) << m.prefix;
    EXPECT_TRUE(m.build) << m.prefix;
  }
}

TEST(CorsSettingsTest, FormsOfTheVariable) {
  const auto defaults = default_cors_origins();
  EXPECT_EQ(defaults, (std::vector<std::string>{"http://localhost", "http://localhost:8080",
                                                "http://127.0.0.1", "http://127.0.0.1:8080"}));
  struct Case {
    std::optional<std::string> value;
    bool any;
    std::vector<std::string> origins;
  };
  // Unset, empty, blank and non-UTF-8 values all fall back to the defaults, but "," does not: it
  // was set, and yields a list with no origins. "*" means any origin only when it stands alone
  // after trimming; inside a list it is dropped, as is an entry with a control character, while
  // the valid neighbours stay.
  const std::vector<Case> cases = {
      {std::nullopt, false, defaults},
      {"", false, defaults},
      {"   ", false, defaults},
      {"\xFF\xFE", false, defaults},
      {"  *  ", true, {}},
      {" https://a.example , ,https://b.example ",
       false,
       {"https://a.example", "https://b.example"}},
      {",", false, {}},
      {"https://a.example,bad\x01value", false, {"https://a.example"}},
      {"https://a.example, *", false, {"https://a.example"}},
  };
  for (const Case& c : cases) {
    // Both arms of the conditional need one type, hence the explicit optional. The view points
    // into the case's own string, which outlives the call.
    CorsSettings s =
        parse_cors_origins(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
    EXPECT_EQ(s.any_origin, c.any) << c.value.value_or("<unset>");
    EXPECT_EQ(s.origins, c.origins) << c.value.value_or("<unset>");
  }
}

class RouterTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function. Without this check the
    // user and session would be added to a fixture that was never fully set up.
    if (HasFatalFailure()) return;
    add_user("boss", {{"default", "Admin"}}, {"default"});
    token_ = add_session("boss");
  }
  // Shorter prefixes come before the longer ones they contain (bank before bank/match-rules,
  // integrations before integrations/drafts), so a router that took the first matching prefix
  // would fail the cases below. The cors argument is the raw text of the origin setting, nullopt
  // when it is unset.
  void start_overlapping(std::optional<std::string> cors = std::nullopt) {
    start(
        {
            // A module not built yet: its router has no routes.
            {"/api/v1/ledger", empty_module},
            {"/api/v1/bank",
             [](const SharedState&) {
               return echo_router("bank", {"/parse", "/profiles"});
             }},
            {"/api/v1/bank/match-rules",
             [](const SharedState&) {
               return echo_router("match-rules", {"/", "/:id", "/:id/toggle"});
             }},
            {"/api/v1/integrations",
             [](const SharedState&) {
               return echo_router("integrations", {"/", "/get"});
             }},
            {"/api/v1/integrations/drafts",
             [](const SharedState&) {
               return echo_router("drafts", {"/", "/count"});
             }},
            {"/api/v1/transactions",
             [](const SharedState&) {
               return echo_router("transactions", {"/", "/get"});
             }},
            {"/api/v1",
             [](const SharedState&) {
               // These routes lie under the bare "/api/v1" yet reach into the path space of the
               // transactions module, which has "/get" at the place where this one has ":id".
               return echo_router("questions",
                                  {"/transactions/:id/questions", "/questions/threads"});
             }},
            {"/api/v1/relations",
             [](const SharedState&) {
               http::Router r;
               // Sets two headers that the layers also set, so a test can tell a value that is
               // kept from one that is overwritten or joined.
               r.get("/", [](http::Request&) {
                 http::Response resp = http::Response::text(200, "own");
                 resp.headers.set("x-frame-options", "SAMEORIGIN");
                 resp.headers.set("vary", "accept-encoding");
                 return resp;
               });
               return r;
             }},
        },
        std::move(cors));
  }
  // A status other than 200 comes back as text such as "status 404", so a failed comparison shows
  // it and a body that may not be JSON is never parsed.
  std::string module_of(const std::string& method, const std::string& target) {
    auto r = send(method, target, session_headers(token_));
    if (r.status != 200) return "status " + std::to_string(r.status);
    return sorted_json::parse(r.body)["module"];
  }
  std::string token_;
};

TEST_F(RouterTest, OverlappingPrefixesReachTheirOwnRouter) {
  start_overlapping();
  struct Case {
    std::string method;
    std::string target;
    std::string module;
  };
  // The closest pair is /transactions/get, which belongs to transactions, and
  // /transactions/get/questions, where "get" is taken as the :id of the questions router.
  const std::vector<Case> cases = {
      {"POST", "/api/v1/bank/parse", "bank"},
      {"GET", "/api/v1/bank/profiles", "bank"},
      {"GET", "/api/v1/bank/match-rules", "match-rules"},
      {"PUT", "/api/v1/bank/match-rules/r1", "match-rules"},
      {"POST", "/api/v1/bank/match-rules/r1/toggle", "match-rules"},
      {"GET", "/api/v1/integrations", "integrations"},
      {"GET", "/api/v1/integrations/get", "integrations"},
      {"GET", "/api/v1/integrations/drafts", "drafts"},
      {"GET", "/api/v1/integrations/drafts/count", "drafts"},
      {"GET", "/api/v1/transactions", "transactions"},
      {"GET", "/api/v1/transactions/get", "transactions"},
      {"GET", "/api/v1/transactions/42/questions", "questions"},
      {"POST", "/api/v1/transactions/get/questions", "questions"},
      {"GET", "/api/v1/questions/threads", "questions"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(module_of(c.method, c.target), c.module) << c.method << " " << c.target;
  }
  // The parameter is still captured by name when the route hangs below the shorter "/api/v1"
  // prefix.
  auto r = send("GET", "/api/v1/transactions/42/questions", session_headers(token_));
  EXPECT_EQ(sorted_json::parse(r.body)["params"]["id"], "42");
}

TEST_F(RouterTest, UnknownApiPathsFallThroughOutsideTheLayers) {
  start_overlapping();
  // No route: the application's fallback answers, without authentication,
  // CORS or the API's headers.
  auto r = send("GET", "/api/v1/no-such-route");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.headers.get("x-fallback").value_or(""), "static");
  EXPECT_FALSE(r.headers.has("access-control-allow-origin"));
  EXPECT_FALSE(r.headers.has("x-xss-protection"));
  // A known path with a method it lacks: 405, inside the layers.
  r = send("PATCH", "/api/v1/audit", session_headers(token_));
  EXPECT_EQ(r.status, 405);
  // This header tells the API's 405 from an answer given outside the layers, which would lack it.
  EXPECT_EQ(r.headers.get("x-frame-options").value_or(""), "DENY");
  // Modules not built yet contribute no routes.
  EXPECT_EQ(send("GET", "/api/v1/ledger", session_headers(token_)).headers.get("x-fallback"),
            "static");
}

TEST_F(RouterTest, SecurityHeadersAndCorsOnEveryAnswer) {
  start_overlapping();
  http::Headers h;
  h.set("origin", "http://127.0.0.1:8080");
  // A bare 401 of the authentication layer still carries them.
  auto r = send("GET", "/api/v1/transactions", h);
  ASSERT_EQ(r.status, 401);
  EXPECT_EQ(r.headers.get("x-content-type-options").value_or(""), "nosniff");
  EXPECT_EQ(r.headers.get("x-frame-options").value_or(""), "DENY");
  EXPECT_EQ(r.headers.get("x-xss-protection").value_or(""), "1; mode=block");
  EXPECT_EQ(r.headers.get("referrer-policy").value_or(""), "strict-origin-when-cross-origin");
  EXPECT_EQ(r.headers.get("permissions-policy").value_or(""),
            "camera=(), microphone=(), geolocation=()");
  EXPECT_EQ(r.headers.get("access-control-allow-origin").value_or(""), "http://127.0.0.1:8080");
  EXPECT_EQ(r.headers.get("vary").value_or(""), kVary);

  // A handler's own value stays; its own vary is kept beside ours.
  h.set("x-session-id", token_);
  r = send("GET", "/api/v1/relations", h);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("x-frame-options").value_or(""), "SAMEORIGIN");
  EXPECT_EQ(r.headers.get("x-xss-protection").value_or(""), "1; mode=block");
  // Two separate vary values, the handler's first; joining them into one line would fail here.
  EXPECT_EQ(r.headers.get_all("vary"), (std::vector<std::string_view>{"accept-encoding", kVary}));

  // An origin outside the list is served without the header.
  h.set("origin", "https://evil.example");
  r = send("GET", "/api/v1/relations", h);
  // Still 200: a foreign origin does not get the request refused, only the allow header withheld.
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.headers.has("access-control-allow-origin"));
}

TEST_F(RouterTest, PreflightIsAnsweredBeforeAuthentication) {
  start_overlapping();
  http::Headers h;
  h.set("origin", "http://localhost");
  h.set("access-control-request-method", "POST");
  // Sent without a session: if authentication ran first, this would be a 401 like the plain GET
  // above.
  auto r = send("OPTIONS", "/api/v1/transactions", h);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.headers.get("access-control-allow-methods").value_or(""), "*");
  EXPECT_EQ(r.headers.get("access-control-allow-headers").value_or(""), "*");
  EXPECT_EQ(r.headers.get("access-control-allow-origin").value_or(""), "http://localhost");
  EXPECT_EQ(r.headers.get("x-frame-options").value_or(""), "DENY");
  // Waits for pending audit writes first; otherwise a late row could be missed and the zero below
  // would prove nothing.
  wait_for_audit();
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
}

TEST_F(RouterTest, AnyOriginForm) {
  start_overlapping("  *  ");
  http::Headers h;
  h.set("origin", "https://anywhere.example");
  auto r = send("GET", "/api/v1/transactions", h);
  EXPECT_EQ(r.headers.get("access-control-allow-origin").value_or(""), "*");
  // The "*" goes out even when the request names no origin.
  r = send("GET", "/api/v1/transactions");
  EXPECT_EQ(r.headers.get("access-control-allow-origin").value_or(""), "*");
}

TEST_F(RouterTest, ListForm) {
  start_overlapping(" https://a.example , , https://b.example ");
  for (const std::string origin : {"https://a.example", "https://b.example"}) {
    http::Headers h;
    h.set("origin", origin);
    // Only the one matching origin is echoed, not the configured list.
    EXPECT_EQ(send("GET", "/api/v1/transactions", h).headers.get("access-control-allow-origin"),
              origin);
  }
  http::Headers h;
  // One of the default origins: a configured list replaces the defaults rather than adding to
  // them.
  h.set("origin", "http://127.0.0.1:8080");
  EXPECT_FALSE(send("GET", "/api/v1/transactions", h).headers.has("access-control-allow-origin"));
}

}  // namespace
}  // namespace tallvane::api::testing
