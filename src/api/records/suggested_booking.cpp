/*
 * Converts a draft's proposed booking between its JSON form and plain records. Reading goes from
 * the outer record into its lines and issues through their own readers, and
 * suggested_booking_text() runs the writers in the other direction to make the stored text.
 */
#include "api/records/suggested_booking.hpp"

namespace tallvane::api::records {

using core::json::Json;
using core::json::RecordReader;
using core::json::Result;
using core::json::Value;

Result<DraftIssue> read_DraftIssue(Value v) {
  DraftIssue r;
  RecordReader reader("DraftIssue");
  reader.required("i18n_key", r.i18n_key);
  reader.optional("detail", r.detail);
  return reader.read(v, r);
}

Result<SuggestedBooking> read_SuggestedBooking(Value v) {
  SuggestedBooking r;
  RecordReader reader("SuggestedBooking");
  reader.required("date", r.date);
  reader.required("description", r.description);
  reader.required("lines", r.lines);
  // Required even when nothing blocks the booking: the client sends an empty array, not a missing
  // key.
  reader.required("issues", r.issues);
  return reader.read(v, r);
}

void to_json(Json& j, const DraftIssue& r) {
  j = Json::object();
  j["i18n_key"] = r.i18n_key;
  core::json::set_or_null(j, "detail", r.detail);
}

void to_json(Json& j, const SuggestedBooking& r) {
  j = Json::object();
  j["date"] = r.date;
  j["description"] = r.description;
  // Starting from an array rather than null keeps an empty list as [], which the required member
  // expects on reading.
  auto& lines = j["lines"] = Json::array();
  for (const SuggestedLine& line : r.lines) lines.push_back(line);
  auto& issues = j["issues"] = Json::array();
  for (const DraftIssue& issue : r.issues) issues.push_back(issue);
}

std::string suggested_booking_text(const SuggestedBooking& booking) {
  Json j = booking;
  return core::json::dump(j);
}

}  // namespace tallvane::api::records
