/*
 * Fills both approval seams in one call, booking matcher first.
 */
#include "approvals/engine.hpp"

namespace tallvane::approvals {

void install_approval_engine() {
  install_booking_matcher();
  install_entity_step();
}

}  // namespace tallvane::approvals
