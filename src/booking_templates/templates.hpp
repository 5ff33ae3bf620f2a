// Booking templates ("vaste boekingen") as a company keeps them: saved,
// listed, read, looked up for a relation or a bank line, deleted, and booked
// once now.
// Thread-safety: stateless functions; the connection is the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "booking_templates/template_lines.hpp"
#include "core/date.hpp"
#include "storage/db.hpp"

namespace tallvane::booking_templates {

// A template to save; `last_run_date` is never stored (the run writes it).
struct BookingTemplate {
  std::optional<std::string> id;
  std::string company_id;
  std::string name;
  std::optional<std::string> description;
  std::string journal_id;
  std::vector<TemplateLine> lines;
  std::optional<std::string> relation_id;
  std::optional<std::string> match_iban;
  std::optional<std::string> match_name_contains;
  std::optional<bool> is_recurring;
  std::optional<std::string> recurrence_interval;
  std::optional<std::int32_t> recurring_day;
  std::optional<std::string> next_run_date;
  std::optional<std::string> last_run_date;
};

// A stored template; `lines` the stored text. Each read fills the columns it
// names, the rest keep their defaults.
struct StoredTemplate {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string journal_id;
  std::string lines;
  std::optional<std::string> last_used;
  std::optional<std::string> relation_id;
  std::optional<std::string> match_iban;
  std::optional<std::string> match_name_contains;
  bool is_recurring = false;
  std::optional<std::string> recurrence_interval;
  std::optional<std::int64_t> recurring_day;
  std::optional<std::string> next_run_date;
  std::optional<std::string> last_run_date;
};

// Saves the template of `company` (a new uuid when it names no id), replacing
// the company's own template of that id. Refusals: a text over its bound
// ("error.text_too_long|field=&max=": the name, description, id, matching
// name and line descriptions 999 characters, the matching IBAN 35); a next
// run date that is no
// "%Y-%m-%d" date or more than a year before `today`
// ("error.template.invalid_next_run_date"); an id of another company's
// template (AlreadyExists "Template"); a recurring template put back on or
// before its last booked run date
// ("error.template.next_run_date_booked|last_booked_run_date=...").
// Gives the id.
storage::Result<std::string> save_template(storage::Connection& conn, std::string_view company,
                                           const BookingTemplate& body, core::Date today);

// Every template of the company by name, all columns.
storage::Result<std::vector<StoredTemplate>> list_templates(storage::Connection& conn,
                                                            std::string_view company);

// One template (id, name, description, journal_id, lines); NotFound "Template".
storage::Result<StoredTemplate> get_template(storage::Connection& conn, std::string_view company,
                                             std::string_view id);

// The five templates of a relation used last (id, name, journal_id, lines).
storage::Result<std::vector<StoredTemplate>> templates_for_relation(storage::Connection& conn,
                                                                    std::string_view company,
                                                                    std::string_view relation_id);

// The template a bank line matches: "iban" for the first (by id) whose
// match_iban equals `iban`, else "name" for the first whose
// match_name_contains is in `name`, case ignored (id, name, journal_id,
// lines, relation_id). Empty or absent inputs match nothing.
struct TemplateMatch {
  std::string how;
  StoredTemplate found;
};
storage::Result<std::optional<TemplateMatch>> template_for_bank_line(
    storage::Connection& conn, std::string_view company, const std::optional<std::string>& iban,
    const std::optional<std::string>& name);

// Deletes the company's template; NotFound "BookingTemplate".
storage::Result<void> delete_template(storage::Connection& conn, std::string_view company,
                                      std::string_view id);

// Books the company's template `id` on `today` and marks it used at
// `used_at` in the booking's own transaction (a template deleted meanwhile
// books nothing); NotFound "BookingTemplate". Gives the booking's number.
storage::Result<std::int64_t> post_template_now(storage::Pool& pool, std::string_view company,
                                                std::string_view id, std::string_view used_at,
                                                core::Date today,
                                                std::optional<std::string> requester);

}  // namespace tallvane::booking_templates
