/*
 * Runs both approval installers, the booking matcher's before the entity step's.
 */
#include "api/approvals/engine.hpp"

namespace tallvane::api::approvals {

void install_approval_engine() {
  install_booking_matcher();
  install_entity_step();
}

}  // namespace tallvane::api::approvals
