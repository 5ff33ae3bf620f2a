// The recap: what happened in a company since a user last dismissed it. One
// marker per user and company (`user_recap_state`), owned by that user, never
// shared and never taken from another company. The first read creates the
// marker and shows nothing; only a dismissal moves it. Times are SQLite
// `datetime('now')` texts (UTC, to the second) on both sides of every
// comparison, so a change in the marker's own second is not news.
// Thread-safety: stateless functions on the caller's connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::companies {

// Changes listed at most; the count of other changes covers all of them.
inline constexpr std::int64_t kRecapChangesListed = 100;

// One kind of news and how many: "bank_imported", "bank_booked",
// "mailbox_received", "bookings_created", "other_changes".
struct RecapItem {
  std::string_view type;
  std::int64_t count = 0;
};

struct Recap {
  bool first_visit = false;
  std::string since;             // the marker; empty on a first visit
  std::vector<RecapItem> items;  // in that order, only those above zero
};

// The recap since the user's marker. On a first visit the marker is set to
// now (when that write fails, e.g. for a company that does not exist, the
// next read is a first visit again). A count that fails is logged and left
// out, so one broken table leaves only its own item out.
storage::Result<Recap> read_recap(storage::Connection& conn, std::string_view user_id,
                                  std::string_view company_id);

// An audit entry counted as "other_changes".
struct RecapChange {
  std::string action;
  std::string entity_type;
  std::string entity_id;
  std::string timestamp;
};

// The other changes since the marker, newest first, at most
// kRecapChangesListed; none before the first visit.
storage::Result<std::vector<RecapChange>> list_recap_changes(storage::Connection& conn,
                                                             std::string_view user_id,
                                                             std::string_view company_id);

// Moves the user's marker to now.
storage::Result<void> mark_recap_seen(storage::Connection& conn, std::string_view user_id,
                                      std::string_view company_id);

}  // namespace tallvane::companies
