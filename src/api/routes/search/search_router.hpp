// The quick search under /api/v1/search: one text looked up in the relations,
// ledger accounts, bookings and booking lines of one company, at most ten hits
// of each kind, each with a label and a link into the front-end. Needs company
// access and `report.view`. The text matches literally (its "%" and "_" are
// no wildcards), ignoring the case of ASCII letters only.
// Thread-safety: stateless handler over the shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/app_state.hpp"
#include "core/query_reader.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::search {

struct SearchQuery {
  std::string q;  // required; may be empty (then everything matches)
  std::optional<std::string> company_id;
};

core::query::Result<SearchQuery> read_search_query(std::string_view raw);

// Hits of one kind, so that an answer holds at most four times this many.
inline constexpr int kSearchHitsPerKind = 10;

http::Response global_search(const AppState& state, http::Request& request);

http::Router build_search_router(const SharedState& state);

}  // namespace tallvane::api::routes::search
