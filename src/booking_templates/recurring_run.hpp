// Recurring bookings: every run date of a company's recurring templates that
// has come is booked, each on its own date, and the template's schedule moves
// past it. One routine serves the hourly background sweep and the
// run-recurring request.
//
// Each run date is one booking-service transaction (BEGIN IMMEDIATE) whose own
// write moves `next_run_date` and `last_run_date` only while the template
// still stands as it was read (same next run date, lines, journal and
// schedule) and records the date as the last one booked; when it does not,
// nothing is booked and the template is read again. A date on or before the
// last one booked is passed over unbooked. So a crash, a refused later date, a sweep racing a
// request or a second server on the same file never books one (template, date) twice nor skips one.
// A template that cannot be booked keeps its dates, is logged and reported, and does not hold up
// the company's other templates. Thread-safety: stateless; any number of runs may overlap.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/date.hpp"
#include "storage/db.hpp"

namespace tallvane::booking_templates {

// What one template did in a run.
struct RunItem {
  std::string template_id;
  std::vector<std::int64_t> created_transaction_ids;  // in booking order
  std::string next_run_date;                          // as stored after the run
};

// A template that could not be booked, and why.
struct RunFailure {
  std::string template_id;
  storage::DomainError error;
};

struct RecurringRun {
  std::vector<RunItem> items;  // every due template read, in id order
  std::vector<RunFailure> failures;
};

struct RecurringOptions {
  // Run dates booked per template in one run; the rest wait for the next pass,
  // so one template far behind cannot hold a request or a sweep for long.
  int max_occurrences_per_template = 60;
};

// Books the due run dates of `company_id`'s recurring templates, today being
// the server's local date by `clock`. Fails only when the due templates
// cannot be read; a template's own failure is in RecurringRun::failures.
storage::Result<RecurringRun> run_recurring_for_company(storage::Pool& pool,
                                                        std::string_view company_id,
                                                        const core::Clock& clock,
                                                        const RecurringOptions& options = {});

// The background sweep: run_recurring_for_company for every company with a
// recurring template, one after the other. Never fails; logs what it did.
void book_due_recurring_templates(storage::Pool& pool, const core::Clock& clock,
                                  const RecurringOptions& options = {});

}  // namespace tallvane::booking_templates
