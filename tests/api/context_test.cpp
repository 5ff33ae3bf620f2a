// The request context and the permission checks, called by handlers behind
// the real frame, and the pure request helpers.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/permissions/check.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api_fixture.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"

namespace tallvane::api::testing {
namespace {

using sorted_json = nlohmann::json;

// company_id is what the authentication layer goes by, company what the handler hands to the
// check. Setting them apart, as in company_id=acme&company=beta, lets a request be admitted for
// one company and checked for another.
struct CheckQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> company;  // what the handler names for the check
  std::optional<std::string> key;
};

core::query::Result<CheckQuery> read_check_query(std::string_view raw) {
  CheckQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("company", q.company);
  r.optional("key", q.key);
  return r.read(raw, q);
}

http::Response ok_json(core::json::Json j) {
  return http::Response::json_text(200, core::json::dump(j));
}

// Handlers that run one check each and answer its outcome.
http::Router checks_router(const SharedState& s) {
  http::Router r;
  r.get("/context", with_state(s, [](const AppState& st, http::Request& req) {
          auto q = read_query_record(req, read_check_query);
          // The error here is already a finished response and goes out as it is; the errors of the
          // checks are turned into one by error_response().
          if (!q) return std::move(q.error());
          auto company = resolve_request_context(
              st, req,
              q->company_id ? std::optional<std::string_view>(*q->company_id) : std::nullopt);
          if (!company) return error_response(company.error());
          core::json::Json j;
          j["company"] = *company;
          auto user = current_session_user_id(st, req);
          j["session_user"] = user ? core::json::Json(*user) : core::json::Json(nullptr);
          return ok_json(j);
        }));
  r.get("/permission", with_state(s, [](const AppState& st, http::Request& req) {
          auto q = read_query_record(req, read_check_query);
          if (!q) return std::move(q.error());
          // company wins when it is given; otherwise the check uses company_id, with an empty or
          // missing one read as "default". A missing key is passed on as an empty text.
          const std::string company = q->company.value_or(normalize_company(q->company_id));
          auto ok = permissions::require_permission(st, req, company, q->key.value_or(""));
          if (!ok) return error_response(ok.error());
          return ok_json({{"ok", true}});
        }));
  r.get("/access", with_state(s, [](const AppState& st, http::Request& req) {
          auto q = read_query_record(req, read_check_query);
          if (!q) return std::move(q.error());
          const std::string company = q->company.value_or(normalize_company(q->company_id));
          auto ok = permissions::require_company_access(st, req, company);
          if (!ok) return error_response(ok.error());
          return ok_json({{"ok", true}});
        }));
  return r;
}

class ContextTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // An ASSERT that fails in the base SetUp() returns from that function alone, so the failure is
    // looked for here before users are added.
    if (HasFatalFailure()) return;
    add_user("boss", {{"default", "Admin"}}, {"default"});
    add_user("clerk", {{"acme", "Boekhouder"}}, {"acme"});
    add_user("acme_admin", {{"acme", "Admin"}});
    // nolinks has neither a group nor a company. idle_robot below has acme but no group, so its
    // key gets past the layer and then fails the permission check.
    add_user("nolinks", {});
    add_user("robot", {{"acme", "Api"}}, {"acme"});
    add_user("idle_robot", {}, {"acme"});
  }
  // A refusal can come from the layer or from the handler, so a test picks the prefix by whose
  // answer it wants: /api/v1/relations for a request the layer has admitted,
  // /api/v1/oauth/callback for the handler's check alone.
  void start_checks() {
    // The same handlers on an authenticated prefix and on a public path.
    start({{"/api/v1/relations", checks_router}, {"/api/v1/oauth", [](const SharedState& s) {
                                                    http::Router r;
                                                    r.nest("/callback", checks_router(s));
                                                    return r;
                                                  }}});
  }
  // A wrong status is reported and the body is still returned, so the caller's own checks run too.
  // Text that is not JSON becomes a discarded value, as parse() is told not to throw.
  sorted_json get(const std::string& target, http::Headers h, int expected_status) {
    auto r = send("GET", target, std::move(h));
    EXPECT_EQ(r.status, expected_status) << target << " " << r.body;
    return r.body.empty() ? sorted_json() : sorted_json::parse(r.body, nullptr, false);
  }
};

TEST_F(ContextTest, ResolvesTheCompanyOfASession) {
  start_checks();
  const auto boss = session_headers(add_session("boss"));
  EXPECT_EQ(get("/api/v1/relations/context?company_id=%20acme%20", boss, 200)["company"], "acme");
  EXPECT_EQ(get("/api/v1/relations/context?company_id=", boss, 200)["company"], "default");
  EXPECT_EQ(get("/api/v1/relations/context", boss, 200)["session_user"], "boss");
  // The handler's own check gives the coded 403 answer.
  const auto denied = get("/api/v1/oauth/callback/context?company_id=beta",
                          session_headers(add_session("clerk")), 403);
  // error keeps the ending .company, while error_key is the general key without it.
  EXPECT_EQ(denied["error"], "error.access_denied.company");
  EXPECT_EQ(denied["error_key"], "error.access_denied");
}

TEST_F(ContextTest, ResolvesTheCompanyOfAKey) {
  start_checks();
  const auto key = key_headers(add_api_key("robot", "acme"));
  auto j = get("/api/v1/relations/context?company_id=acme", key, 200);
  EXPECT_EQ(j["company"], "acme");
  EXPECT_TRUE(j["session_user"].is_null());
  // A key on a path the layer does not check is never trusted.
  EXPECT_EQ(get("/api/v1/oauth/callback/context?company_id=acme", key, 403)["error"],
            "error.access_denied.company");
}

// The Admin group of acme_admin counts in acme alone, so beta and default answer 403, while that
// of boss stands in default and opens beta as well. clerk gets into acme without being an
// administrator.
TEST_F(ContextTest, AdministratorsOnlyThroughTheDefaultAdminGroup) {
  start_checks();
  struct Case {
    std::string user;
    std::string company;
    int expected;
  };
  // Checked on the public path so the handler's own test decides.
  const std::vector<Case> cases = {
      {"boss", "beta", 200},       {"boss", "nowhere", 200},       {"acme_admin", "acme", 200},
      {"acme_admin", "beta", 403}, {"acme_admin", "default", 403}, {"nolinks", "default", 403},
      {"nolinks", "acme", 403},    {"clerk", "acme", 200},         {"clerk", "default", 403},
  };
  for (const Case& c : cases) {
    get("/api/v1/oauth/callback/context?company_id=" + c.company,
        session_headers(add_session(c.user)), c.expected);
  }
}

// A refused permission answers 400, not the 403 of a refused company. With
// company_id=acme&company=beta the layer sees acme and lets the request through; the check is for
// beta, where neither clerk nor acme_admin has a group.
TEST_F(ContextTest, RequirePermissionUsesTheGroupsOfTheCompany) {
  start_checks();
  struct Case {
    std::string user;
    std::string query;
    int expected;
  };
  const std::vector<Case> cases = {
      {"clerk", "company_id=acme&key=booking.create", 200},
      // Boekhouder lacks booking.delete.
      {"clerk", "company_id=acme&key=booking.delete", 400},
      {"clerk", "company_id=acme&company=beta&key=booking.create", 400},
      // The Admin group of acme gives every key there, nothing elsewhere.
      {"acme_admin", "company_id=acme&key=admin.users", 200},
      {"acme_admin", "company_id=acme&company=beta&key=report.view", 400},
      // No administrator bypass: the default Admin holds no key in acme.
      {"boss", "company_id=acme&key=report.view", 400},
      {"boss", "key=admin.users", 200},
  };
  for (const Case& c : cases) {
    auto j = get("/api/v1/relations/permission?" + c.query, session_headers(add_session(c.user)),
                 c.expected);
    if (c.expected == 400) {
      EXPECT_EQ(j["error_key"], "error.permission_denied") << c.query;
    }
  }
}

// The key of robot was made for acme. With company=beta both the permission check and the access
// check refuse it, although company_id=acme got the request admitted.
TEST_F(ContextTest, ApiKeysActWithTheirUsersKeysInTheKeysCompany) {
  start_checks();
  const auto robot = key_headers(add_api_key("robot", "acme"));
  get("/api/v1/relations/permission?company_id=acme&key=booking.create", robot, 200);
  get("/api/v1/relations/permission?company_id=acme&key=relations.manage", robot, 200);
  // The Api group holds no user administration.
  get("/api/v1/relations/permission?company_id=acme&key=admin.users", robot, 400);
  // Never in another company than its own, whatever the handler names.
  get("/api/v1/relations/permission?company_id=acme&company=beta&key=booking.create", robot, 400);
  get("/api/v1/relations/access?company_id=acme&company=beta", robot, 400);
  get("/api/v1/relations/access?company_id=acme", robot, 200);
  // A key whose user holds nothing can do nothing.
  const auto idle = key_headers(add_api_key("idle_robot", "acme"));
  get("/api/v1/relations/permission?company_id=acme&key=report.view", idle, 400);
}

TEST_F(ContextTest, ChecksWithoutACallerAreUnauthorised) {
  start_checks();
  // With no session and no key there is nobody to check, so the answer is error.unauthorized and
  // not error.permission_denied.
  auto j = get("/api/v1/oauth/callback/permission?key=report.view", {}, 400);
  EXPECT_EQ(j["error"], "error.unauthorized");
  // The negative lifetime makes a session that has already run out, which counts as no session.
  j = get("/api/v1/oauth/callback/access",
          session_headers(add_session("boss", std::chrono::seconds(-5))), 400);
  EXPECT_EQ(j["error"], "error.unauthorized");
  // A live session on a public path is looked up afresh.
  get("/api/v1/oauth/callback/permission?key=admin.users", session_headers(add_session("boss")),
      200);
  get("/api/v1/oauth/callback/access?company=acme", session_headers(add_session("nolinks")), 400);
}

TEST_F(ContextTest, SingleUserModePassesTheChecks) {
  single_user_ = true;
  start_checks();
  get("/api/v1/oauth/callback/permission?key=admin.users", {}, 200);
  get("/api/v1/oauth/callback/access?company=anything", {}, 200);
}

// Counts the statements a connection runs that read `sessions`.
int count_session_reads(unsigned, void* counter, void*, void* sql) {
  // For SQLITE_TRACE_STMT the last argument is the text of the statement, and the second is the
  // pointer given at registration, here the counter. SQLite asks the callback to return 0.
  const std::string_view text = static_cast<const char*>(sql);
  if (text.find("FROM sessions") != std::string_view::npos) ++*static_cast<int*>(counter);
  return 0;
}

TEST_F(ContextTest, AHandlersChecksReadTheSessionOnce) {
  // One connection, watched: every check of the request runs on it.
  storage::PoolOptions opts;
  // The database file of the fixture, so users and sessions added through its helpers are found by
  // this second pool.
  opts.path = (dir_ / "tallvane.db").string();
  // A trace belongs to one connection; with a second in the pool, a read could run there unseen.
  opts.max_connections = 1;
  auto pool = storage::Pool::open(opts);
  ASSERT_TRUE(pool) << pool.error().display();
  int session_reads = 0;
  {
    // Given back at the end of the block: it is the pool's single connection, and authorise()
    // needs it.
    auto conn = (*pool)->acquire();
    ASSERT_TRUE(conn);
    sqlite3_trace_v2((**conn).raw(), SQLITE_TRACE_STMT, count_session_reads, &session_reads);
  }
  const AppState state = make_app_state(*pool, false, clock_);
  // Outside the authentication layer's admission, as on a public path.
  http::Request request;
  request.method = "GET";
  request.path = "/api/v1/oauth/callback/check";
  // The request carries the header but no AuthIdentity, so the checks have to look the session up
  // themselves.
  request.headers.set("x-session-id", add_session("clerk"));
  auto company = authorise(state, request, std::string_view("acme"), "booking.create");
  ASSERT_TRUE(company) << company.error().display();
  EXPECT_EQ(*company, "acme");
  EXPECT_EQ(session_reads, 1);
  // A caller without the key is still refused, after the same one read.
  session_reads = 0;
  auto refused = authorise(state, request, std::string_view("acme"), "booking.delete");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "error.permission_denied");
  // One read again for a second call on the same request: what the first call found is not reused.
  EXPECT_EQ(session_reads, 1);
  // Without a live session: refused as before.
  request.headers.set("x-session-id", "stale");
  // The refusal comes from the company step, before the key is looked at, hence this message and
  // not the error.unauthorized that the permission check gives on its own.
  auto stale = authorise(state, request, std::string_view("acme"), "booking.create");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "error.access_denied.company");
}

TEST(RequestHelpers, LoopbackAddresses) {
  struct Case {
    std::string address;
    bool loopback;
  };
  // The whole 127 range counts, also when written as an IPv4 address inside IPv6. A name is not
  // resolved, so "localhost" is no address and gives false.
  const Case cases[] = {
      {"127.0.0.1", true},        {"127.9.8.7", true},  {"::1", true},
      {"::ffff:127.0.0.1", true}, {"10.0.0.1", false},  {"::ffff:10.0.0.1", false},
      {"203.0.113.7", false},     {"localhost", false}, {"", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(is_loopback_address(c.address), c.loopback) << c.address;
  }
}

TEST(RequestHelpers, NormalizeCompany) {
  EXPECT_EQ(normalize_company(std::nullopt), "default");
  EXPECT_EQ(normalize_company(""), "default");
  EXPECT_EQ(normalize_company(" \t "), "default");
  EXPECT_EQ(normalize_company("  acme "), "acme");
  // %6D is "m", so the first value reads acme; the second company_id is passed over.
  EXPECT_EQ(requested_company("x=1&company_id=ac%6De&company_id=beta"), "acme");
  EXPECT_EQ(requested_company("company_idx=beta"), "default");
  // "+" reads as a space, and an empty value and a bare name both yield an empty text. Neither is
  // dropped, so a caller can see how often the name was given.
  EXPECT_EQ(company_id_values("company_id=a+b&company_id=&company_id"),
            (std::vector<std::string>{"a b", "", ""}));
}

TEST(RequestHelpers, ClientAddressTrustsForwardingOnlyFromLoopback) {
  struct Case {
    std::string peer;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string expected;
  };
  // A forwarding header counts when the peer is a loopback address, also in its IPv4-in-IPv6 form.
  // From another peer it is ignored, and a value that is not an address falls back to the peer.
  const std::vector<Case> cases = {
      {"203.0.113.9", {}, "203.0.113.9"},
      {"203.0.113.9", {{"x-forwarded-for", "10.0.0.1"}}, "203.0.113.9"},
      {"127.0.0.1", {{"x-forwarded-for", "198.51.100.7"}}, "198.51.100.7"},
      // The proxy appends what it saw: the last entry, not a client-written first one.
      {"127.0.0.1", {{"x-forwarded-for", "1.2.3.4, 198.51.100.7"}}, "198.51.100.7"},
      {"::1", {{"x-forwarded-for", "2001:db8::5"}}, "2001:db8::5"},
      {"::ffff:127.0.0.1", {{"x-real-ip", "198.51.100.8"}}, "198.51.100.8"},
      {"127.0.0.1", {{"x-forwarded-for", "not-an-address"}}, "127.0.0.1"},
      {"127.0.0.1", {}, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    http::Request r;
    r.peer_address = c.peer;
    for (const auto& [name, value] : c.headers) r.headers.add(name, value);
    EXPECT_EQ(client_address(r), c.expected) << c.peer;
    EXPECT_EQ(client_identity_key(r), "ip:" + c.expected);
  }
  http::Request r;
  r.peer_address = "203.0.113.9";
  // A session header that nobody has verified does not change the key: no AuthIdentity is set, so
  // the address counts.
  r.headers.set("x-session-id", "abc");
  EXPECT_EQ(client_identity_key(r), "ip:203.0.113.9");
}

// The rate limits count a verified caller, not his address: two users
// behind one address, or a user's key beside his session, count apart.
TEST(RequestHelpers, ClientIdentityIsTheAdmittedCallerElseTheAddress) {
  // Builds a request as it looks once the layer has admitted it, with the identity as an
  // extension. The address is the same for all cases, so a difference in the result comes from the
  // identity.
  auto admitted = [](AuthIdentity::Road road, std::string user, std::string key_id) {
    http::Request r;
    r.peer_address = "203.0.113.9";
    AuthIdentity id;
    id.road = road;
    id.user_id = std::move(user);
    id.api_key_id = std::move(key_id);
    r.set_extension(std::move(id));
    return r;
  };
  EXPECT_EQ(client_identity_key(admitted(AuthIdentity::Road::Session, "u1", "")), "user:u1");
  EXPECT_EQ(client_identity_key(admitted(AuthIdentity::Road::Session, "u2", "")), "user:u2");
  EXPECT_EQ(client_identity_key(admitted(AuthIdentity::Road::ApiKey, "u1", "k7")), "key:k7");
  EXPECT_EQ(client_identity_key(admitted(AuthIdentity::Road::Session, "", "")),
            "ip:203.0.113.9");
}

TEST(RequestHelpers, SanitizeUploadFilename) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"rapport 2024.pdf", "rapport 2024.pdf"},
      {"\xC3\xA9-factuur.pdf", "\xC3\xA9-factuur.pdf"},
      {"   ", "document"},
      {"\x01\x02\x7F", "document"},
      {"???", "___"},
      {"a\\b:c*d\"e<f>g|h", "a_b_c_d_e_f_g_h"},
      {"\xE6\x97\xA5\xE6\x9C\xAC.txt", "\xE6\x97\xA5\xE6\x9C\xAC.txt"},
      {"x\xC2\x85y", "xy"},      // a C1 control is dropped
      {"\xC2\xBD", "\xC2\xBD"},  // a vulgar fraction is numeric (No)
      {"\xE2\x82\xAC", "_"},     // the euro sign is neither
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_upload_filename(c.in), c.out) << c.in;
  EXPECT_EQ(sanitize_upload_filename(std::string(200, 'a')), std::string(120, 'a'));
}

TEST(RequestHelpers, QueryRecords) {
  auto c = read_company_query("company_id=acme&other=1");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->company_id, "acme");
  // Unlike requested_company(), which takes the first value, the record reader refuses a name
  // given twice. An unknown name, such as other=1 above, is passed over.
  EXPECT_FALSE(read_company_query("company_id=a&company_id=b"));
  auto l = read_legal_form_query("legal_form=bv");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->legal_form, "bv");
  auto missing = read_legal_form_query("");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `legal_form`");
}

}  // namespace
}  // namespace tallvane::api::testing
