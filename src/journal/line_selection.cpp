/*
 * Turns one filter into SQL text and a matching list of bound values, and uses them to count, list
 * or move booked lines. The helpers append conditions that begin with AND, so they need a WHERE
 * before them, and the company's id is bound ahead of the filter's values. Placeholders are
 * positional: a condition and its value must be added together and in the same order. Reads join
 * bookings to lines and take the full filter, while the filtered updates choose bookings in a
 * subquery and take only the booking fields.
 */
#include "journal/line_selection.hpp"

#include "storage/long_write.hpp"

#include <string>
#include <utility>

namespace tallvane::journal {

namespace {

// The conditions of the booking fields, on alias t, with their values in the
// order of the text.
void append_booking_conditions(std::string& sql, std::vector<storage::Value>& params,
                               const LineFilter& filter) {
  // An unset field adds nothing. With journal 10 and year 2024 set, the text gains a journal and
  // then a year condition, and the values gain 10 and 2024 in that order.
  if (filter.journal_id) {
    sql += " AND t.journal_id = ?";
    params.emplace_back(*filter.journal_id);
  }
  if (filter.date_from) {
    // Comparing text follows the calendar because year, month and day stand in that order at fixed
    // width: 2025-02-10 sorts after 2025-01-31. Both bounds are included.
    sql += " AND t.date >= ?";
    params.emplace_back(*filter.date_from);
  }
  if (filter.date_to) {
    sql += " AND t.date <= ?";
    params.emplace_back(*filter.date_to);
  }
  if (filter.fiscal_year) {
    sql += " AND t.fiscal_year = ?";
    params.emplace_back(std::int64_t{*filter.fiscal_year});
  }
  if (filter.relation_id) {
    // The relation may be on any line, but the whole booking is chosen: with it on one of three
    // lines, all three stay selected. Alias tl2 keeps this lookup apart from an outer tl.
    sql +=
        " AND EXISTS (SELECT 1 FROM transaction_lines tl2 WHERE tl2.company_id = t.company_id "
        "AND tl2.transaction_id = t.id AND tl2.relation_id = ?)";
    params.emplace_back(*filter.relation_id);
  }
}

// `key` becomes part of the SQL text, so it must be a column name written in code; only the two
// bounds are bound as values.
void append_key_range(std::string& sql, std::vector<storage::Value>& params,
                      const LineFilter& filter, std::string_view key) {
  if (!filter.line_keys) return;
  sql += " AND ";
  sql += key;
  sql += " BETWEEN ? AND ?";
  params.emplace_back(filter.line_keys->first);
  params.emplace_back(filter.line_keys->second);
}

void append_line_conditions(std::string& sql, std::vector<storage::Value>& params,
                            const LineFilter& filter) {
  append_booking_conditions(sql, params, filter);
  if (filter.account_id) {
    sql += " AND tl.account_id = ?";
    params.emplace_back(*filter.account_id);
  }
  // An empty list means no restriction, not an empty selection. Where account_id is set too, both
  // must hold: account 1000 with the list 2000, 3000 selects nothing.
  if (!filter.any_account_of.empty()) {
    sql += " AND tl.account_id IN (";
    for (std::size_t i = 0; i < filter.any_account_of.size(); ++i) {
      sql += i == 0 ? "?" : ", ?";
      params.emplace_back(filter.any_account_of[i]);
    }
    sql += ")";
  }
  append_key_range(sql, params, filter, "tl.rowid");
}

// The LEFT JOIN keeps lines whose period has no row; an inner join would drop them from sample and
// counts. Their status is NULL, which the queries read as Open.
constexpr std::string_view kSelectedLinesFrom =
    " FROM transactions t JOIN transaction_lines tl ON tl.company_id = t.company_id "
    "AND tl.transaction_id = t.id LEFT JOIN fiscal_periods p ON p.company_id = t.company_id "
    "AND p.fiscal_year = t.fiscal_year AND p.period_number = t.period_number "
    "WHERE t.company_id = ?";

}  // namespace

storage::Result<LineSelection> select_lines(storage::Connection& conn, std::string_view company_id,
                                            const LineFilter& filter, std::int64_t limit) {
  LineSelection out;
  // The limit cuts the sample alone: with 1200 matching lines and a limit of 50, 50 are listed and
  // line_count is still 1200.
  if (limit > 0) {
    std::string sql =
        "SELECT t.id, t.date, t.journal_id, t.description, tl.account_id, tl.amount, "
        "tl.debit_credit, t.fiscal_year, t.period_number, COALESCE(p.status, 'Open')";
    sql += kSelectedLinesFrom;
    std::vector<storage::Value> params{std::string(company_id)};
    append_line_conditions(sql, params, filter);
    sql += " ORDER BY t.date DESC, t.id DESC, tl.line_nr LIMIT ?";
    params.emplace_back(limit);
    auto rows = conn.query(sql, params);
    if (!rows) return storage::fail(std::move(rows.error()));
    out.sample.reserve(rows->size());
    for (const storage::Row& row : *rows) {
      out.sample.push_back(
          SelectedLine{row.int64(0), row.str(1), row.str(2), row.str(3), row.str(4), row.str(5),
                       row.str(6), static_cast<std::int32_t>(row.int64(7)),
                       static_cast<std::int32_t>(row.int64(8)), row.str(9) == "Closed"});
    }
  }
  // Three selected lines of one booking count as one booking and three lines. SUM over no lines is
  // NULL, so the outer COALESCE makes it 0.
  std::string sql =
      "SELECT COUNT(DISTINCT t.id), COUNT(*), "
      "COALESCE(SUM(CASE WHEN COALESCE(p.status, 'Open') = 'Closed' THEN 1 ELSE 0 END), 0)";
  sql += kSelectedLinesFrom;
  std::vector<storage::Value> params{std::string(company_id)};
  append_line_conditions(sql, params, filter);
  auto row = conn.query_one(sql, params);
  if (!row) return storage::fail(std::move(row.error()));
  if (*row) {
    out.transaction_count = (*row)->int64(0);
    out.line_count = (*row)->int64(1);
    out.closed_count = (*row)->int64(2);
  }
  return out;
}

storage::Result<std::vector<std::int64_t>> selected_booking_ids(storage::Connection& conn,
                                                                std::string_view company_id,
                                                                const LineFilter& filter) {
  std::string sql =
      "SELECT DISTINCT t.id FROM transactions t JOIN transaction_lines tl "
      "ON tl.company_id = t.company_id AND tl.transaction_id = t.id WHERE t.company_id = ?";
  std::vector<storage::Value> params{std::string(company_id)};
  append_line_conditions(sql, params, filter);
  sql += " ORDER BY t.id";
  auto rows = conn.query(sql, params);
  if (!rows) return storage::fail(std::move(rows.error()));
  std::vector<std::int64_t> out;
  out.reserve(rows->size());
  for (const storage::Row& row : *rows) out.push_back(row.int64(0));
  return out;
}

storage::Result<std::int64_t> move_selected_lines(storage::Connection& conn,
                                                  std::string_view company_id,
                                                  const LineFilter& filter,
                                                  std::string_view from_account,
                                                  std::string_view to_account) {
  std::string sql =
      "UPDATE transaction_lines SET account_id = ? WHERE company_id = ? AND account_id = ? "
      "AND transaction_id IN (SELECT t.id FROM transactions t WHERE t.company_id = ?";
  std::vector<storage::Value> params{std::string(to_account), std::string(company_id),
                                     std::string(from_account), std::string(company_id)};
  // Line conditions cannot go in here: they name tl, which this subquery does not have.
  append_booking_conditions(sql, params, filter);
  sql += ")";
  return conn.execute(sql, params);
}

storage::Result<std::int64_t> move_selected_lines(storage::Connection& conn,
                                                  std::string_view company_id,
                                                  const LineFilter& filter,
                                                  const std::vector<AccountMove>& moves) {
  // Without a move the CASE below would have no WHEN, which is not valid SQL.
  if (moves.empty()) return std::int64_t{0};
  // One statement: every line's new account is chosen from its old one.
  std::string sql = "UPDATE transaction_lines SET account_id = CASE account_id";
  std::vector<storage::Value> params;
  // CASE tests the account a line had before the update and stops at the first match. With moves
  // 1000 to 2000 and 2000 to 3000, a line on 1000 ends on 2000.
  for (const AccountMove& move : moves) {
    sql += " WHEN ? THEN ?";
    params.emplace_back(move.from_account);
    params.emplace_back(move.to_account);
  }
  sql += " ELSE account_id END WHERE company_id = ? AND account_id IN (";
  params.emplace_back(std::string(company_id));
  // Limits the update, and so the returned count, to lines on a source account. The sources are
  // bound again here: two moves bind 4 values in the CASE, the company, then these 2.
  for (std::size_t i = 0; i < moves.size(); ++i) {
    sql += i == 0 ? "?" : ", ?";
    params.emplace_back(moves[i].from_account);
  }
  sql += ") AND transaction_id IN (SELECT t.id FROM transactions t WHERE t.company_id = ?";
  params.emplace_back(std::string(company_id));
  append_booking_conditions(sql, params, filter);
  sql += ")";
  return conn.execute(sql, params);
}

storage::Result<std::vector<std::int64_t>> selected_line_keys(storage::Connection& conn,
                                                              std::string_view company_id,
                                                              const LineFilter& filter) {
  std::string sql =
      "SELECT tl.rowid FROM transactions t JOIN transaction_lines tl "
      "ON tl.company_id = t.company_id AND tl.transaction_id = t.id WHERE t.company_id = ?";
  std::vector<storage::Value> params{std::string(company_id)};
  append_line_conditions(sql, params, filter);
  sql += " ORDER BY tl.rowid";
  std::vector<std::int64_t> out;
  auto read = conn.scan(sql, params, [&](const storage::Cursor& row) {
    out.push_back(row.int64(0));
    return true;
  });
  if (!read) return storage::fail(std::move(read.error()));
  return out;
}

storage::Result<std::int64_t> move_lines(storage::Connection& conn, std::string_view company_id,
                                         const std::vector<std::int64_t>& keys,
                                         const AccountMove& move) {
  if (keys.empty()) return std::int64_t{0};
  // json_each unpacks the keys from one bound value, so the statement has four parameters however
  // many keys there are. The source account is tested again: a line that has left it since the
  // keys were read is skipped and not counted.
  return conn.execute(
      "UPDATE transaction_lines SET account_id = ?1 WHERE company_id = ?2 AND account_id = ?3 "
      "AND rowid IN (SELECT value FROM json_each(?4))",
      {move.to_account, std::string(company_id), move.from_account,
       storage::key_list_json(keys)});
}

storage::Result<std::vector<std::string>> selected_booking_dates(storage::Connection& conn,
                                                                 std::string_view company_id,
                                                                 const LineFilter& filter) {
  std::string sql = "SELECT DISTINCT t.date";
  sql += kSelectedLinesFrom;
  std::vector<storage::Value> params{std::string(company_id)};
  append_line_conditions(sql, params, filter);
  // This condition binds no value, so it can follow the filter's. A date drops out only when all
  // its selected bookings lie outside periods 1 to 12; a single one inside keeps it.
  sql += " AND t.period_number BETWEEN 1 AND 12 ORDER BY t.date";
  auto rows = conn.query(sql, params);
  if (!rows) return storage::fail(std::move(rows.error()));
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const storage::Row& row : *rows) out.push_back(row.str(0));
  return out;
}

}  // namespace tallvane::journal
