/*
 * Keeps booking templates in the booking_templates table and books one on request. Every query
 * that reads or changes templates for a caller is limited to the company, except the owner lookup
 * in save_template, which must see other companies' rows to refuse their ids. Rows become
 * StoredTemplate values through mappers that read by column position, so each SELECT list and its
 * mapper have to change together. Saving checks the texts and dates, then reads the old row and
 * replaces it in one transaction. Booking reads the template first, gives its connection back, and
 * lets post_template do the rest.
 */
#include "booking_templates/templates.hpp"

#include <utility>

#include "booking_templates/template_posting.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "storage/records/columns.hpp"
#include "storage/validation.hpp"

namespace tallvane::booking_templates {

namespace {

using storage::DomainError;

// A next run date the sweep can rely on: a real "%Y-%m-%d" date (text order
// is date order only in that form) and at most a year back, so a slip of the
// year cannot book years of rent at once.
storage::Result<void> check_next_run_date(const std::optional<std::string>& text,
                                          core::Date today) {
  // Absence is accepted, also for a recurring template.
  if (!text) return {};
  const std::optional<core::Date> date = core::Date::parse(*text);
  // With today at 2025-06-15, 2024-06-14 is refused and 2024-06-15 passes. There is no upper
  // bound, and when the date a year back cannot be computed only the parse check counts.
  const std::optional<core::Date> earliest = today.add_years(-1);
  if (!date || (earliest && *date < *earliest)) {
    return storage::fail(DomainError::validation("error.template.invalid_next_run_date"));
  }
  return {};
}

// A recurring template may not be put back on a run date already booked: a
// save whose next run date was read before a run booked it would otherwise
// have that date booked again.
storage::Result<void> check_not_booked_already(const BookingTemplate& body,
                                               const std::optional<std::string>& last_booked) {
  // The test applies only when the template recurs, names a next date and has been booked before.
  // With 2025-03-01 as the last booked date, 2025-03-01 is refused and 2025-03-02 passes.
  if (!body.is_recurring.value_or(false) || !body.next_run_date || !last_booked) return {};
  // Both are "%Y-%m-%d" (checked above and written by the run): text order is date order.
  if (*body.next_run_date > *last_booked) return {};
  return storage::fail(DomainError::validation(
      "error.template.next_run_date_booked|last_booked_run_date=" + *last_booked));
}

// The positions 0 to 13 follow the SELECT in list_templates; a column added in the middle there
// shifts everything after it here.
StoredTemplate listed_template_from_row(const storage::Row& row) {
  StoredTemplate t;
  t.id = row.str(0);
  t.name = row.str(1);
  t.description = row.text(2);
  t.journal_id = row.str(3);
  t.lines = row.str(4);
  t.last_used = row.text(5);
  t.relation_id = row.text(6);
  t.match_iban = row.text(7);
  t.match_name_contains = row.text(8);
  t.is_recurring = row.int64(9) != 0;
  t.recurrence_interval = row.text(10);
  t.recurring_day = row.integer(11);
  t.next_run_date = row.text(12);
  t.last_run_date = row.text(13);
  return t;
}

// The columns id, name, journal_id, lines and (when `with_relation`) relation_id.
StoredTemplate suggested_template_from_row(const storage::Row& row, bool with_relation) {
  StoredTemplate t;
  t.id = row.str(0);
  t.name = row.str(1);
  t.journal_id = row.str(2);
  t.lines = row.str(3);
  // Without the flag the field stays empty, even where the query itself selected on a relation, as
  // templates_for_relation does.
  if (with_relation) t.relation_id = row.text(4);
  return t;
}

// Every text of a template within its bound: those that become a booking's
// texts within what a booking keeps, the name and the matching texts within
// what any typed-in field keeps.
storage::Result<void> check_template_texts(const BookingTemplate& body) {
  // The checks stop at the first text over its bound, so the caller hears of one field at a time,
  // in this order.
  if (auto ok = storage::check_text_bound("name", body.name); !ok) return ok;
  if (auto ok = storage::check_text_bound("description", body.description); !ok) return ok;
  if (auto ok = storage::check_text_bound("id", body.id); !ok) return ok;
  if (auto ok = storage::check_text_bound("match_iban", body.match_iban,
                                          storage::kMaxIdentifierText);
      !ok) {
    return ok;
  }
  if (auto ok = storage::check_text_bound("match_name_contains", body.match_name_contains); !ok) {
    return ok;
  }
  for (const TemplateLine& line : body.lines) {
    // The field name carries no line number, so the refusal is the same whichever line is too
    // long.
    if (auto ok = storage::check_text_bound("lines.description", line.description); !ok) return ok;
  }
  return {};
}

}  // namespace

storage::Result<std::string> save_template(storage::Connection& conn, std::string_view company,
                                           const BookingTemplate& body, core::Date today) {
  // Both checks need no database and run before the transaction begins, so a refused body never
  // takes the write lock.
  if (auto ok = check_template_texts(body); !ok) return storage::fail(std::move(ok.error()));
  if (auto ok = check_next_run_date(body.next_run_date, today); !ok) {
    return storage::fail(std::move(ok.error()));
  }
  const std::string id = body.id ? *body.id : core::new_uuid_v4();
  const std::string lines = template_lines_text(body.lines);
  // Immediate takes SQLite's write lock at the start, so no other connection can change the owner
  // or the last booked run date between the read below and the replace.
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return storage::fail(std::move(tx.error()));
  // Looks the id up without the company on purpose: the replace further down works on the id, and
  // would otherwise overwrite a row that belongs to another company.
  auto owner = tx->conn().query_one(
      "SELECT company_id, last_booked_run_date FROM booking_templates WHERE id = ?1", {id});
  // Two levels are tested here: the result fails when the query fails, while an empty optional
  // inside it means the id is still free.
  if (!owner) return storage::fail(std::move(owner.error()));
  if (*owner && (*owner)->str(0) != company) {
    return storage::fail(DomainError::already_exists("Template", id));
  }
  // The replace below renews the row; the last booked run date outlives it.
  const std::optional<std::string> last_booked =
      *owner ? (*owner)->text(1) : std::optional<std::string>();
  if (auto ok = check_not_booked_already(body, last_booked); !ok) {
    return storage::fail(std::move(ok.error()));
  }
  // SQLite's REPLACE deletes the conflicting row and inserts a new one, so a column not named here
  // gets its table default instead of its old value. A column that must survive a save has to be
  // read first and written back, as last_booked_run_date is.
  auto written = tx->conn().execute(
      R"(INSERT OR REPLACE INTO booking_templates
           (id, company_id, name, description, journal_id, lines, relation_id, match_iban,
            match_name_contains, is_recurring, recurrence_interval, recurring_day, next_run_date,
            last_booked_run_date)
         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14))",
      {id, std::string(company), body.name, storage::columns::optional_value(body.description),
       body.journal_id, lines, storage::columns::optional_value(body.relation_id),
       storage::columns::optional_value(body.match_iban),
       storage::columns::optional_value(body.match_name_contains),
       std::int64_t{body.is_recurring.value_or(false) ? 1 : 0},
       storage::columns::optional_value(body.recurrence_interval),
       body.recurring_day ? storage::Value(std::int64_t{*body.recurring_day})
                          : storage::Value(storage::Null{}),
       storage::columns::optional_value(body.next_run_date),
       storage::columns::optional_value(last_booked)});
  if (!written) return storage::fail(std::move(written.error()));
  // The id is given out only once the commit has succeeded.
  if (auto ok = tx->commit(); !ok) return storage::fail(std::move(ok.error()));
  return id;
}

storage::Result<std::vector<StoredTemplate>> list_templates(storage::Connection& conn,
                                                            std::string_view company) {
  auto rows = conn.query(R"(
      SELECT id, name, description, journal_id, lines, last_used, relation_id, match_iban,
             match_name_contains, is_recurring, recurrence_interval, recurring_day,
             next_run_date, last_run_date
        FROM booking_templates WHERE company_id = ?1 ORDER BY name)",
                         {std::string(company)});
  if (!rows) return storage::fail(std::move(rows.error()));
  std::vector<StoredTemplate> out;
  out.reserve(rows->size());
  for (const storage::Row& row : *rows) out.push_back(listed_template_from_row(row));
  return out;
}

storage::Result<StoredTemplate> get_template(storage::Connection& conn, std::string_view company,
                                             std::string_view id) {
  // Because the company is part of the condition, another company's template gives the same
  // NotFound as an id that does not exist.
  auto row = conn.query_one(
      "SELECT id, name, description, journal_id, lines FROM booking_templates "
      "WHERE id = ?1 AND company_id = ?2",
      {std::string(id), std::string(company)});
  if (!row) return storage::fail(std::move(row.error()));
  if (!*row) return storage::fail(DomainError::not_found("Template", std::string(id)));
  const storage::Row& r = **row;
  // Only the five selected columns are filled. is_recurring therefore reads false here even for a
  // recurring template; list_templates is the read that gives the schedule.
  StoredTemplate t;
  t.id = r.str(0);
  t.name = r.str(1);
  t.description = r.text(2);
  t.journal_id = r.str(3);
  t.lines = r.str(4);
  return t;
}

storage::Result<std::vector<StoredTemplate>> templates_for_relation(storage::Connection& conn,
                                                                    std::string_view company,
                                                                    std::string_view relation_id) {
  // SQLite sorts NULL below every value, so in descending order templates that were never used
  // come after the used ones and fill the five places only when there is room.
  auto rows = conn.query(R"(
      SELECT id, name, journal_id, lines FROM booking_templates
       WHERE company_id = ?1 AND relation_id = ?2
       ORDER BY last_used DESC LIMIT 5)",
                         {std::string(company), std::string(relation_id)});
  if (!rows) return storage::fail(std::move(rows.error()));
  std::vector<StoredTemplate> out;
  out.reserve(rows->size());
  for (const storage::Row& row : *rows) out.push_back(suggested_template_from_row(row, false));
  return out;
}

storage::Result<std::optional<TemplateMatch>> template_for_bank_line(
    storage::Connection& conn, std::string_view company, const std::optional<std::string>& iban,
    const std::optional<std::string>& name) {
  // The IBAN is compared exactly as given, with no change of case or spacing on this side. A hit
  // returns at once, so the name is looked at only when no IBAN matched.
  if (iban && !iban->empty()) {
    auto row = conn.query_one(
        "SELECT id, name, journal_id, lines, relation_id FROM booking_templates "
        "WHERE company_id = ?1 AND match_iban = ?2 ORDER BY id LIMIT 1",
        {std::string(company), *iban});
    if (!row) return storage::fail(std::move(row.error()));
    if (*row) return TemplateMatch{"iban", suggested_template_from_row(**row, true)};
  }
  if (name && !name->empty()) {
    // The fragments are compared in code rather than in SQL, so both sides go through the same
    // to_lowercase. The fragment is selected last, as column 5, which leaves columns 0 to 4 in the
    // order suggested_template_from_row expects.
    auto rows = conn.query(R"(
        SELECT id, name AS tpl_name, journal_id, lines, relation_id, match_name_contains
          FROM booking_templates
         WHERE company_id = ?1 AND match_name_contains IS NOT NULL AND match_name_contains != ''
         ORDER BY id)",
                           {std::string(company)});
    if (!rows) return storage::fail(std::move(rows.error()));
    const std::string wanted = core::to_lowercase(*name);
    for (const storage::Row& row : *rows) {
      const std::string fragment = core::to_lowercase(row.str(5));
      // An empty fragment would be found in any name, hence the guard. With the fragment "Huur"
      // and the name "HUUR MAART", "huur" is found in "huur maart" and the template matches. The
      // lowest id wins, not the longest fragment.
      if (!fragment.empty() && wanted.find(fragment) != std::string::npos) {
        return TemplateMatch{"name", suggested_template_from_row(row, true)};
      }
    }
  }
  // No match is a successful, empty result; an error from this function means that a query failed.
  return std::optional<TemplateMatch>();
}

storage::Result<void> delete_template(storage::Connection& conn, std::string_view company,
                                      std::string_view id) {
  auto deleted = conn.execute("DELETE FROM booking_templates WHERE id = ?1 AND company_id = ?2",
                              {std::string(id), std::string(company)});
  if (!deleted) return storage::fail(std::move(deleted.error()));
  // Zero deleted rows means that the id does not exist or belongs to another company; both are
  // reported alike.
  if (*deleted == 0) {
    return storage::fail(DomainError::not_found("BookingTemplate", std::string(id)));
  }
  return {};
}

storage::Result<std::int64_t> post_template_now(storage::Pool& pool, std::string_view company,
                                                std::string_view id, std::string_view used_at,
                                                core::Date today,
                                                std::optional<std::string> requester) {
  // Declared outside the block so that the copied values outlive the connection and the row they
  // were read from.
  std::string journal_id;
  std::string lines;
  {
    // Released before booking: the booking service takes its own connections.
    auto conn = pool.acquire();
    if (!conn) return storage::fail(std::move(conn.error()));
    auto row = (*conn)->query_one(
        "SELECT journal_id, lines FROM booking_templates WHERE company_id = ?1 AND id = ?2",
        {std::string(company), std::string(id)});
    if (!row) return storage::fail(std::move(row.error()));
    if (!*row) return storage::fail(DomainError::not_found("BookingTemplate", std::string(id)));
    journal_id = (*row)->str(0);
    lines = (*row)->str(1);
  }
  // Marks the template used in the booking's own transaction; a template
  // deleted meanwhile books nothing.
  auto mark_used = [&](storage::Connection& conn, std::int64_t) -> storage::Result<void> {
    // Runs on the connection of the booking, not on a second one, so the update commits or rolls
    // back together with it.
    auto changed = conn.execute(
        "UPDATE booking_templates SET last_used = ?1 WHERE company_id = ?2 AND id = ?3",
        {std::string(used_at), std::string(company), std::string(id)});
    if (!changed) return std::unexpected(std::move(changed.error()));
    // The template existed when it was read above, so zero changed rows means it has gone since.
    // Returning a failure here is what undoes the booking.
    if (*changed == 0) {
      return storage::fail(DomainError::not_found("BookingTemplate", std::string(id)));
    }
    return {};
  };
  // mark_used holds references to this function's parameters, which stay valid because the call
  // finishes before they go out of scope.
  return post_template(pool, company, id, journal_id, lines, today, mark_used,
                       std::move(requester));
}

}  // namespace tallvane::booking_templates
