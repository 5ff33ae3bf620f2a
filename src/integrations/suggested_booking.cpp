/*
 * Turns a proposed booking into JSON text and back. On the way in, parse_suggested_booking hands
 * the text to read_SuggestedBooking, which gives the issues to a reader of their own because they
 * come in two forms. On the way out, suggested_booking_text builds the JSON through the to_json
 * overloads, so a booking is written with its keys in the order assigned there.
 */
#include "integrations/suggested_booking.hpp"

namespace tallvane::integrations {

using core::json::Json;
using core::json::RecordReader;
using core::json::Result;
using core::json::Value;

namespace {

// An issue: its key as a string, or an older stored {"i18n_key", "detail"}
// object, whose key is taken.
Result<std::string> read_suggested_booking_issue(Value v) {
  if (v.is_object()) {
    struct StoredIssue {
      std::string i18n_key;
      std::optional<std::string> detail;
    } issue;
    // The detail is read but dropped: {"i18n_key": "a", "detail": "b"} comes back as plain "a",
    // and writing the booking again stores the short form.
    RecordReader reader("DraftIssue");
    reader.required("i18n_key", issue.i18n_key);
    reader.optional("detail", issue.detail);
    auto read = reader.read(v, issue);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::move(read->i18n_key);
  }
  return core::json::FromJson<std::string>::read(v);
}

Result<std::vector<std::string>> read_suggested_booking_issues(Value v) {
  // A value that is not an array goes to the general string list reader, so its answer for a wrong
  // type is used here too.
  if (!v.is_array()) return core::json::FromJson<std::vector<std::string>>::read(v);
  std::vector<std::string> keys;
  for (Value element : v.children()) {
    auto key = read_suggested_booking_issue(element);
    // One unreadable issue refuses the whole list; order and duplicates are kept.
    if (!key) return std::unexpected(std::move(key.error()));
    keys.push_back(std::move(*key));
  }
  return keys;
}

}  // namespace

Result<SuggestedLine> read_SuggestedLine(Value v) {
  SuggestedLine r;
  RecordReader reader("SuggestedLine");
  reader.required("account_id", r.account_id);
  reader.required("debit", r.debit);
  reader.required("credit", r.credit);
  reader.required("description", r.description);
  reader.optional("relation_id", r.relation_id);
  reader.optional("matched_transaction_id", r.matched_transaction_id);
  return reader.read(v, r);
}

Result<SuggestedBooking> read_SuggestedBooking(Value v) {
  SuggestedBooking r;
  RecordReader reader("SuggestedBooking");
  reader.required("date", r.date);
  reader.required("description", r.description);
  reader.required("lines", r.lines);
  reader.required("issues", r.issues, read_suggested_booking_issues);
  return reader.read(v, r);
}

void to_json(Json& j, const SuggestedLine& r) {
  j = Json::object();
  j["account_id"] = r.account_id;
  // Amounts leave as text, the form the reader takes.
  j["debit"] = r.debit.to_string();
  j["credit"] = r.credit.to_string();
  j["description"] = r.description;
  core::json::set_if_present(j, "relation_id", r.relation_id);
  core::json::set_if_present(j, "matched_transaction_id", r.matched_transaction_id);
}

void to_json(Json& j, const SuggestedBooking& r) {
  j = Json::object();
  j["date"] = r.date;
  j["description"] = r.description;
  // The reference points into j, so the lines are filled before the next key is inserted, which
  // could move them. An empty list still writes its key, as reading requires it.
  auto& lines = j["lines"] = Json::array();
  for (const SuggestedLine& line : r.lines) lines.push_back(line);
  auto& issues = j["issues"] = Json::array();
  for (const std::string& issue : r.issues) issues.push_back(issue);
}

std::string suggested_booking_text(const SuggestedBooking& booking) {
  Json j = booking;
  return core::json::dump(j);
}

std::expected<SuggestedBooking, std::string> parse_suggested_booking(std::string_view text) {
  auto read = core::json::read_text(text, read_SuggestedBooking);
  if (!read) return std::unexpected(read.error().to_string());
  return std::move(*read);
}

}  // namespace tallvane::integrations
