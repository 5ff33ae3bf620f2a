/*
 * Compares status wordings and ready-made responses with literal values, without a server or a
 * request.
 */
#include "http/response.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tallvane::http {
namespace {

TEST(Response, StatusTextsAsMessagesQuoteThem) {
  const std::vector<std::pair<int, std::string>> cases = {
      {200, "200 OK"},
      {401, "401 Unauthorized"},
      {402, "402 Payment Required"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {511, "511 Network Authentication Required"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(status_text(status), text);
  EXPECT_EQ(reason_phrase(203), "Non-Authoritative Information");
  // The two functions word an unlisted status differently: 299 gives "299 <unknown status code>"
  // as status text but plain "Unknown" as reason phrase, so one can't stand in for the other.
  EXPECT_EQ(reason_phrase(299), "Unknown");
}

TEST(Response, Constructors) {
  const Response t = Response::text(201, "klaar");
  EXPECT_EQ(t.status, 201);
  EXPECT_EQ(t.headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(t.body, "klaar");
  const Response j = Response::json_text(200, "{}");
  EXPECT_EQ(j.headers.get("content-type").value_or(""), "application/json");
  const Response e = Response::empty(204);
  EXPECT_EQ(e.status, 204);
  // Unlike the text and JSON responses above, an empty one names no content type; a default header
  // added there would fail here.
  EXPECT_TRUE(e.headers.empty());
  EXPECT_TRUE(e.body.empty());
}

}  // namespace
}  // namespace tallvane::http
