// The fiscal year named in a year-end path ("/:year/..."): a signed 32-bit
// whole number, else the router's plain-text 400 refusal.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core/query_reader.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tallvane::api::routes::yearend {

inline std::expected<std::int32_t, http::Response> path_year(const http::Request& request) {
  const std::string raw(request.param("year").value_or(""));
  auto year = core::query::parse_integer<std::int32_t>(raw);
  if (!year) {
    return std::unexpected(
        http::Response::text(400, "Invalid URL: Cannot parse `" + raw + "` to a `i32`"));
  }
  return *year;
}

}  // namespace tallvane::api::routes::yearend
