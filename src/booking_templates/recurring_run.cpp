/*
 * Books the run dates of a company's recurring templates that have come, one posting per date, and
 * moves each schedule on in step with its posting. The due templates are read first; each is then
 * worked off by its own loop, which carries a copy of the row in memory. The schedule update
 * handed to post_template compares that copy with the stored row, and when they differ the copy is
 * read again and the loop goes on from there. A template that fails is logged and recorded, and
 * the next one still gets its turn.
 */
#include "booking_templates/recurring_run.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "booking_templates/template_posting.hpp"
#include "core/logging.hpp"
#include "journal/recurrence.hpp"
#include "storage/records/columns.hpp"
#include "storage/long_write_wait.hpp"

namespace tallvane::booking_templates {

namespace {

constexpr std::string_view kRecurringLogTarget = "tallvane::templates";

// A recurring template as read for one run.
struct DueTemplate {
  std::string id;
  std::string journal_id;
  std::string lines;
  // Absent counts as "monthly" when the next date is worked out, but the stored value stays null
  // and is compared as null.
  std::optional<std::string> interval;
  std::optional<std::int64_t> recurring_day;
  // Kept exactly as read, because the updates compare it with the stored text.
  std::optional<std::string> next_run_date;
  std::optional<std::string> last_booked_run_date;
};

// Reads by position, so both SELECT statements that feed it must keep the same column order.
DueTemplate due_template_from_row(const storage::Row& row) {
  return {row.str(0),     row.str(1),  row.str(2), row.text(3),
          row.integer(4), row.text(5), row.text(6)};
}

storage::Value recurring_int_value(const std::optional<std::int64_t>& v) {
  return v ? storage::Value(*v) : storage::Value(storage::Null{});
}

// The template as it stands now; none when it is gone or no longer recurring.
storage::Result<std::optional<DueTemplate>> reread_recurring_template(storage::Pool& pool,
                                                                      std::string_view company_id,
                                                                      std::string_view id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto row = (*conn)->query_one(R"(
      SELECT id, journal_id, lines, recurrence_interval, recurring_day, next_run_date,
             last_booked_run_date
        FROM booking_templates
       WHERE company_id = ?1 AND id = ?2 AND is_recurring = 1)",
                                {std::string(company_id), std::string(id)});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<DueTemplate>();
  return std::optional<DueTemplate>(due_template_from_row(**row));
}

// Books the due run dates of one template; what it booked stays in `item`
// when it fails.
std::optional<storage::DomainError> run_one_recurring_template(storage::Pool& pool,
                                                               std::string_view company_id,
                                                               DueTemplate t, core::Date today,
                                                               const RecurringOptions& options,
                                                               RunItem& item) {
  const std::string today_text = today.to_string();
  item.template_id = t.id;
  item.next_run_date = t.next_run_date.value_or("");
  // Every turn counts as an attempt, also one that only passes over a date or reads the template
  // again, so the loop ends even when the row keeps changing. With a limit of 60, attempts 0 to 59
  // do work and attempt 60 stops.
  for (int attempt = 0;; ++attempt) {
    if (!t.next_run_date) return std::nullopt;  // no longer scheduled
    const std::optional<core::Date> run_date = core::Date::parse(*t.next_run_date);
    if (!run_date) {
      return storage::DomainError::storage("bad next_run_date: " + *t.next_run_date +
                                           " is not a date of the form %Y-%m-%d");
    }
    // Tested on each turn, since both a moved schedule and a fresh read can bring a date still to
    // come.
    if (*run_date > today) return std::nullopt;
    // Placed after the due test, so the message appears only when a date that has come is really
    // left over.
    if (attempt >= options.max_occurrences_per_template) {
      core::log::get(kRecurringLogTarget)
          .info("Recurring template {} of company {}: run dates from {} left for the next pass",
                t.id, company_id, *t.next_run_date);
      return std::nullopt;
    }
    // The stored day is 64 bits wide and is clamped before narrowing: 4294967297 becomes 99, where
    // a bare cast would turn it into 1.
    const std::optional<std::int32_t> day =
        t.recurring_day ? std::optional<std::int32_t>(static_cast<std::int32_t>(
                              std::clamp<std::int64_t>(*t.recurring_day, -1, 99)))
                        : std::nullopt;
    // Counted from the run date and not from today, so missed periods are caught up one by one. A
    // monthly template on day 15 that stands at 15 January and runs on 20 March books January,
    // February and March, then stops at 15 April.
    const std::optional<core::Date> next =
        journal::next_recurrence_date(*run_date, t.interval.value_or("monthly"), day);
    if (!next) {
      return storage::DomainError::storage("no run date after " + *t.next_run_date);
    }
    // Year-month-day text sorts in the same order as the dates, which the comparisons with the
    // last booked date rely on, here and in the SQL.
    const std::string next_text = next->to_string();
    const std::string run_text = run_date->to_string();

    // A date on or before the last one booked was booked already (a row put
    // back on it by other means than the save, which refuses that): the
    // schedule moves past it without a booking.
    if (t.last_booked_run_date && run_text <= *t.last_booked_run_date) {
      auto conn = pool.acquire();
      if (!conn) return std::move(conn.error());
      auto moved = (*conn)->execute(
          R"(
          UPDATE booking_templates SET next_run_date = ?1
           WHERE company_id = ?2 AND id = ?3 AND next_run_date = ?4)",
          {next_text, std::string(company_id), t.id, *t.next_run_date});
      if (!moved) return std::move(moved.error());
      // No row changed means the stored next run date is no longer the one held here, or the
      // template is gone; the copy is stale and must be read again before going on.
      if (*moved == 0) {
        auto fresh = reread_recurring_template(pool, company_id, t.id);
        if (!fresh) return std::move(fresh.error());
        if (!*fresh) return std::nullopt;
        t = std::move(**fresh);
      } else {
        t.next_run_date = next_text;
      }
      item.next_run_date = t.next_run_date.value_or("");
      continue;
    }

    // Tells a stale template apart from a real refusal, since post_template reports both as an
    // error.
    bool moved_meanwhile = false;
    auto move_schedule = [&](storage::Connection& conn, std::int64_t) -> storage::Result<void> {
      // The nullable interval and day are compared with IS, because in SQL NULL = NULL is not true
      // and a template without a day would never match. Parameter 10 is both the date recorded as
      // booked and the bound the earlier one must lie below.
      auto changed = conn.execute(
          R"(
          UPDATE booking_templates
             SET next_run_date = ?1, last_run_date = ?2, last_booked_run_date = ?10
           WHERE company_id = ?3 AND id = ?4 AND is_recurring = 1 AND next_run_date = ?5
             AND journal_id = ?6 AND lines = ?7
             AND recurrence_interval IS ?8 AND recurring_day IS ?9
             AND (last_booked_run_date IS NULL OR last_booked_run_date < ?10))",
          {next_text, today_text, std::string(company_id), t.id, *t.next_run_date, t.journal_id,
           t.lines, storage::columns::optional_value(t.interval),
           recurring_int_value(t.recurring_day), run_text});
      if (!changed) return std::unexpected(std::move(changed.error()));
      if (*changed == 0) {
        moved_meanwhile = true;
        return storage::fail(storage::DomainError::validation("error.template.changed_meanwhile"));
      }
      return {};
    };
    auto booked =
        post_template(pool, company_id, t.id, t.journal_id, t.lines, *run_date, move_schedule);
    if (booked) {
      item.created_transaction_ids.push_back(*booked);
      // Brings the copy in line with what the update just stored, so the next turn's conditions
      // match without another read.
      t.next_run_date = next_text;
      t.last_booked_run_date = run_text;
      item.next_run_date = next_text;
      continue;
    }
    // A real refusal ends this template's turn; dates booked in earlier turns stay booked and stay
    // listed in the item.
    if (!moved_meanwhile) return std::move(booked.error());
    // Another run booked this date, or the template was saved anew: go on
    // from the template as it stands now.
    auto fresh = reread_recurring_template(pool, company_id, t.id);
    if (!fresh) return std::move(fresh.error());
    // A template deleted or no longer recurring ends quietly, not as a failure.
    if (!*fresh) return std::nullopt;
    t = std::move(**fresh);
    item.next_run_date = t.next_run_date.value_or("");
  }
}

}  // namespace

storage::Result<RecurringRun> run_recurring_for_company(storage::Pool& pool,
                                                        std::string_view company_id,
                                                        const core::Clock& clock,
                                                        const RecurringOptions& options) {
  // Taken once, so a run that passes midnight holds all its templates to the same day.
  const core::Date today = clock.local_today();
  std::vector<DueTemplate> due;
  {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    // The due test compares text, so a stored value that is not a date but sorts before today is
    // read too and comes back as a failure from the loop.
    auto rows = (*conn)->query(R"(
        SELECT id, journal_id, lines, recurrence_interval, recurring_day, next_run_date,
               last_booked_run_date
          FROM booking_templates
         WHERE company_id = ?1 AND is_recurring = 1 AND next_run_date IS NOT NULL
           AND next_run_date <= ?2
         ORDER BY id)",
                               {std::string(company_id), today.to_string()});
    if (!rows) return std::unexpected(std::move(rows.error()));
    due.reserve(rows->size());
    for (const storage::Row& row : *rows) due.push_back(due_template_from_row(row));
  }
  RecurringRun run;
  run.items.reserve(due.size());
  for (DueTemplate& t : due) {
    RunItem item;
    // Copied before the template is moved into the call, because the failure branch still needs
    // it.
    const std::string id = t.id;
    if (auto failed =
            run_one_recurring_template(pool, company_id, std::move(t), today, options, item)) {
      core::log::get(kRecurringLogTarget)
          .error("Recurring template {} of company {} could not be booked: {}", id, company_id,
                 failed->debug());
      run.failures.push_back({id, std::move(*failed)});
    }
    // Added after a failure as well, so the bookings made before it are still reported.
    run.items.push_back(std::move(item));
  }
  return run;
}

void book_due_recurring_templates(storage::Pool& pool, const core::Clock& clock,
                                  const RecurringOptions& options) {
  // The names are gathered first, so the connection's scope ends before the runs acquire their
  // own.
  std::vector<std::string> companies;
  {
    auto conn = pool.acquire();
    if (!conn) return;
    auto rows =
        (*conn)->query("SELECT DISTINCT company_id FROM booking_templates WHERE is_recurring = 1");
    if (!rows) return;
    for (const storage::Row& row : *rows) companies.push_back(row.str(0));
  }
  auto& log = core::log::get(kRecurringLogTarget);
  for (const std::string& company : companies) {
    // The pass's writes are the company's: a long write of it is waited for
    // and a refusal names it.
    const storage::CompanyWriteScope writes_for(company);
    auto run = run_recurring_for_company(pool, company, clock, options);
    if (!run) {
      log.error("Recurring sweep failed for company {}: {}", company, run.error().debug());
      continue;
    }
    // The query above takes companies with any recurring template, due or not; those with nothing
    // due leave no log line.
    if (!run->items.empty()) {
      log.info("Recurring sweep: {} template(s) processed for company {}", run->items.size(),
               company);
    }
  }
}

}  // namespace tallvane::booking_templates
