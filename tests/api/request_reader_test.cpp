// The request reader's refusals, answered before the handler runs, and the
// request tracing's error line.
#include <gtest/gtest.h>

#include "../http/test_server.hpp"
#include "api/request_reader.hpp"
#include "api_fixture.hpp"
#include "core/json.hpp"
#include "core/json_reader.hpp"

namespace tallvane::api::testing {
namespace {

struct LoginRequest {
  std::string username;
  std::string password;
};

// Both fields are bound to r before the read, so a successful read has filled r in place and only
// the error has to be passed on.
core::json::Result<LoginRequest> read_login(core::json::Value v) {
  LoginRequest r;
  core::json::RecordReader reader("LoginRequest");
  reader.required("username", r.username);
  reader.required("password", r.password);
  auto ok = reader.read(v);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return r;
}

class RequestReaderTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // server would be started on a half-built fixture.
    if (HasFatalFailure()) return;
    // Routes are relative to the mount path: "/login" here is requested as /api/v1/auth/login.
    start({{"/api/v1/auth", [](const SharedState&) {
              http::Router r;
              r.post("/login", [](http::Request& req) {
                auto body = read_json_body(req, read_login);
                // The error is already a complete response and goes out unchanged. Both returns
                // must deduce the same type, since this lambda declares none.
                if (!body) return std::move(body.error());
                return http::Response::text(200, "hello " + body->username);
              });
              r.get("/setup",
                    [](http::Request&) -> http::Response { return http::Response::empty(500); });
              return r;
            }}});
  }
  http::ClientResponse post(const std::string& body, const std::string& type) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/auth/login";
    request.body = http::RawBody{body, type};
    auto r = http::Client().send(request);
    // ASSERT_TRUE can't be used in a function that returns a value. On a failed send the test is
    // marked failed and the caller gets a default response instead of reading an empty result.
    EXPECT_TRUE(r);
    return r.value_or(http::ClientResponse{});
  }
};

TEST_F(RequestReaderTest, Refusals) {
  struct Case {
    std::string body;
    std::string type;
    int status;
    std::string text_prefix;
  };
  // The status tells how far a body got: 415 for a wrong content type even with valid JSON, 400
  // for text that doesn't parse, 422 for JSON that parses but doesn't fit the record. A repeated
  // username is therefore 422, not 400.
  const std::vector<Case> cases = {
      {R"({"username":"a","password":"b"})", "application/json", 200, "hello a"},
      {R"({"username":"a","password":"b"})", "application/vnd.x+json; charset=utf-8", 200,
       "hello a"},
      {R"({"username":"a","password":"b"})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {"", "application/json", 400, "Failed to parse the request body as JSON: "},
      {"{", "application/json", 400, "Failed to parse the request body as JSON: "},
      {R"({"username":"a"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `password`"},
      {R"({"username":"a","username":"b","password":"c"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: "},
  };
  for (const Case& c : cases) {
    auto r = post(c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_TRUE(r.body.starts_with(c.text_prefix)) << c.body << " -> " << r.body;
  }
}

TEST_F(RequestReaderTest, ServerErrorsAreTracedAtErrorLevel) {
  // The capture has to exist before the request is sent, or the line could be missed.
  http::testing::LogCapture capture("tallvane::http");
  // A 503 or 429 is a refusal, counted instead (RequestTracing tests).
  EXPECT_EQ(send("GET", "/api/v1/auth/setup").status, 500);
  EXPECT_TRUE(capture.wait_for("response failed"));
}

}  // namespace
}  // namespace tallvane::api::testing
