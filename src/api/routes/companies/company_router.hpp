// companies module — the administrations themselves under /api/v1/companies:
// the list of the companies a caller may see, creation with the periods of the
// current fiscal year, details and master-data update, purge, and the two
// database downloads. Installation-wide actions need their key in company
// `default`; company `system` is never shown, created, changed or purged, and
// company `default` is never purged.
// Thread-safety: handlers share the state read-only; any thread may run them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/app_state.hpp"
#include "http/router.hpp"
#include "storage/db.hpp"

namespace tallvane::api::routes::companies {

// The approval step a company creation or update passes through. Until the
// approvals engine plugs in its own, every change goes on at once.
struct ApprovalOutcome {
  // Set when a rule holds the change: the id of the pending change.
  std::optional<std::string> pending_change_id;
};
class CompanyApprovalStep {
 public:
  virtual ~CompanyApprovalStep() = default;
  // `operation` is "create" or "update"; `payload` the change as compact JSON.
  // A failure is a storage error; the caller then changes nothing.
  virtual storage::Result<ApprovalOutcome> request(storage::Pool& db, std::string_view operation,
                                                   std::optional<std::string_view> entity_id,
                                                   std::string_view payload) const = 0;
};
// Replaces the process-wide approval step (start-up only, before serving);
// nullptr restores the default that lets every change go on.
void set_company_approval_step(std::shared_ptr<const CompanyApprovalStep> step);

http::Router build_company_router(const SharedState& state);

}  // namespace tallvane::api::routes::companies
