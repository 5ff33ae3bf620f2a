// Selections of booked lines by a filter over their bookings, and the one
// set-based change of them: moving the selected lines of one account onto
// another. Used by bulk edit, which previews a selection and then changes it.
// Every function runs on the caller's connection, inside the caller's
// transaction when there is one. Thread-safety: stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/db.hpp"

namespace tallvane::journal {

// Which lines are selected; every field is optional. The booking fields
// (journal, dates compared as text, year, a relation on any of its lines)
// choose bookings; `account_id` chooses lines among them.
struct LineFilter {
  std::optional<std::string> account_id{};
  std::optional<std::string> journal_id{};
  std::optional<std::string> date_from{};
  std::optional<std::string> date_to{};
  std::optional<std::int32_t> fiscal_year{};
  std::optional<std::string> relation_id{};
  // When not empty, only lines on one of these accounts (besides `account_id`).
  std::vector<std::string> any_account_of{};
  // When set, only lines whose key (see selected_line_keys) lies in this
  // range, both ends included: a long change works through its lines a
  // range at a time.
  std::optional<std::pair<std::int64_t, std::int64_t>> line_keys{};
};

struct SelectedLine {
  std::int64_t transaction_id = 0;
  std::string date;
  std::string journal_id;
  std::string description;  // the booking's
  std::string account_id;
  std::string amount;  // as stored
  std::string debit_credit;
  std::int32_t fiscal_year = 0;
  std::int32_t period_number = 0;
  bool period_closed = false;  // a period without a row counts as open
};

struct LineSelection {
  std::int64_t transaction_count = 0;  // distinct bookings among the lines
  std::int64_t line_count = 0;
  std::int64_t closed_count = 0;  // lines in closed periods
  std::vector<SelectedLine> sample;
};

// The counts of the selection and at most `limit` of its lines (none for a
// limit of 0 or below): newest date first, then the higher booking number,
// then by line number.
storage::Result<LineSelection> select_lines(storage::Connection& conn, std::string_view company_id,
                                            const LineFilter& filter, std::int64_t limit);

// The bookings with at least one selected line, each once, by number.
storage::Result<std::vector<std::int64_t>> selected_booking_ids(storage::Connection& conn,
                                                                std::string_view company_id,
                                                                const LineFilter& filter);

// The keys (the row ids of transaction_lines) of the selected lines, in
// ascending order: stable while the lines stay, so a change taken in slices
// can name the lines it will work through before it starts.
storage::Result<std::vector<std::int64_t>> selected_line_keys(storage::Connection& conn,
                                                              std::string_view company_id,
                                                              const LineFilter& filter);

// Moves the lines on `from_account` of the bookings the filter chooses
// (its `account_id` is not used: `from_account` takes its place) onto
// `to_account`; nothing else of a line changes. Returns the lines moved.
// Closed periods are the caller's check, in the same transaction.
storage::Result<std::int64_t> move_selected_lines(storage::Connection& conn,
                                                  std::string_view company_id,
                                                  const LineFilter& filter,
                                                  std::string_view from_account,
                                                  std::string_view to_account);

struct AccountMove {
  std::string from_account;
  std::string to_account;
};

// Several moves in one statement: each line is matched against the accounts
// as they stood before it, so a move whose source is another move's target
// never moves a line twice. Of two moves from one account the first holds.
storage::Result<std::int64_t> move_selected_lines(storage::Connection& conn,
                                                  std::string_view company_id,
                                                  const LineFilter& filter,
                                                  const std::vector<AccountMove>& moves);

// Moves those of the lines `keys` names (of selected_line_keys) that are on
// the move's source account onto its target. Returns the lines moved.
storage::Result<std::int64_t> move_lines(storage::Connection& conn, std::string_view company_id,
                                         const std::vector<std::int64_t>& keys,
                                         const AccountMove& move);

// The distinct booking dates ("%Y-%m-%d") of the selected lines in the
// periods 1 to 12, ascending: opening and closing entries belong to no VAT
// return.
storage::Result<std::vector<std::string>> selected_booking_dates(storage::Connection& conn,
                                                                 std::string_view company_id,
                                                                 const LineFilter& filter);

}  // namespace tallvane::journal
