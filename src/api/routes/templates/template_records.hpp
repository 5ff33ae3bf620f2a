// Booking templates ("vaste boekingen"): the request records of the template
// routes (a template to save, the two run bodies), the stored form of a
// template's lines, and the answer objects built from `booking_templates`
// rows. A template line is records::TemplateLine; its one reader serves the
// save body and the stored text alike.
// Thread-safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records/booking_lines.hpp"
#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "storage/db.hpp"

namespace tallvane::api::routes::templates {

// A template as the save route reads it; `last_run_date` is read but never stored.
struct BookingTemplate {
  std::optional<std::string> id;
  std::string company_id;
  std::string name;
  std::optional<std::string> description;
  std::string journal_id;
  std::vector<records::TemplateLine> lines;
  std::optional<std::string> relation_id;
  std::optional<std::string> match_iban;
  std::optional<std::string> match_name_contains;
  std::optional<bool> is_recurring;
  std::optional<std::string> recurrence_interval;
  std::optional<std::int32_t> recurring_day;
  std::optional<std::string> next_run_date;
  std::optional<std::string> last_run_date;
};

// The body of run-recurring: the company ("default" when absent).
struct RunBody {
  std::optional<std::string> company_id;
};

// The body of run-one: the company ("default" when absent) and the template.
struct RunOneBody {
  std::optional<std::string> company_id;
  std::string id;
};

core::json::Result<BookingTemplate> read_BookingTemplate(core::json::Value v);
core::json::Result<RunBody> read_RunBody(core::json::Value v);
core::json::Result<RunOneBody> read_RunOneBody(core::json::Value v);

// The stored form of a template's lines: compact JSON, every line an object
// with its five keys in field order, absent values as null.
std::string template_lines_text(const std::vector<records::TemplateLine>& lines);

// The lines of a stored text, or the reader's refusal.
core::json::Result<std::vector<records::TemplateLine>> read_template_lines(std::string_view text);

// A JSON text kept in a column as the value it holds; null when it is not one
// JSON value (white space around it allowed).
core::json::Json stored_json_or_null(std::string_view text);

// The answer objects of the template routes, from rows holding the named
// columns: the list item (id, name, description, journal_id, lines, last_used,
// relation_id, match_iban, match_name_contains, is_recurring,
// recurrence_interval, recurring_day, next_run_date, last_run_date) and the
// suggestion (id, name, journal_id, lines).
core::json::Json template_list_item_from_row(const storage::Row& row);
core::json::Json template_suggestion_from_row(const storage::Row& row);

}  // namespace tallvane::api::routes::templates
