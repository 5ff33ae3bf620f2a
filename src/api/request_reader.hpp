// api request reader — reads a handler's JSON body or query string into its
// request record before the handler's own code runs, and answers a refusal as
// plain text: 415 (not a JSON content type), 400 (malformed JSON: "Failed to
// parse the request body as JSON: ..."), 422 (JSON that is not the record:
// "Failed to deserialize the JSON body into the target type: ..."), 400 (a
// query string that is not the record: "Failed to deserialize query string:
// ..."). Bodies over the size limit never get here: the server answers them
// 413 "Failed to buffer the request body: length limit exceeded".
// Refusals count as no attempt for any rate limiter.
// Thread-safety: stateless functions.
//
//   auto body = read_json_body(request, read_LoginRequest);
//   if (!body) return std::move(body.error());
#pragma once

#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/json_body.hpp"
#include "core/query_reader.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tallvane::api {

// The plain-text answers of the readers' refusals (logged at trace level).
http::Response rejection_response(const core::json::Rejection& rejection);
http::Response rejection_response(const core::query::Rejection& rejection);

// A mandatory JSON body; `reader` is Result<T>(core::json::Value).
template <class Reader>
auto read_json_body(const http::Request& request, Reader&& reader,
                    core::json::ParseOptions options = {})
    -> std::expected<typename std::invoke_result_t<Reader&, core::json::Value>::value_type,
                     http::Response> {
  auto r = core::json::read_body(request.header("content-type"), request.body,
                                 std::forward<Reader>(reader), options);
  if (!r) return std::unexpected(rejection_response(r.error()));
  return std::move(*r);
}

// An optional JSON body: any refusal gives nullopt instead of an answer.
template <class Reader>
auto read_optional_json_body(const http::Request& request, Reader&& reader,
                             core::json::ParseOptions options = {})
    -> std::optional<typename std::invoke_result_t<Reader&, core::json::Value>::value_type> {
  return core::json::read_optional_body(request.header("content-type"), request.body,
                                        std::forward<Reader>(reader), options);
}

// A query record; `reader` is core::query::Result<T>(std::string_view raw_query).
template <class Reader>
auto read_query_record(const http::Request& request, Reader&& reader)
    -> std::expected<typename std::invoke_result_t<Reader&, std::string_view>::value_type,
                     http::Response> {
  auto r = core::query::read_query(request.query, std::forward<Reader>(reader));
  if (!r) return std::unexpected(rejection_response(r.error()));
  return std::move(*r);
}

}  // namespace tallvane::api
