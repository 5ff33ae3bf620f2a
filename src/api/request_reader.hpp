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

#include <cstdint>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json_body.hpp"
#include "core/query_reader.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tallvane::api {

// The plain-text answers of the readers' refusals (logged at trace level).
http::Response rejection_response(const core::json::Rejection& rejection);
http::Response rejection_response(const core::query::Rejection& rejection);

namespace detail {
// The steps of the readers below that do not depend on the record, compiled
// once here rather than in every handler file: the JSON content-type check
// (the 415 answer), a record reader's refusal as its 400/422 answer, the
// trailing-characters check, and a query reader's refusal as its 400 answer.
std::optional<http::Response> refuse_content_type(const http::Request& request);
http::Response refuse_body(const core::json::Error& error);
std::optional<http::Response> refuse_trailing(const core::json::Document& doc);
http::Response refuse_query(const core::query::Error& error);
}  // namespace detail

// A mandatory JSON body; `reader` is Result<T>(core::json::Value).
template <class Reader>
auto read_json_body(const http::Request& request, Reader&& reader,
                    core::json::ParseOptions options = {})
    -> std::expected<typename std::invoke_result_t<Reader&, core::json::Value>::value_type,
                     http::Response> {
  if (auto refusal = detail::refuse_content_type(request))
    return std::unexpected(std::move(*refusal));
  core::json::Document doc = core::json::Document::parse(request.body, options);
  auto r = reader(doc.root());
  if (!r) return std::unexpected(detail::refuse_body(r.error()));
  if (auto refusal = detail::refuse_trailing(doc)) return std::unexpected(std::move(*refusal));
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
  auto r = reader(std::string_view(request.query));
  if (!r) return std::unexpected(detail::refuse_query(r.error()));
  return std::move(*r);
}

// Every `remove_booking=<id>` of the query string, in order: the bookings a
// caller lets go whole, each named by the refusal that asked for it. One that
// is no booking id is refused as a query that is not the record.
std::expected<std::vector<std::int64_t>, http::Response> read_remove_bookings(
    const http::Request& request);

}  // namespace tallvane::api
