/*
 * Reads and writes the four review columns of a booking's row, matching on company and id
 * together. Reading turns a missing status into "open" and picks a name to show for the reviewer;
 * writing replaces all four columns in one statement, so they never change separately.
 */
#include "journal/booking_review.hpp"

#include <utility>

namespace tallvane::journal {

namespace {

// None becomes SQL NULL, while an empty string stays an empty string.
storage::Value review_text_value(const std::optional<std::string>& text) {
  if (!text) return storage::Null{};
  return *text;
}

}  // namespace

storage::Result<std::optional<BookingReview>> load_booking_review(storage::Connection& conn,
                                                                  std::string_view company_id,
                                                                  std::int64_t id) {
  // The LEFT JOIN keeps the booking's row when nobody has reviewed it or the reviewer has no users
  // row; an inner join would make such a booking look unknown.
  auto row = conn.query_one(
      "SELECT t.review_status, t.review_note, t.reviewed_at, t.reviewed_by, "
      "u.display_name AS reviewer_display_name, u.username AS reviewer_username "
      "FROM transactions t LEFT JOIN users u ON u.id = t.reviewed_by "
      "WHERE t.company_id = ?1 AND t.id = ?2",
      {std::string(company_id), id});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<BookingReview>();
  const storage::Row& r = **row;
  BookingReview review;
  const auto status = r.text(0);
  // NULL and an empty text both read as "open"; other texts pass through as stored.
  review.status = status && !status->empty() ? *status : "open";
  review.note = r.text(1);
  review.reviewed_at = r.text(2);
  review.reviewed_by = r.text(3);
  if (auto name = r.text(4)) {
    review.reviewer_name = std::move(name);
  } else if (auto user = r.text(5)) {
    review.reviewer_name = std::move(user);
  } else {
    // Without a name from users the stored id is shown, and for a booking without a reviewer this
    // stays none.
    review.reviewer_name = review.reviewed_by;
  }
  return std::optional<BookingReview>(std::move(review));
}

// The status is written as given, without a test against the known values, and a none argument
// clears its column rather than keeping the old value.
storage::Result<std::int64_t> set_booking_review(storage::Connection& conn,
                                                 std::string_view company_id, std::int64_t id,
                                                 std::string_view status,
                                                 const std::optional<std::string>& note,
                                                 const std::optional<std::string>& reviewed_at,
                                                 const std::optional<std::string>& reviewed_by) {
  return conn.execute(
      "UPDATE transactions SET review_status = ?1, review_note = ?2, reviewed_at = ?3, "
      "reviewed_by = ?4 WHERE company_id = ?5 AND id = ?6",
      {std::string(status), review_text_value(note), review_text_value(reviewed_at),
       review_text_value(reviewed_by), std::string(company_id), id});
}

}  // namespace tallvane::journal
