// identity invitations — a client invited into one company's portal. The
// invitation is stored under the SHA-256 digest of its token, lives seven
// days and is used once: accepting it makes the client's account, linked to
// the company and in the invited groups, in one transaction. Refusals are
// Validation errors "error.invite.<reason>".
// Thread-safety: stateless; Connections are the caller's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/timestamp.hpp"
#include "storage/db.hpp"

namespace tallvane::identity {

struct NewInvite {
  std::string company_id;
  std::string email;        // trimmed, lower case
  std::string client_name;  // trimmed
  // The groups the client will join (order and repeats kept); none given:
  // the company's built-in `Klant` group.
  std::optional<std::vector<std::string>> group_ids;
  std::string invited_by;
};

// What the invitation stored, for the mail and the answer.
struct StoredInvite {
  std::string token;  // never stored in clear
  std::string expires_at;
  std::string link;
  std::string company_name;  // the name the client knows the company by, on one line
};

// Checks the company and the groups (only groups of the company, none that
// makes an administrator), makes the acceptance link under `public_base_url`
// of company `default` (which must pass the outbound-address rule) and
// stores the invitation.
storage::Result<StoredInvite> store_invite(storage::Connection& conn, const NewInvite& invite,
                                           const core::Timestamp& now);

// What the invitation page shows of an open invitation.
struct InviteInfo {
  std::string email;
  std::string display_name;
  std::string company_name;
  std::string expires_at;
};
storage::Result<InviteInfo> read_open_invite(storage::Connection& conn, std::string_view token,
                                             const core::Timestamp& now);

// Refuses what accepting would refuse before the password is hashed: an
// unknown, used or expired token, or an address that is a username already.
storage::Result<void> check_invite_acceptable(storage::Connection& conn, std::string_view token,
                                              const core::Timestamp& now);

struct AcceptedInvite {
  std::string company_id;
  std::string email;  // the new account's username
};

// Claims the invitation and makes the account `user_id` with `password_hash`
// from the row as claimed, in one transaction; judged open again at the
// moment of claiming (`clock` read once the write lock is held), so a second,
// concurrent acceptance fails.
storage::Result<AcceptedInvite> accept_invite(storage::Connection& conn, std::string_view token,
                                              std::string_view user_id,
                                              std::string_view password_hash,
                                              const core::Clock& clock);

}  // namespace tallvane::identity
