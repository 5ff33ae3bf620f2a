// integrations records — the query strings and JSON bodies of
// /api/v1/integrations (objects, or arrays in member order).
// Thread-safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "core/query_reader.hpp"
#include "integrations/integration_ops.hpp"

namespace tallvane::api::routes::integrations {

// The routes that name one integration: its `id` (required) and the company.
struct IntegrationIdQuery {
  std::optional<std::string> company_id;
  std::string id;
};
core::query::Result<IntegrationIdQuery> read_IntegrationIdQuery(std::string_view raw_query);

// A new integration; the body's `company_id` wins over the query's.
struct CreatePayload {
  std::optional<std::string> company_id;
  tallvane::integrations::IntegrationCreate integration;
};
core::json::Result<CreatePayload> read_CreatePayload(core::json::Value v);

// Every field optional; null keeps the stored value.
core::json::Result<tallvane::integrations::IntegrationChanges> read_IntegrationUpdate(
    core::json::Value v);

}  // namespace tallvane::api::routes::integrations
