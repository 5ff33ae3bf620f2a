/*
 * Turns the JSON and query readers' refusals into plain-text answers, and collects the booking ids
 * repeated in a query string. The header's templates call the `detail` steps in turn and stop at
 * the first that yields an answer; nullopt from a step means carry on.
 */
#include "api/request_reader.hpp"

#include <charconv>
#include <system_error>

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

// Asked only after the record reader succeeded, so a body with both a wrong record and trailing
// characters is answered for the record.
std::optional<http::Response> refuse_trailing(const core::json::Document& doc) {
  auto trailing = doc.trailing_error();
  if (!trailing) return std::nullopt;
  return rejection_response(core::json::body_rejection(*trailing));
}

http::Response refuse_query(const core::query::Error& error) {
  return rejection_response(core::query::rejection(error));
}

}  // namespace detail

std::expected<std::vector<std::int64_t>, http::Response> read_remove_bookings(
    const http::Request& request) {
  std::vector<std::int64_t> out;
  for (const auto& [name, value] : core::query::parse_pairs(request.query)) {
    if (name != "remove_booking") continue;
    std::int64_t number = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    // from_chars stops at the first character that is no digit and still reports success, so "12x"
    // gives 12 and only the `end` test refuses it; a number beyond 64 bits fails through `ec`.
    if (ec != std::errc() || end != value.data() + value.size() || value.empty()) {
      return std::unexpected(detail::refuse_query(
          core::query::Error{"invalid value for `remove_booking`: expected a booking id"}));
    }
    out.push_back(number);
  }
  // Repeated ids stay in the list, and a query naming none gives an empty list, not a refusal.
  return out;
}

}  // namespace tallvane::api
