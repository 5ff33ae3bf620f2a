/*
 * Hands over both forms of the master-data step together: pooled first, then in-transaction.
 */
#include "approvals/engine.hpp"
#include "approvals/entity_approval.hpp"
#include "approvals/seam.hpp"

namespace tallvane::approvals {

void install_entity_step() {
  set_entity_approval_step(run_entity_approval_step, run_entity_approval_step_in);
}

}  // namespace tallvane::approvals
