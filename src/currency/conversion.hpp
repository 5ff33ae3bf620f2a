// Converting an amount between two currencies at the stored rate valid on a
// day: the direct pair, else the inverse pair; no route through a third
// currency. Any signed-in caller may convert; nothing is written.
// Thread-safety: stateless functions over the pool.
#pragma once

#include <string>
#include <string_view>

#include "api/app_state.hpp"
#include "core/json_write.hpp"
#include "core/query_reader.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "storage/db.hpp"

namespace tallvane::api::routes::currency {

struct ConvertQuery {
  std::string amount;
  std::string from;
  std::string to = "EUR";
  std::string date = "9999-12-31";
};

core::query::Result<ConvertQuery> read_convert_query(std::string_view raw);

// The answer {amount, rate, converted}: a direct rate as stored with the
// exact product; an inverse rate, and its product, rounded half-even to 6
// decimals. Not found when neither pair has a usable rate on or before the
// day; a product beyond the decimal range is a coded validation error.
storage::Result<core::json::Json> convert_amount(storage::Connection& conn, const ConvertQuery& q);

http::Response convert_currency(const AppState& state, http::Request& request);

}  // namespace tallvane::api::routes::currency
