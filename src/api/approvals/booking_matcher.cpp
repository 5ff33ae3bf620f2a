/*
 * The installer has an empty body, so calling it changes no state.
 */
#include "api/approvals/engine.hpp"

namespace tallvane::api::approvals {

void install_booking_matcher() {}

}  // namespace tallvane::api::approvals
