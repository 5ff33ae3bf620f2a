/*
 * Writes, removes and reads the analysis values attached to single booking lines. A batch goes
 * through one write transaction in which each item is checked and then written before the next is
 * looked at, so a later item meets the rows of the earlier ones. Removal and the two listings are
 * single statements and begin no transaction here. Both listings join the tag rows to their
 * dimension and value within the same company, so codes and names are those stored at the time of
 * reading. Database errors are handed on to the caller unchanged.
 */
#include "analysis/line_tags.hpp"

#include <utility>

namespace tallvane::analysis {

namespace {

using storage::DomainError;

// The item's checks, on the batch's own transaction.
storage::Result<void> check_tag_item(storage::Connection& conn, const std::string& company,
                                     const TagItem& item) {
  // The lookup is by company as well as id, so another company's value looks the same as one that
  // does not exist.
  auto value =
      conn.query_one("SELECT dimension_id FROM analysis_values WHERE company_id = ?1 AND id = ?2",
                     {company, item.value_id});
  if (!value) return std::unexpected(std::move(value.error()));
  // The outer result tells whether the query ran, the inner optional whether a row came back,
  // hence the two dereferences. A value stored under dimension A but sent with dimension B is
  // refused here, and so is an unknown value, both with the same key.
  if (!*value || (*value)->str(0) != item.dimension_id)
    return storage::fail(DomainError::validation("error.invalid_reference|field=value_id"));
  auto booking = conn.query_one("SELECT 1 FROM transactions WHERE company_id = ?1 AND id = ?2",
                                {company, item.transaction_id});
  if (!booking) return std::unexpected(std::move(booking.error()));
  // An unknown booking is left to the foreign key, which names it as such.
  if (!*booking) return {};
  // Reached only for a booking that exists, so an empty answer here can only mean a wrong line
  // number.
  auto line = conn.query_one(
      "SELECT 1 FROM transaction_lines WHERE company_id = ?1 AND transaction_id = ?2 "
      "AND line_nr = ?3",
      {company, item.transaction_id, item.line_nr});
  if (!line) return std::unexpected(std::move(line.error()));
  if (!*line)
    return storage::fail(DomainError::validation("error.invalid_reference|field=line_nr"));
  return {};
}

}  // namespace

storage::Result<void> tag_lines(storage::Connection& conn, std::string_view company_id,
                                const std::vector<TagItem>& items) {
  if (items.empty()) return {};
  // Copied once for the whole batch, since the statement parameters take an owned string and not a
  // view.
  const std::string company(company_id);
  // Immediate takes SQLite's write lock at the start instead of at the first insert. No other
  // connection can then change a value or a line between an item's check and its write.
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  for (const TagItem& item : items) {
    // A refusal returns before the commit, so the rows already written for earlier items are not
    // kept.
    if (auto ok = check_tag_item(conn, company, item); !ok) return ok;
    auto written = conn.execute(
        "INSERT OR REPLACE INTO transaction_line_analysis (company_id, transaction_id, line_nr, "
        "dimension_id, value_id) VALUES (?1, ?2, ?3, ?4, ?5)",
        {company, item.transaction_id, item.line_nr, item.dimension_id, item.value_id});
    if (!written) return std::unexpected(std::move(written.error()));
  }
  // The writes count only once this succeeds; a failed commit is the result of the whole batch.
  return tx->commit();
}

storage::Result<void> untag_line(storage::Connection& conn, std::string_view company_id,
                                 std::int64_t transaction_id, std::int64_t line_nr,
                                 std::string_view dimension_id) {
  // The value is not part of the condition: whichever value the line carries in this dimension
  // goes. The number of deleted rows is not looked at, which is what makes a missing tag a
  // success.
  auto deleted = conn.execute(
      "DELETE FROM transaction_line_analysis WHERE company_id = ?1 AND transaction_id = ?2 "
      "AND line_nr = ?3 AND dimension_id = ?4",
      {std::string(company_id), transaction_id, line_nr, std::string(dimension_id)});
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return {};
}

storage::Result<std::vector<LineTag>> list_line_tags(storage::Connection& conn,
                                                     std::string_view company_id,
                                                     std::int64_t transaction_id,
                                                     std::int64_t line_nr) {
  // Dimension and value both have a code and a name, so the columns get aliases and are read back
  // by these. An alias changed here must change in the row reading below too.
  auto rows = conn.query(
      "SELECT tla.dimension_id, tla.value_id, d.code AS dim_code, d.name AS dim_name, "
      "v.code AS val_code, v.name AS val_name FROM transaction_line_analysis tla "
      "JOIN analysis_dimensions d ON d.company_id = tla.company_id AND d.id = tla.dimension_id "
      "JOIN analysis_values v ON v.company_id = tla.company_id AND v.id = tla.value_id "
      "WHERE tla.company_id = ?1 AND tla.transaction_id = ?2 AND tla.line_nr = ?3 "
      "ORDER BY d.sort_order, d.code",
      {std::string(company_id), transaction_id, line_nr});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<LineTag> out;
  out.reserve(rows->size());
  for (const storage::Row& row : *rows) {
    out.push_back(LineTag{.dimension_id = row.str("dimension_id"),
                          .dimension_code = row.str("dim_code"),
                          .dimension_name = row.str("dim_name"),
                          .value_id = row.str("value_id"),
                          .value_code = row.str("val_code"),
                          .value_name = row.str("val_name")});
  }
  return out;
}

storage::Result<std::vector<TransactionLineTag>> list_transaction_line_tags(
    storage::Connection& conn, std::string_view company_id, std::int64_t transaction_id) {
  // Same joins as for a single line, without the condition on the line number. The line number
  // leads the ordering, so the tags of one line stand together and a caller can group them in one
  // pass.
  auto rows = conn.query(
      "SELECT tla.line_nr, tla.dimension_id, tla.value_id, d.code AS dim_code, "
      "d.name AS dim_name, d.icon AS dim_icon, v.code AS val_code, v.name AS val_name "
      "FROM transaction_line_analysis tla "
      "JOIN analysis_dimensions d ON d.company_id = tla.company_id AND d.id = tla.dimension_id "
      "JOIN analysis_values v ON v.company_id = tla.company_id AND v.id = tla.value_id "
      "WHERE tla.company_id = ?1 AND tla.transaction_id = ?2 "
      "ORDER BY tla.line_nr, d.sort_order, d.code",
      {std::string(company_id), transaction_id});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<TransactionLineTag> out;
  out.reserve(rows->size());
  for (const storage::Row& row : *rows) {
    // The icon is read with text() into an optional, so a dimension without one gives an empty
    // member; the other text columns are expected to hold a value.
    out.push_back(TransactionLineTag{.line_nr = row.int64("line_nr"),
                                     .dimension_id = row.str("dimension_id"),
                                     .dimension_code = row.str("dim_code"),
                                     .dimension_name = row.str("dim_name"),
                                     .dimension_icon = row.text("dim_icon"),
                                     .value_id = row.str("value_id"),
                                     .value_code = row.str("val_code"),
                                     .value_name = row.str("val_name")});
  }
  return out;
}

}  // namespace tallvane::analysis
