/*
 * Reads and dismisses the bank lines whose status is 'unbooked'. The listing works out the offset,
 * takes the total from the count function, then fetches one page and turns its rows into
 * StagingLine values. Dismissal runs one guarded UPDATE per id inside one transaction. A storage
 * error ends the call and is moved up to the caller.
 */
#include "banking/staging_lines.hpp"

#include <utility>

namespace tallvane::banking {

namespace {

// The company and status filter must stay equal to the one in the page query below, or the total
// would count other lines than the pages show.
constexpr std::string_view kCountWaitingLinesSql =
    "SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = ?1 AND status = 'unbooked'";

// Reads by position: the indexes 0 to 12 follow the column order of the SELECT in
// list_waiting_staging_lines, so a column added in the middle there shifts the later indexes here.
StagingLine waiting_line_from_row(const storage::Row& row) {
  StagingLine line;
  line.id = row.int64(0);
  line.statement_date = row.str(1);
  line.amount = row.str(2);
  line.credit_debit = row.str(3);
  line.description = row.str(4);
  line.counterparty_name = row.text(5);
  line.counterparty_iban = row.text(6);
  line.bank_account_iban = row.text(7);
  line.suggested_account_id = row.text(8);
  line.suggested_relation_id = row.text(9);
  line.suggested_invoice_ref = row.text(10);
  line.imported_at = row.str(11);
  line.suggested_open_items = row.text(12);
  return line;
}

}  // namespace

storage::Result<std::int64_t> count_waiting_staging_lines(storage::Connection& conn,
                                                          std::string_view company) {
  auto row = conn.query_one(kCountWaitingLinesSql, {std::string(company)});
  if (!row) return storage::fail(std::move(row.error()));
  return *row ? (*row)->int64(0) : 0;
}

storage::Result<StagingPage> list_waiting_staging_lines(storage::Connection& conn,
                                                        std::string_view company,
                                                        const storage::ListParams& params) {
  auto offset = storage::page_offset(params);
  if (!offset) return storage::fail(std::move(offset.error()));
  auto total = count_waiting_staging_lines(conn, company);
  if (!total) return storage::fail(std::move(total.error()));
  // The id comes last in the sort to break ties between lines imported together with the same
  // statement date; without it LIMIT and OFFSET could show a line on two pages.
  auto rows = conn.query(
      "SELECT id, statement_date, amount, debit_credit, description, counterparty_name, "
      "counterparty_iban, bank_account_iban, suggested_account_id, suggested_relation_id, "
      "suggested_invoice_ref, imported_at, suggested_open_items FROM bank_staging_lines "
      "WHERE company_id = ?1 AND status = 'unbooked' "
      "ORDER BY imported_at DESC, statement_date DESC, id DESC LIMIT ?2 OFFSET ?3",
      {std::string(company), std::int64_t{params.per_page}, *offset});
  if (!rows) return storage::fail(std::move(rows.error()));
  StagingPage page;
  page.total = *total;
  page.items.reserve(rows->size());
  for (const storage::Row& row : *rows) page.items.push_back(waiting_line_from_row(row));
  return page;
}

storage::Result<std::int64_t> dismiss_staging_lines(storage::Connection& conn,
                                                    std::string_view company,
                                                    const std::vector<std::int64_t>& ids) {
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return storage::fail(std::move(tx.error()));
  std::int64_t count = 0;
  // The status condition makes a repeated id count once: for ids 7 and 7 the first UPDATE changes
  // one row, the second finds it dismissed and changes none, so the count is 1. An id of another
  // company adds 0 and is no error.
  for (const std::int64_t id : ids) {
    auto changed = tx->conn().execute(
        "UPDATE bank_staging_lines SET status = 'dismissed' "
        "WHERE company_id = ?1 AND id = ?2 AND status = 'unbooked'",
        {std::string(company), id});
    if (!changed) return storage::fail(std::move(changed.error()));
    count += *changed;
  }
  if (auto ok = tx->commit(); !ok) return storage::fail(std::move(ok.error()));
  return count;
}

}  // namespace tallvane::banking
