// The relations module under /api/v1/relations: customers and suppliers with
// their addresses and bank accounts, listed (search, sort, pages) and read;
// created, changed and deleted through the approval step with
// `relations.manage`; and the company-register look-up (GET /lookup-kvk).
// Reading routes rely on the frame's company check of the query.
// Thread-safety: stateless handlers over the shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/app_state.hpp"
#include "core/query_reader.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "storage/db.hpp"
#include "storage/records/relation.hpp"

namespace tallvane::api::routes::relations {

struct RelationListQuery {
  std::optional<std::string> search;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> per_page;
  std::optional<std::string> company_id;
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_dir;
};

core::query::Result<RelationListQuery> read_relation_list_query(std::string_view raw);

// Compact JSON text of a relation: the approval payload.
std::string relation_json_text(const storage::Relation& relation);

http::Response relation_list(const AppState& state, http::Request& request);
http::Response relation_get(const AppState& state, http::Request& request);
http::Response relation_create(const AppState& state, http::Request& request);
http::Response relation_update(const AppState& state, http::Request& request);
http::Response relation_delete(const AppState& state, http::Request& request);

// The company-register look-up: `nr`, the eight-digit number asked for.
struct KvkLookupQuery {
  std::optional<std::string> nr;
};
core::query::Result<KvkLookupQuery> read_kvk_lookup_query(std::string_view raw);
http::Response lookup_kvk_handler(const AppState& state, http::Request& request);

http::Router build_relations_router(const SharedState& state);

}  // namespace tallvane::api::routes::relations
