/*
 * Keeps the analysis values of a company: listing, creating, changing and deleting them, and
 * counting where they are used. Codes and names are trimmed and checked before any statement runs,
 * while status, dimension and uniqueness are left to the table's own constraints. Changing and
 * deleting both take the number of affected rows as the test for whether the value exists.
 * Deleting looks at the line tags first, so that a value in use gets its own error.
 */
#include "analysis/values.hpp"

#include <utility>

#include "analysis/analysis_text.hpp"
#include "core/uuid.hpp"

namespace tallvane::analysis {

namespace {

using storage::DomainError;

// Code and name share this key, so the error does not tell which of the two was empty.
constexpr std::string_view kValueCodeOrNameEmpty = "error.analysis.value.code_or_name_empty";

// Columns are read by name, so a query feeding this must select all thirteen of them, in any
// order. Those read with text() may be NULL and land in optionals.
AnalysisValue read_value_row(const storage::Row& row) {
  return AnalysisValue{.id = row.str("id"),
                       .dimension_id = row.str("dimension_id"),
                       .code = row.str("code"),
                       .name = row.str("name"),
                       .description = row.text("description"),
                       .parent_id = row.text("parent_id"),
                       .status = row.str("status"),
                       .start_date = row.text("start_date"),
                       .end_date = row.text("end_date"),
                       .lead_user_id = row.text("lead_user_id"),
                       .budget_amount = row.text("budget_amount"),
                       .created_at = row.str("created_at"),
                       .updated_at = row.str("updated_at")};
}

}  // namespace

// Gives 3 + 32 = 35 characters; the prefix is part of the stored id.
std::string new_value_id() { return "av_" + core::new_uuid_v4_simple(); }

storage::Result<std::vector<AnalysisValue>> list_values(
    storage::Connection& conn, std::string_view company_id,
    const std::optional<std::string>& dimension_id, bool include_archived) {
  // An absent dimension and an empty one fall together here, and both mean no filter.
  const std::string dimension = dimension_id.value_or("");
  // Flags switch the conditions off, so one fixed statement serves every combination. With no
  // dimension ?2 is 0 and the test on ?3 no longer matters; with archived values included ?4 is 1
  // and the status is not looked at. A call for dimension D without archived values binds 1, D, 0
  // and gets only the active values of D.
  auto rows = conn.query(
      "SELECT id, dimension_id, code, name, description, parent_id, status, start_date, "
      "end_date, lead_user_id, budget_amount, created_at, updated_at FROM analysis_values "
      "WHERE company_id = ?1 AND (?2 = 0 OR dimension_id = ?3) AND (?4 = 1 OR status = 'active') "
      "ORDER BY code",
      {std::string(company_id), std::int64_t{dimension.empty() ? 0 : 1}, dimension,
       std::int64_t{include_archived ? 1 : 0}});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<AnalysisValue> out;
  out.reserve(rows->size());
  for (const storage::Row& row : *rows) out.push_back(read_value_row(row));
  return out;
}

storage::Result<std::string> create_value(storage::Connection& conn, std::string_view company_id,
                                          const NewValue& value) {
  // The code is judged before the name, and both before the insert, so a refused value leaves
  // nothing behind.
  auto code = trimmed_required(value.code, kValueCodeOrNameEmpty);
  if (!code) return std::unexpected(std::move(code.error()));
  auto name = trimmed_required(value.name, kValueCodeOrNameEmpty);
  if (!name) return std::unexpected(std::move(name.error()));
  // Made here and not by the database, so it can be returned without reading the new row back.
  std::string id = new_value_id();
  // Status and both timestamps are not in the column list, so they come from the table's defaults.
  auto written = conn.execute(
      "INSERT INTO analysis_values (id, company_id, dimension_id, code, name, description, "
      "parent_id, start_date, end_date, lead_user_id, budget_amount) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
      {id, std::string(company_id), value.dimension_id, std::move(*code), std::move(*name),
       text_or_null(value.description), text_or_null(value.parent_id),
       text_or_null(value.start_date), text_or_null(value.end_date),
       text_or_null(value.lead_user_id), text_or_null(value.budget_amount)});
  if (!written) return std::unexpected(std::move(written.error()));
  return id;
}

storage::Result<void> update_value(storage::Connection& conn, std::string_view company_id,
                                   std::string_view id, const ValueChanges& changes,
                                   std::string_view changed_at) {
  auto code = trimmed_if_given(changes.code, kValueCodeOrNameEmpty);
  if (!code) return std::unexpected(std::move(code.error()));
  auto name = trimmed_if_given(changes.name, kValueCodeOrNameEmpty);
  if (!name) return std::unexpected(std::move(name.error()));
  // Two ways of keeping a stored value are at work. Code, name and status cannot be cleared, so
  // NULL can stand for "not given" and COALESCE falls back to the column. For the clearable
  // columns NULL is itself a new value, so a flag goes before each text: a description not given
  // binds flag 0 and stays, one given as an empty inner optional binds 1 and NULL and is cleared,
  // and "x" binds 1 and "x". The parameters must stay in the order of the numbers in the
  // statement.
  auto changed = conn.execute(
      "UPDATE analysis_values SET code = COALESCE(?1, code), name = COALESCE(?2, name), "
      "description = CASE WHEN ?3 = 1 THEN ?4 ELSE description END, "
      "parent_id = CASE WHEN ?5 = 1 THEN ?6 ELSE parent_id END, "
      "status = COALESCE(?7, status), "
      "start_date = CASE WHEN ?8 = 1 THEN ?9 ELSE start_date END, "
      "end_date = CASE WHEN ?10 = 1 THEN ?11 ELSE end_date END, "
      "lead_user_id = CASE WHEN ?12 = 1 THEN ?13 ELSE lead_user_id END, "
      "budget_amount = CASE WHEN ?14 = 1 THEN ?15 ELSE budget_amount END, updated_at = ?16 "
      "WHERE company_id = ?17 AND id = ?18",
      {std::move(*code), std::move(*name), given_flag(changes.description),
       cleared_or_text(changes.description), given_flag(changes.parent_id),
       cleared_or_text(changes.parent_id), text_or_null(changes.status),
       given_flag(changes.start_date), cleared_or_text(changes.start_date),
       given_flag(changes.end_date), cleared_or_text(changes.end_date),
       given_flag(changes.lead_user_id), cleared_or_text(changes.lead_user_id),
       given_flag(changes.budget_amount), cleared_or_text(changes.budget_amount),
       std::string(changed_at), std::string(company_id), std::string(id)});
  if (!changed) return std::unexpected(std::move(changed.error()));
  // SQLite counts the rows the condition matched, even when their contents stay the same. A change
  // with no members given still finds its row and moves updated_at, so 0 means that the company
  // has no such value.
  if (*changed == 0) return storage::fail(DomainError::not_found("AnalysisValue", std::string(id)));
  return {};
}

storage::Result<void> delete_value(storage::Connection& conn, std::string_view company_id,
                                   std::string_view id) {
  // The count and the delete in one write transaction, so a tag written
  // between them cannot turn the answer into a foreign-key failure.
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Asked before the delete, so that a used value is answered with its own key and not with a
  // general constraint error.
  auto used = conn.query_one(
      "SELECT COUNT(*) FROM transaction_line_analysis WHERE company_id = ?1 AND value_id = ?2",
      {std::string(company_id), std::string(id)});
  if (!used) return std::unexpected(std::move(used.error()));
  if (*used && (*used)->int64(0) > 0)
    return storage::fail(DomainError::validation("error.analysis.value.in_use"));
  auto deleted = conn.execute("DELETE FROM analysis_values WHERE company_id = ?1 AND id = ?2",
                              {std::string(company_id), std::string(id)});
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  // An unknown id has no tags either, so it passes the check above and is only found out here, by
  // the delete touching no row.
  if (*deleted == 0) return storage::fail(DomainError::not_found("AnalysisValue", std::string(id)));
  return tx->commit();
}

storage::Result<ValueUsage> value_usage(storage::Connection& conn, std::string_view company_id,
                                        std::string_view value_id) {
  // The value's tags in booking order from its covering index: its bookings
  // are counted as the booking number changes. COUNT(DISTINCT ...) kept a
  // temporary tree of every number and took four times as long.
  ValueUsage usage;
  // The starting 0 is no booking number; it is not compared with until a first row has been seen.
  std::int64_t last = 0;
  auto scanned = conn.scan(
      "SELECT transaction_id FROM transaction_line_analysis WHERE company_id = ?1 AND "
      "value_id = ?2 ORDER BY transaction_id",
      {std::string(company_id), std::string(value_id)}, [&](const storage::Cursor& r) {
        const std::int64_t booking = r.int64(0);
        // The first row always opens a booking, even one numbered 0. Bookings 7, 7, 9 give 1, 1, 2
        // transactions and end with 3 lines. This holds only while the rows come sorted: 7, 9, 7
        // would count 3.
        if (usage.lines == 0 || booking != last) ++usage.transactions;
        last = booking;
        // Raised after the test above, which relies on it still being 0 at the first row.
        ++usage.lines;
        return true;
      });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  return usage;
}

}  // namespace tallvane::analysis
