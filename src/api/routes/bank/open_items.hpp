// The open-items routes: the list of a company's open invoice items and its
// per-relation summary, as JSON.
// Thread-safety: stateless functions.
#pragma once

#include <optional>
#include <string>

#include "banking/open_items.hpp"
#include "core/json_write.hpp"

namespace tallvane::api::routes::bank {

// The query of both open-items routes; every key optional text.
struct OpenItemsQuery {
  std::optional<std::string> company_id;
  banking::OpenItemsFilter filter;
};

// The answer of GET /open-items as its JSON text: {"kind", "count", "items"},
// written item by item (no tree of the whole list is built).
std::string open_items_text(banking::OpenItemList list);

// The per-relation summary of an open-items answer's `items`: {"items": [...]}
// with relation_id, relation_name, count and total_open (the exact sum rounded
// half-even to two decimals), largest total first. Items without a relation
// are left out. nullopt when a total leaves the exact range.
std::optional<core::json::Json> summarize_open_items(const core::json::Json& items);
// The same summary of the list itself.
std::optional<core::json::Json> summarize_open_items(const banking::OpenItemList& list);

}  // namespace tallvane::api::routes::bank
