// integration drafts records — the query strings and JSON bodies of
// /api/v1/integrations/drafts and the JSON form of a draft.
// Thread-safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "core/query_reader.hpp"
#include "integrations/drafts.hpp"
#include "integrations/suggested_booking.hpp"

namespace tallvane::api::routes::integration_drafts {

struct DraftListQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> status;
  std::optional<std::string> integration_id;
  std::optional<std::int64_t> limit;
};
core::query::Result<DraftListQuery> read_DraftListQuery(std::string_view raw_query);

struct DraftCompanyQuery {
  std::optional<std::string> company_id;
};
core::query::Result<DraftCompanyQuery> read_DraftCompanyQuery(std::string_view raw_query);

struct DraftIdQuery {
  std::string id;
  std::optional<std::string> company_id;
};
core::query::Result<DraftIdQuery> read_DraftIdQuery(std::string_view raw_query);

struct ConfirmBody {
  std::optional<std::string> journal_id;
};
core::json::Result<ConfirmBody> read_ConfirmBody(core::json::Value v);

struct UpdateBody {
  std::optional<integrations::SuggestedBooking> suggestion;
  std::optional<std::string> matched_invoice_id;
  std::optional<std::string> matched_relation_id;
};
core::json::Result<UpdateBody> read_UpdateBody(core::json::Value v);

// The thirteen keys of a draft in their order; the stored proposal as the
// JSON value it holds (null when absent or not one JSON document).
core::json::Json draft_to_json(const integrations::IntegrationDraft& draft);
// draft_to_json with "payload" (null when unreadable) and "match_reasons"
// (an empty array when absent or unreadable) at the end.
core::json::Json draft_detail_to_json(const integrations::IntegrationDraft& draft);
core::json::Json draft_counts_to_json(const integrations::DraftCounts& counts);

}  // namespace tallvane::api::routes::integration_drafts
