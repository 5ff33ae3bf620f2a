/*
 * Puts run_entity_approval_step into the seam's slot, discarding the step it replaces.
 */
#include "api/approvals/engine.hpp"
#include "api/approvals/entity_approval.hpp"
#include "api/approvals/seam.hpp"

namespace tallvane::api::approvals {

void install_entity_step() { set_entity_approval_step(run_entity_approval_step); }

}  // namespace tallvane::api::approvals
