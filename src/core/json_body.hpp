// core::json request bodies — the API frame's body reader without the HTTP:
// the JSON content-type test and the plain-text refusals (415, 413, 400, 422).
// The frame answers a Rejection as plain text; handlers never see a refused body.
// Thread-safety: stateless functions.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/json_reader.hpp"

namespace tallvane::core::json {

// A plain-text answer that refuses a request body.
struct Rejection {
  int status = 400;
  std::string text;
};

inline constexpr std::string_view kExpectedJsonContentType =
    "Expected request with `Content-Type: application/json`";
// The cause given with 413 when the body exceeds the limit.
inline constexpr std::string_view kLengthLimitExceeded = "length limit exceeded";

// True for a media type "application/json" or "application/<anything>+json",
// in any letter case, with or without parameters ("; charset=utf-8"). Header
// values with bytes outside visible ASCII, and malformed media types, are not JSON.
bool is_json_content_type(std::optional<std::string_view> content_type);

// 415 "Expected request with `Content-Type: application/json`".
Rejection unsupported_media_type();
// 413 (too_large) or 400: "Failed to buffer the request body: {cause}".
Rejection buffer_failure(std::string_view cause, bool too_large);
// 400 "Failed to parse the request body as JSON: {message}" for syntax faults,
// 422 "Failed to deserialize the JSON body into the target type: {message}" otherwise.
Rejection body_rejection(const Error& error);

// The request reader: checks the content type, then reads `body` with
// `reader` (Result<T>(Value)). `options.allow_trailing` leaves text after the
// value unread, where a record's rules say so.
template <class Reader>
auto read_body(std::optional<std::string_view> content_type, std::string_view body, Reader&& reader,
               ParseOptions options = {})
    -> std::expected<typename std::invoke_result_t<Reader&, Value>::value_type, Rejection> {
  if (!is_json_content_type(content_type)) return std::unexpected(unsupported_media_type());
  auto r = read_text(body, reader, options);
  if (!r) return std::unexpected(body_rejection(r.error()));
  return std::move(*r);
}

// For a handler that takes its body as optional: any refusal gives nullopt.
template <class Reader>
auto read_optional_body(std::optional<std::string_view> content_type, std::string_view body,
                        Reader&& reader, ParseOptions options = {})
    -> std::optional<typename std::invoke_result_t<Reader&, Value>::value_type> {
  auto r = read_body(content_type, body, std::forward<Reader>(reader), options);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace tallvane::core::json
