// The audit log endpoints under /api/v1/audit: GET "/" lists a company's log
// page by page with optional entity filters; GET "/export" downloads the whole
// log as CSV (rate-limited per caller). Both need `admin.audit` in the company.
// Thread-safety: handlers read the shared state only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/app_state.hpp"
#include "core/query_reader.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::audit {

struct AuditQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> entity_type;
  std::optional<std::string> entity_id;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> per_page;
};
core::query::Result<AuditQuery> read_audit_query(std::string_view raw_query);

struct AuditExportQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> format;  // accepted; the answer is always CSV
};
core::query::Result<AuditExportQuery> read_audit_export_query(std::string_view raw_query);

http::Response list_audit_log(const AppState& state, http::Request& request);
http::Response export_audit_log_csv(const AppState& state, http::Request& request);

http::Router build_audit_router(const SharedState& state);

}  // namespace tallvane::api::routes::audit
