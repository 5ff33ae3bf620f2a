// HEAD through the real server: answered by the GET handler with the GET's
// status and headers and no body, and counted as that GET by every limit
// that looks at the method (a heavy read takes a heavy place, so beyond the
// places a HEAD is refused 503 just as its GET).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api_fixture.hpp"
#include "core/json.hpp"

namespace tallvane::api::testing {
namespace {

std::string head_test_error_key(const http::ClientResponse& r) {
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  return j.is_object() ? j.value("error_key", std::string()) : std::string();
}

class HeadRequestsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    add_user("boekhouder", {{"acme", "Boekhouder"}}, {"acme"});
    token_ = add_session("boekhouder");
    exec("INSERT INTO relations (company_id, id, name) VALUES ('acme', 'R1', 'Bakkerij Jansen')");
  }

  // The headers a HEAD must repeat from its GET, and no body.
  void expect_head_like_get(const std::string& target) {
    const http::ClientResponse get = as(token_, "GET", target);
    const http::ClientResponse head = as(token_, "HEAD", target);
    EXPECT_EQ(head.status, get.status) << target << " " << get.body;
    EXPECT_EQ(head.headers.get("content-type"), get.headers.get("content-type")) << target;
    EXPECT_EQ(head.headers.get("content-length").value_or(""), std::to_string(get.body.size()))
        << target;
    EXPECT_EQ(head.headers.get("retry-after"), get.headers.get("retry-after")) << target;
    EXPECT_TRUE(head.body.empty()) << target;
  }

  std::string token_;
};

constexpr const char* kHeadSearch = "/api/v1/search?company_id=acme&q=Jansen";

TEST_F(HeadRequestsTest, AHeadIsAnsweredWithTheHeadersOfItsGetAndNoBody) {
  start();
  ASSERT_EQ(as(token_, "GET", kHeadSearch).status, 200);
  for (const char* target :
       {kHeadSearch, "/api/v1/reports/trial-balance?company_id=acme", "/api/v1/companies",
        "/api/v1/relations?company_id=acme", "/api/v1/auth/me"}) {
    expect_head_like_get(target);
  }
  EXPECT_EQ(as(token_, "HEAD", "/api/v1/companies").status, 200);
}

TEST_F(HeadRequestsTest, AHeadOfAHeavyReadTakesAPlaceAndIsRefusedBeyondThemAsItsGet) {
  HeavyReads::Limits limits;
  limits.at_once = 1;
  limits.per_caller = 1;
  limits.waiting = 0;
  heavy_reads_ = std::make_shared<HeavyReads>(limits);
  start();
  EXPECT_EQ(as(token_, "HEAD", kHeadSearch).status, 200);
  EXPECT_EQ(heavy_reads_->running(), 0u);

  // The one place taken by someone else: the GET is refused with the coded
  // busy answer, and so is the HEAD, header for header.
  HeavyReads::Entered held = heavy_reads_->enter("user:someone-else");
  ASSERT_TRUE(held);
  for (const char* target : {kHeadSearch, "/api/v1/reports/trial-balance?company_id=acme",
                             "/api/v1/anomalies?company_id=acme"}) {
    const http::ClientResponse get = as(token_, "GET", target);
    EXPECT_EQ(get.status, 503) << target << " " << get.body;
    EXPECT_EQ(head_test_error_key(get), "error.report.busy") << target;
    const http::ClientResponse head = as(token_, "HEAD", target);
    EXPECT_EQ(head.status, 503) << target;
    EXPECT_TRUE(head.headers.get("retry-after").has_value()) << target;
    expect_head_like_get(target);
  }
  // A light read takes no heavy place.
  EXPECT_EQ(as(token_, "HEAD", "/api/v1/relations?company_id=acme").status, 200);

  held.place.reset();
  EXPECT_EQ(as(token_, "HEAD", kHeadSearch).status, 200);
}

}  // namespace
}  // namespace tallvane::api::testing
