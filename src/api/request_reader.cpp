#include "api/request_reader.hpp"

#include "core/logging.hpp"

namespace tallvane::api {

http::Response rejection_response(const core::json::Rejection& rejection) {
  TV_TRACE("tallvane::api", "rejecting request: {}", rejection.status);
  return http::Response::text(rejection.status, rejection.text);
}

http::Response rejection_response(const core::query::Rejection& rejection) {
  TV_TRACE("tallvane::api", "rejecting request: {}", rejection.status);
  return http::Response::text(rejection.status, rejection.text);
}

namespace detail {

std::optional<http::Response> refuse_content_type(const http::Request& request) {
  if (core::json::is_json_content_type(request.header("content-type"))) return std::nullopt;
  return rejection_response(core::json::unsupported_media_type());
}

http::Response refuse_body(const core::json::Error& error) {
  return rejection_response(core::json::body_rejection(error));
}

std::optional<http::Response> refuse_trailing(const core::json::Document& doc) {
  auto trailing = doc.trailing_error();
  if (!trailing) return std::nullopt;
  return rejection_response(core::json::body_rejection(*trailing));
}

http::Response refuse_query(const core::query::Error& error) {
  return rejection_response(core::query::rejection(error));
}

}  // namespace detail

}  // namespace tallvane::api
