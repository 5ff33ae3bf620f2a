// An HTTP response: status, headers and a body that is either held in memory
// or produced in chunks (files, large exports). Not thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http_client/headers.hpp"
#include "http_client/status.hpp"

namespace tallvane::http {

// Produces the next chunk of a streamed body; std::nullopt ends the body.
// Called on a handler thread, never on an I/O thread, unless the response
// says it only reads a finished file (stream_reads_file).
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
  // The producer only reads a finished file (nothing to compute, nothing
  // held but the file): the I/O thread pulls it itself instead of a handler
  // thread, and a reader that takes too little of it in
  // ServerOptions::download_stall is cut off.
  bool stream_reads_file = false;
  // Kept by the session until the answer's last byte has gone out, or its
  // connection or stream has ended: what the answer's bytes are counted
  // against (a read's share of the byte budget) lasts as long as they do.
  std::shared_ptr<void> hold;

  static Response text(int status, std::string body,
                       std::string_view content_type = "text/plain; charset=utf-8");
  static Response json_text(int status, std::string json);  // body already serialised
  static Response empty(int status);
};

}  // namespace tallvane::http
