// Open invoice items: the invoice references on receivable (13..) and payable
// (16..) accounts whose posted lines do not net to zero. The list and its
// per-relation summary answer GET /api/v1/bank/open-items[/summary]; the
// statement upload takes the same items as the matcher's candidates.
// Only posted bookings count: a booking held for approval is not in the books
// yet, so a payment cannot settle it.
// Thread-safety: stateless functions; the connection is the caller's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_write.hpp"
#include "core/query_reader.hpp"
#include "import_export/bank/matcher.hpp"
#include "storage/db.hpp"

namespace tallvane::api::routes::bank {

// The query of both open-items routes; every key optional text.
struct OpenItemsQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> relation_id;
  std::optional<std::string> kind;
  std::optional<std::string> amount;
  std::optional<std::string> min_open;
};

core::query::Result<OpenItemsQuery> read_open_items_query(std::string_view raw);

// The open items of `company_id` as matcher candidates: one per (relation,
// invoice reference, account) on 13../16.. accounts of lines with a relation,
// outside period 0 and opening journals, of posted bookings, whose debit and
// credit differ by at least 0.01; `amount` is that difference's magnitude.
// No defined order.
storage::Result<std::vector<import_export::bank::OpenItemCandidate>>
load_posted_open_item_candidates(storage::Connection& conn, std::string_view company_id);

// The answer of GET /open-items for `company` (already resolved): {"kind",
// "count", "items"}.
storage::Result<core::json::Json> open_items_answer(storage::Connection& conn,
                                                    std::string_view company,
                                                    const OpenItemsQuery& query);

// The per-relation summary of an open-items answer's `items`: {"items": [...]}
// with relation_id, relation_name, count and total_open (the exact sum rounded
// half-even to two decimals), largest total first. Items without a relation
// are left out. nullopt when a total leaves the exact range.
std::optional<core::json::Json> summarize_open_items(const core::json::Json& items);

}  // namespace tallvane::api::routes::bank
