// analysis records — what travels over /api/v1/analysis: the query records
// of the GET routes, the bodies of the dimension, value and tag routes
// (objects, or arrays in member order), and the answer objects built from
// the analysis component's records. In the update bodies a clearable member
// tells absent (keep), null (clear) and a text (replace) apart; every other
// optional member reads null as absent.
// Thread-safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/dimensions.hpp"
#include "analysis/line_tags.hpp"
#include "analysis/values.hpp"
#include "api/records/id_payload.hpp"
#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "core/query_reader.hpp"

namespace tallvane::api::routes::analysis {

namespace an = tallvane::analysis;

// --- query records

struct ValueListQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> dimension_id;  // absent or empty: every dimension
  bool include_archived = false;
};
core::query::Result<ValueListQuery> read_ValueListQuery(std::string_view raw_query);

struct LineTagQuery {
  std::optional<std::string> company_id;
  std::int64_t transaction_id = 0;
  std::int64_t line_nr = 0;
};
core::query::Result<LineTagQuery> read_LineTagQuery(std::string_view raw_query);

struct TransactionTagsQuery {
  std::optional<std::string> company_id;
  std::int64_t transaction_id = 0;
};
core::query::Result<TransactionTagsQuery> read_TransactionTagsQuery(std::string_view raw_query);

struct ValueUsageQuery {
  std::optional<std::string> company_id;
  std::string value_id;
};
core::query::Result<ValueUsageQuery> read_ValueUsageQuery(std::string_view raw_query);

// --- bodies

struct DimensionPayload {
  std::optional<std::string> company_id;
  an::NewDimension dimension;  // sort_order 0 and active true when absent; null refused
};

struct UpdateDimensionPayload {
  std::string id;
  std::optional<std::string> company_id;
  an::DimensionChanges changes;
};

struct ValuePayload {
  std::optional<std::string> company_id;
  an::NewValue value;
};

struct UpdateValuePayload {
  std::string id;
  std::optional<std::string> company_id;
  an::ValueChanges changes;
};

struct TagPayload {
  std::optional<std::string> company_id;
  an::TagItem tag;
};

using TagBatchItem = an::TagItem;

struct TagBatchPayload {
  std::optional<std::string> company_id;
  std::vector<TagBatchItem> tags;  // may be empty
};

struct UntagPayload {
  std::optional<std::string> company_id;
  std::int64_t transaction_id = 0;
  std::int64_t line_nr = 0;
  std::string dimension_id;
};

core::json::Result<DimensionPayload> read_DimensionPayload(core::json::Value v);
core::json::Result<UpdateDimensionPayload> read_UpdateDimensionPayload(core::json::Value v);
core::json::Result<ValuePayload> read_ValuePayload(core::json::Value v);
core::json::Result<UpdateValuePayload> read_UpdateValuePayload(core::json::Value v);
core::json::Result<TagPayload> read_TagPayload(core::json::Value v);
core::json::Result<TagBatchItem> read_TagBatchItem(core::json::Value v);
core::json::Result<TagBatchPayload> read_TagBatchPayload(core::json::Value v);
core::json::Result<UntagPayload> read_UntagPayload(core::json::Value v);

// --- answers (no company_id among the members)

core::json::Json dimension_row_to_json(const an::AnalysisDimension& dimension);
core::json::Json value_row_to_json(const an::AnalysisValue& value);
core::json::Json line_tag_row_to_json(const an::LineTag& tag);
core::json::Json transaction_line_tag_row_to_json(const an::TransactionLineTag& tag);

}  // namespace tallvane::api::routes::analysis
