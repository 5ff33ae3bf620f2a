// An HTTP response: status, headers and a body that is either held in memory
// or produced in chunks (files, large exports). Not thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http_client/headers.hpp"

namespace tallvane::http {

// Produces the next chunk of a streamed body; std::nullopt ends the body.
// Called on a handler thread, never on an I/O thread.
using BodyProducer = std::function<std::optional<std::string>()>;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is streamed from it and `body` is ignored.
  BodyProducer stream;
  // Length of the streamed body when known in advance (content-length);
  // unknown lengths go out chunked on HTTP/1.1.
  std::optional<std::uint64_t> stream_length;

  static Response text(int status, std::string body,
                       std::string_view content_type = "text/plain; charset=utf-8");
  static Response json_text(int status, std::string json);  // body already serialised
  static Response empty(int status);
};

// The standard reason phrase of a status code ("Not Found"); "Unknown" for a
// code that has none.
std::string_view reason_phrase(int status);
// The status as messages quote it: "404 Not Found", or "299 <unknown status
// code>" for a code without a standard phrase.
std::string status_text(int status);

}  // namespace tallvane::http
