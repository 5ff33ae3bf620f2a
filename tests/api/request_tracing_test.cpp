// The request span's URI: the path and the query's names, a value only where
// the name never carries a secret.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "api/layers/tracing.hpp"
#include "api/router.hpp"
#include "support/log_capture.hpp"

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

// A flood of refusals writes a few lines, not one per refusal, and the
// refusals not written one by one are counted in a line after the interval.
TEST(RequestTracing, AFloodOfRefusalsWritesFewLinesAndCountsTheRest) {
  tallvane::testing::LogCapture capture("info");
  RefusalLog refusals(std::chrono::seconds(60));
  const auto start = RefusalLog::Clock::now();
  for (int i = 0; i < 5000; ++i) {
    refusals.refused(503, "error.report.busy", start + std::chrono::milliseconds(i));
    refusals.refused(429, "error.rate_limited", start + std::chrono::milliseconds(i));
  }
  EXPECT_EQ(capture.lines("request refused").size(), 2u) << capture.text();
  EXPECT_TRUE(capture.lines("requests refused").empty()) << capture.text();
  // The first refusal after the interval reports the interval before.
  refusals.refused(503, "error.report.busy", start + std::chrono::seconds(61));
  const auto summaries = capture.lines("requests refused");
  ASSERT_EQ(summaries.size(), 2u) << capture.text();
  for (const std::string_view key : {"503/error.report.busy", "429/error.rate_limited"}) {
    const auto lines = capture.lines(std::string(key) + " count=4999");
    EXPECT_EQ(lines.size(), 1u) << key << "\n" << capture.text();
  }
  EXPECT_EQ(capture.lines("request refused").size(), 3u) << capture.text();
  EXPECT_TRUE(capture.lines("ERROR").empty()) << capture.text();
}

// Through the tracing layer: coded 503 and 429 answers are refusals, logged
// rarely and never as errors; any other server error is still an error line.
TEST(RequestTracing, RefusalsAreNotLoggedAsFailures) {
  tallvane::testing::LogCapture capture("info");
  const http::Layer tracing = tracing_layer();
  const struct {
    int status;
    const char* key;
  } cases[] = {{503, "error.test.flood_busy"}, {429, "error.test.flood_limited"}};
  for (const auto& c : cases) {
    const http::Next refuse = [&](http::Request&) {
      return http::Response::json_text(
          c.status, std::string(R"({"error":"no","error_key":")") + c.key +
                        R"(","error_params":{}})");
    };
    for (int i = 0; i < 1000; ++i) {
      http::Request request;
      request.method = "GET";
      request.target = "/api/v1/flood";
      EXPECT_EQ(tracing(request, refuse).status, c.status);
    }
    // One line; should the shared log's minute end during the flood, its
    // summary and a new first line at most.
    const std::size_t lines = capture.lines(c.key).size();
    EXPECT_GE(lines, 1u) << capture.text();
    EXPECT_LE(lines, 3u) << capture.text();
  }
  EXPECT_TRUE(capture.lines("response failed").empty()) << capture.text();
  const http::Next fail = [](http::Request&) { return http::Response::empty(500); };
  http::Request request;
  request.target = "/api/v1/broken";
  EXPECT_EQ(tracing(request, fail).status, 500);
  EXPECT_EQ(capture.lines("response failed").size(), 1u) << capture.text();
}

// A body refused before it is read (its admission, its memory, the upload
// places) is counted in the same refusal log, once: the upload admission's
// own request log leaves its refusals to the early answer.
TEST(RequestTracing, RefusalsBeforeTheBodyGoToTheRefusalLogOnce) {
  tallvane::testing::LogCapture capture("info");
  http::ServerOptions options;
  set_api_body_rules(options, [](http::Request&) { return http::Response::empty(204); });
  ASSERT_TRUE(options.early_answer);
  const auto refusal = [](std::string_view key) {
    return http::Response::json_text(
        503, R"({"error":"no","error_key":")" + std::string(key) + R"(","error_params":{}})");
  };
  const http::Layer admission_tracing = tracing_layer(/*counts_refusals=*/false);
  http::Request head;
  head.method = "POST";
  head.target = "/api/v1/documents";
  const http::Next refuse = [&](http::Request&) { return refusal("error.test.early_refused"); };
  const http::Response answer = admission_tracing(head, refuse);
  EXPECT_TRUE(capture.lines("error.test.early_refused").empty()) << capture.text();
  options.early_answer(answer);
  options.early_answer(refusal("error.test.early_busy"));
  options.early_answer(http::Response::empty(413));  // no refusal
  for (const std::string_view key : {"503/error.test.early_refused", "503/error.test.early_busy"}) {
    const auto lines = capture.lines(key);
    ASSERT_EQ(lines.size(), 1u) << key << "\n" << capture.text();
    EXPECT_NE(lines.front().find("request refused"), std::string::npos) << lines.front();
  }
  EXPECT_EQ(capture.lines("request refused").size(), 2u) << capture.text();
}

}  // namespace
}  // namespace tallvane::api::testing
