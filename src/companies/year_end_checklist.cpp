/*
 * Serves the year-end checklist from two independent reads and one write. load_checklist_figures
 * computes its numbers from the bookkeeping tables, and load_checklist_entries returns what people
 * have stored for each step. update_checklist_step merges a change into the stored step inside a
 * transaction and looks up the ticker's name after the commit. A figure that cannot be read stays
 * empty while the others still load, whereas a failed read or write of the stored steps is
 * returned as an error. The step key is stored as given, so is_checklist_step is the test to make
 * before an update.
 */
#include "companies/year_end_checklist.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "companies/year_end_close.hpp"
#include "core/decimal.hpp"
#include "fixed_assets/depreciation_posting.hpp"
#include "journal/fiscal_calendar.hpp"
#include "storage/records/columns.hpp"
#include "storage/settings.hpp"
#include "vat/return_status.hpp"

namespace tallvane::companies {

namespace {

using core::Decimal;

// The display name of whoever ticked a step: display name, else user name,
// else the id itself.
std::optional<std::string> ticked_by_name(const std::optional<std::string>& completed_by,
                                          std::optional<std::string> display_name,
                                          std::optional<std::string> username) {
  // Without an id there is no ticker to name, so this test comes before the names. The id itself
  // is the last resort, for instance when the user's row is gone.
  if (!completed_by) return std::nullopt;
  if (display_name) return display_name;
  if (username) return username;
  return completed_by;
}

// A failed query and a missing row both give none instead of 0, because 0 is a real answer here:
// no unbooked lines, no pending mail.
std::optional<std::int64_t> count_of(storage::Connection& conn, std::string_view sql,
                                     const std::vector<storage::Value>& params) {
  auto row = conn.query_one(sql, params);
  if (!row || !*row) return std::nullopt;
  return (**row).integer(0);
}

// Debit minus credit of the private-drawings account's posted lines in the
// year, at the largest scale among the amounts; none when the read fails or
// a stored amount or side does not read.
std::optional<std::string> drawings_balance(storage::Connection& conn, const std::string& company,
                                            std::int32_t year) {
  const std::string account =
      storage::setting_get(conn, company, "private_drawings_account", "21000");
  auto rows = conn.query(R"(
      SELECT tl.debit_credit, COALESCE(tl.base_amount, tl.amount)
        FROM transaction_lines tl
        JOIN transactions t ON tl.company_id = t.company_id AND tl.transaction_id = t.id
       WHERE tl.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = 1
         AND tl.account_id = ?3)",
                         {company, std::int64_t{year}, account});
  if (!rows) return std::nullopt;
  std::vector<Decimal> signed_amounts;
  signed_amounts.reserve(rows->size());
  for (const storage::Row& r : *rows) {
    // Debits count positive and credits negative: a debit of 100.00 and a credit of 30.50 give
    // 69.50. One unreadable line gives up the whole figure, since a sum without it would look like
    // a real balance.
    auto amount = stored_signed_amount(r.str(0), r.str(1));
    if (!amount) return std::nullopt;
    signed_amounts.push_back(*amount);
  }
  auto balance = Decimal::sum(signed_amounts);
  if (!balance) return std::nullopt;
  return balance->to_string();
}

// The assets that depreciate in the year while the year's posting is not
// made, asked of the posting itself: its one booking holds them all, whatever
// their accounts, and a hand booking on an expense account is no posting.
std::optional<std::int64_t> assets_missing_depreciation(storage::Connection& conn,
                                                        const std::string& company,
                                                        std::int32_t year) {
  // The order matters: a posting that exists answers 0 at once, and the charges are worked out
  // just for a year without one. Three charges and no posting give 3.
  auto posted = fixed_assets::find_depreciation_posting(conn, company, year);
  if (!posted) return std::nullopt;
  if (*posted) return 0;
  auto charges = fixed_assets::depreciation_charges(conn, company, year);
  if (!charges) return std::nullopt;
  return static_cast<std::int64_t>(charges->size());
}

// Reads, merges and stores one step in one write transaction, so two
// simultaneous changes of the same step cannot lose each other's fields.
storage::Result<ChecklistEntry> merge_checklist_step(storage::Connection& conn,
                                                     const std::string& company, std::int32_t year,
                                                     const std::string& step_key,
                                                     const ChecklistStepChange& body,
                                                     const std::optional<std::string>& user,
                                                     const std::string& now) {
  // Immediate takes SQLite's write lock before the read below. If the lock came with the write,
  // two callers could both merge into the same old row.
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto row = conn.query_one(
      "SELECT completed_at, completed_by, marked_na, notes FROM year_end_checklist "
      "WHERE company_id = ?1 AND fiscal_year = ?2 AND step_key = ?3",
      {company, std::int64_t{year}, step_key});
  if (!row) return std::unexpected(std::move(row.error()));
  ChecklistEntry e;
  // Without a row the defaults stay, so the first change of a step goes through the same merge as
  // later ones.
  if (*row) {
    e.completed_at = storage::columns::string_at(**row, 0);
    e.completed_by = storage::columns::string_at(**row, 1);
    e.marked_na = (**row).int64(2) != 0;
    e.notes = storage::columns::string_at(**row, 3);
  }
  // Not applicable is handled before completed, so when a change sets both to true the tick wins:
  // the flag is set, then cleared again as the time and user are recorded. Setting either one to
  // true removes the other, which keeps a step from being ticked and not applicable at once.
  // Setting the flag to false clears just the flag and does not bring back a tick it removed
  // earlier.
  if (body.marked_na) {
    e.marked_na = *body.marked_na;
    if (e.marked_na) {
      e.completed_at.reset();
      e.completed_by.reset();
    }
  }
  if (body.completed) {
    if (*body.completed) {
      // Ticking a step that is already ticked replaces the earlier time and user. Without a `user`
      // the step is ticked but has no name to show.
      e.completed_at = now;
      e.completed_by = user;
      e.marked_na = false;
    } else {
      // Unticking leaves marked_na alone, so a step marked not applicable stays so.
      e.completed_at.reset();
      e.completed_by.reset();
    }
  }
  // An empty text is a value too and replaces the stored notes.
  if (body.notes) e.notes = body.notes;
  // Binds an absent text as SQL NULL, so that an unticked step is not stored with an empty time or
  // user.
  const auto text_value = [](const std::optional<std::string>& t) -> storage::Value {
    return t ? storage::Value(*t) : storage::Value(storage::Null{});
  };
  // Writes every field of the merged entry, not just the changed ones. This keeps the untouched
  // fields because the entry started from the stored row. The conflict clause needs a unique key
  // on company, year and step.
  auto stored = conn.execute(
      R"(
      INSERT INTO year_end_checklist
             (company_id, fiscal_year, step_key, completed_at, completed_by, marked_na, notes)
      VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)
      ON CONFLICT (company_id, fiscal_year, step_key) DO UPDATE SET
             completed_at = excluded.completed_at, completed_by = excluded.completed_by,
             marked_na = excluded.marked_na, notes = excluded.notes)",
      {company, std::int64_t{year}, step_key, text_value(e.completed_at),
       text_value(e.completed_by), std::int64_t{e.marked_na ? 1 : 0}, text_value(e.notes)});
  if (!stored) return std::unexpected(std::move(stored.error()));
  // The merged entry is returned after a successful commit, still without the ticker's name, which
  // update_checklist_step adds.
  if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
  return e;
}

}  // namespace

// Compares the whole key exactly, upper and lower case included.
bool is_checklist_step(std::string_view key) {
  return std::ranges::find(CHECKLIST_STEP_KEYS, key) != CHECKLIST_STEP_KEYS.end();
}

ChecklistFigures load_checklist_figures(storage::Connection& conn, std::string_view company_id,
                                        std::int32_t year) {
  const std::string company(company_id);
  // The fiscal year's own days (of a year from April, 1 April to 31 March);
  // a year whose days leave the calendar holds nothing.
  const auto days = journal::fiscal_year_days_of(conn, company, year);
  const storage::Value first = days ? days->first_day.to_string() : std::string();
  const storage::Value last = days ? days->last_day.to_string() : std::string();
  const storage::Value c = company;
  const storage::Value y = std::int64_t{year};
  ChecklistFigures f;
  // The dates compare as text and both bounds are included. Cutting the stored value to its first
  // ten characters drops a time part, which would otherwise sort an entry of the last day after ?3
  // and leave it out. The mail count below works the same way.
  f.unbooked_bank_lines =
      count_of(conn,
               "SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = ?1 "
               "AND status = 'unbooked' AND substr(statement_date, 1, 10) BETWEEN ?2 AND ?3",
               {c, first, last});
  f.pending_mail =
      count_of(conn,
               "SELECT COUNT(*) FROM mailbox_messages WHERE company_id = ?1 "
               "AND status = 'pending' AND substr(received_at, 1, 10) BETWEEN ?2 AND ?3",
               {c, first, last});
  f.assets_missing_depreciation = assets_missing_depreciation(conn, company, year);
  // This count is not tied to the year, so it can be above zero while no asset is missing its
  // depreciation.
  f.depreciable_assets = count_of(
      conn,
      "SELECT COUNT(*) FROM fixed_assets WHERE company_id = ?1 AND depreciation_method != 'none'",
      {c});
  // The returns are calendar months or quarters: those overlapping the fiscal
  // year's days (of a year from May, April-June to April-June of the next
  // year), whatever the year's start; a calendar year's are its four quarters.
  if (days) {
    // The three VAT figures are set together or stay empty together, so an unknown state is not
    // mistaken for returns that are not filed.
    if (auto over = vat::returns_over_days(conn, company, days->first_day, days->last_day)) {
      f.quarters_filed = over->quarters;
      f.months_filed = over->months;
      f.vat_returns_filed = over->all_filed;
    }
  }
  // Periods are matched by the fiscal year's number and do not depend on `days`. The two counts
  // are read as a pair, such as 7 closed of 12; a year without any periods gives 0 of 0, so equal
  // counts alone do not show that something was closed.
  f.closed_periods = count_of(conn,
                              "SELECT COUNT(*) FROM fiscal_periods WHERE company_id = ?1 "
                              "AND fiscal_year = ?2 AND status = 'Closed'",
                              {c, y});
  f.all_periods = count_of(
      conn, "SELECT COUNT(*) FROM fiscal_periods WHERE company_id = ?1 AND fiscal_year = ?2",
      {c, y});
  f.drawings_balance = drawings_balance(conn, company, year);
  return f;
}

storage::Result<ChecklistEntries> load_checklist_entries(storage::Connection& conn,
                                                         std::string_view company_id,
                                                         std::int32_t year) {
  // The LEFT JOIN keeps steps that have no ticker, such as those marked not applicable or holding
  // just notes, and steps whose user no longer exists. An inner join would drop them.
  auto rows = conn.query(R"(
      SELECT c.step_key, c.completed_at, c.completed_by, c.marked_na, c.notes,
             u.display_name AS completed_by_display_name, u.username AS completed_by_username
        FROM year_end_checklist c LEFT JOIN users u ON u.id = c.completed_by
       WHERE c.company_id = ?1 AND c.fiscal_year = ?2)",
                         {std::string(company_id), std::int64_t{year}});
  if (!rows) return std::unexpected(std::move(rows.error()));
  ChecklistEntries entries;
  for (const storage::Row& r : *rows) {
    ChecklistEntry e;
    e.completed_at = storage::columns::string_at(r, 1);
    e.completed_by = storage::columns::string_at(r, 2);
    e.marked_na = r.int64(3) != 0;
    e.notes = storage::columns::string_at(r, 4);
    e.completed_by_name = ticked_by_name(e.completed_by, storage::columns::string_at(r, 5),
                                         storage::columns::string_at(r, 6));
    entries.emplace(r.str(0), std::move(e));
  }
  // A step without a stored row is absent from the map, so a lookup that finds nothing stands for
  // a default ChecklistEntry.
  return entries;
}

storage::Result<ChecklistEntry> update_checklist_step(storage::Connection& conn,
                                                      const std::string& company, std::int32_t year,
                                                      const std::string& step_key,
                                                      const ChecklistStepChange& change,
                                                      const std::optional<std::string>& user,
                                                      const std::string& now) {
  auto entry = merge_checklist_step(conn, company, year, step_key, change, user, now);
  if (!entry) return entry;
  // Names the stored ticker, who need not be `user`: when one person changes the notes of a step
  // that another has ticked, the answer carries the other's name.
  if (entry->completed_by) {
    std::optional<std::string> display_name;
    std::optional<std::string> username;
    auto who = conn.query_one("SELECT display_name, username FROM users WHERE id = ?1",
                              {*entry->completed_by});
    // The change is already committed here, so a failed lookup or an unknown user is not reported
    // as an error. Both names then stay empty and the id serves as the name.
    if (who && *who) {
      display_name = storage::columns::string_at(**who, 0);
      username = storage::columns::string_at(**who, 1);
    }
    entry->completed_by_name = ticked_by_name(entry->completed_by, display_name, username);
  }
  return entry;
}

}  // namespace tallvane::companies
