// The review state of stored bookings: read with the reviewer's name, and
// set ("open", "question", "approved") with its note and stamp.
// Thread-safety: as the Connection passed in (one thread at a time).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/db.hpp"

namespace tallvane::journal {

struct BookingReview {
  std::string status;  // "open" when none is stored
  std::optional<std::string> note;
  std::optional<std::string> reviewed_at;
  std::optional<std::string> reviewed_by;
  // The reviewer's display name, else user name, else the stored user id.
  std::optional<std::string> reviewer_name;
};

// The review of booking `id`; none when the company has no such booking.
storage::Result<std::optional<BookingReview>> load_booking_review(storage::Connection& conn,
                                                                  std::string_view company_id,
                                                                  std::int64_t id);

// Sets the review of booking `id`: status, note, and who reviewed when (both
// none to clear them). Returns the number of bookings changed: 0 when the
// company has no such booking.
storage::Result<std::int64_t> set_booking_review(storage::Connection& conn,
                                                 std::string_view company_id, std::int64_t id,
                                                 std::string_view status,
                                                 const std::optional<std::string>& note,
                                                 const std::optional<std::string>& reviewed_at,
                                                 const std::optional<std::string>& reviewed_by);

}  // namespace tallvane::journal
