/*
 * Reads one page of an account's posted lines together with the number of such lines in the whole
 * year. Both queries take company, account and year as their first three parameters, and the page
 * query adds limit and offset. An error in either one is returned instead of a partly filled page.
 */
#include "ledger/account_entries.hpp"

#include <utility>

namespace tallvane::ledger {

namespace {

// Booking id and line number settle the order within one date, so lines keep their place from page
// to page. load_account_entries reads the columns by position, so a change to this list must be
// made there too.
constexpr std::string_view kAccountEntriesSql = R"(
SELECT tl.transaction_id, tl.line_nr, t.journal_id, t.date AS tx_date,
       t.description AS tx_desc, tl.description, tl.amount, tl.debit_credit,
       tl.relation_id, tl.doc_ref
  FROM transaction_lines tl
  JOIN transactions t ON tl.company_id = t.company_id AND tl.transaction_id = t.id
 WHERE tl.company_id = ?1 AND tl.account_id = ?2 AND t.fiscal_year = ?3 AND t.is_posted = 1
 ORDER BY t.date, t.id, tl.line_nr
 LIMIT ?4 OFFSET ?5)";

// The join and the filter must stay equal to those above, or the total no longer fits the pages.
constexpr std::string_view kAccountEntriesCountSql = R"(
SELECT COUNT(*)
  FROM transaction_lines tl
  JOIN transactions t ON tl.company_id = t.company_id AND tl.transaction_id = t.id
 WHERE tl.company_id = ?1 AND tl.account_id = ?2 AND t.fiscal_year = ?3 AND t.is_posted = 1)";

}  // namespace

storage::Result<AccountEntriesPage> load_account_entries(storage::Connection& conn,
                                                         std::string_view company_id,
                                                         std::string_view account_id,
                                                         std::int32_t fiscal_year,
                                                         std::int64_t limit, std::int64_t offset) {
  const std::vector<storage::Value> keys{std::string(company_id), std::string(account_id),
                                         std::int64_t{fiscal_year}};
  std::vector<storage::Value> params = keys;
  params.emplace_back(limit);
  params.emplace_back(offset);
  auto rows = conn.query(kAccountEntriesSql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto count = conn.query_one(kAccountEntriesCountSql, keys);
  if (!count) return std::unexpected(std::move(count.error()));

  AccountEntriesPage page;
  // The total ignores limit and offset: with 120 lines, limit 50 and offset 100, items holds 20
  // and total is 120.
  page.total = *count ? (*count)->int64(0) : 0;
  page.items.reserve(rows->size());
  for (const storage::Row& row : *rows) {
    AccountEntry e;
    e.transaction_id = row.int64(0);
    e.line_nr = row.int64(1);
    e.journal_id = row.str(2);
    e.date = row.str(3);
    e.tx_description = row.str(4);
    e.description = row.str(5);
    e.amount = row.str(6);
    e.debit_credit = row.str(7);
    e.relation_id = row.text(8);
    e.doc_ref = row.text(9);
    page.items.push_back(std::move(e));
  }
  return page;
}

}  // namespace tallvane::ledger
