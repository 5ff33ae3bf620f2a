/*
 * Keeps one process-wide approval step in a function-local static; both the reader and the setter
 * reach it under the same mutex.
 */
#include "api/approvals/seam.hpp"

#include <mutex>
#include <utility>

namespace tallvane::api::approvals {

namespace {

std::mutex& step_mutex() {
  static std::mutex m;
  return m;
}

EntityApprovalStep& installed_step() {
  static EntityApprovalStep step;
  return step;
}

}  // namespace

EntityApprovalOutcome request_entity_change_approval(storage::Pool& pool,
                                                     const EntityChangeRequest& request) {
  EntityApprovalStep step;
  {
    std::lock_guard lock(step_mutex());
    // Copied under the lock and called after its release, so a slow step blocks nobody and a swap
    // cannot destroy a running one.
    step = installed_step();
  }
  if (!step) return EntityApprovalOutcome::go_ahead();
  return step(pool, request);
}

EntityApprovalStep set_entity_approval_step(EntityApprovalStep step) {
  std::lock_guard lock(step_mutex());
  return std::exchange(installed_step(), std::move(step));
}

}  // namespace tallvane::api::approvals
