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

}  // namespace tallvane::api
