// Booking templates ("vaste boekingen"): the request records of the template
// routes (a template to save, the two run bodies) and the answer objects of
// stored templates.
// Thread-safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "booking_templates/templates.hpp"
#include "core/json_reader.hpp"
#include "core/json_write.hpp"

namespace tallvane::api::routes::templates {

// The body of run-recurring: the company ("default" when absent).
struct RunBody {
  std::optional<std::string> company_id;
};

// The body of run-one: the company ("default" when absent) and the template.
struct RunOneBody {
  std::optional<std::string> company_id;
  std::string id;
};

core::json::Result<booking_templates::BookingTemplate> read_BookingTemplate(core::json::Value v);
core::json::Result<RunBody> read_RunBody(core::json::Value v);
core::json::Result<RunOneBody> read_RunOneBody(core::json::Value v);

// A JSON text kept in a column as the value it holds; null when it is not one
// JSON value (white space around it allowed).
core::json::Json stored_json_or_null(std::string_view text);

// The answer objects of the template routes: the list item (id, name,
// description, journal_id, lines, last_used, relation_id, match_iban,
// match_name_contains, is_recurring, recurrence_interval, recurring_day,
// next_run_date, last_run_date) and the suggestion (id, name, journal_id,
// lines).
core::json::Json template_list_item_to_json(const booking_templates::StoredTemplate& t);
core::json::Json template_suggestion_to_json(const booking_templates::StoredTemplate& t);

}  // namespace tallvane::api::routes::templates
