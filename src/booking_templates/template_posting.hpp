// Booking a template: its stored lines turned into one booking of a company on
// a given date, booked through the booking service without the duplicate
// test, the approval rules, the currency conversion or the proactive checks;
// the fiscal year and period come from the date and the company's start month.
// The caller's own write (moving a schedule, marking the template used) runs
// inside the booking's transaction, so both happen or neither does.
// Thread-safety: stateless; borrows connections from the pool, so the caller
// must not hold one of its own while it calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/date.hpp"
#include "storage/db.hpp"
#include "storage/records/transaction.hpp"

namespace tallvane::booking_templates {

// The caller's write on the booking's connection, given the new number; a
// failure rolls the booking back and is the booking's failure.
using TemplateOwnWrite =
    std::function<storage::Result<void>(storage::Connection&, std::int64_t transaction_id)>;

// The booking a template makes on `date` (its year and period still to be
// set): "Vaste boeking — {template id}", one line per template line dated
// `date`, an absent amount as 0. Refusals: Storage "template lines invalid:
// {}" for an unreadable lines text; Validation "invalid debit_credit '{}' in
// template {}" and "invalid amount in template {}: {}", line by line, the side
// before the amount.
storage::Result<storage::Transaction> template_transaction(std::string_view company_id,
                                                           std::string_view template_id,
                                                           std::string_view journal_id,
                                                           std::string_view lines_text,
                                                           core::Date date);

// template_transaction, then the booking service (validation, period and
// closed-period test, insert, the approval rules, `own_write`) in one
// BEGIN IMMEDIATE transaction. A booking from a template passes the approval
// rules like any other, so a template cannot carry a booking past a hard
// rule; `requester` is the user who posted it (none for the recurring run).
// Returns the new booking's number.
storage::Result<std::int64_t> post_template(storage::Pool& pool, std::string_view company_id,
                                            std::string_view template_id,
                                            std::string_view journal_id,
                                            std::string_view lines_text, core::Date date,
                                            TemplateOwnWrite own_write = {},
                                            std::optional<std::string> requester = {});

}  // namespace tallvane::booking_templates
