// Puts the mails into the seams that other modules send through: the monthly
// profit-and-loss mail and the budget overrun alert after a period close, and
// the approver mail after a booking is held for approval.
// Start-up calls this once before serving; tests call it for themselves.
#pragma once

namespace tallvane::companies {

void install_email_seams();

}  // namespace tallvane::companies
