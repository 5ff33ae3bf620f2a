// The approval engine: puts the booking matcher and the master-data approval
// step into their seams (journal/approval_seam.hpp, approvals/seam.hpp).
// The server installs it once at start-up; tests install it themselves and
// clear the seams afterwards.
// Thread-safety: the seams swap their functions under a lock.
#pragma once

namespace tallvane::approvals {

void install_approval_engine();

// The two halves, each in its own file.
void install_booking_matcher();
void install_entity_step();

}  // namespace tallvane::approvals
