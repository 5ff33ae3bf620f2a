/*
 * Reads and writes a company's ledger accounts and derives two answers from them: an account's
 * balance over a fiscal year and which of a set of ids do not exist. Listing builds one condition
 * and uses it for both the count and the page, so the two agree on what matches. The balance loads
 * the account first, then adds its posted lines one at a time in checked decimal arithmetic.
 * Database errors are passed up as they came, and an unreadable row fails the whole call.
 */
#include "storage/ledger_accounts_repo.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "storage/delete_guard.hpp"
#include "storage/records/columns.hpp"
#include "storage/validation.hpp"
#include "storage/write_scope.hpp"

namespace tallvane::storage {

namespace {

// The only texts that ever reach ORDER BY.
std::string_view account_sort_column(const std::optional<std::string>& sort_by) {
  // An empty optional equals neither text, so a missing sort and an unknown one both fall back to
  // id. A column name cannot be bound as a parameter; returning fixed literals keeps the caller's
  // text out of the SQL.
  if (sort_by == "account_type") return "account_type";
  if (sort_by == "description") return "description";
  return "id";
}

// Each optional filter takes a flag and a value. Flag 0 makes its condition true for every row;
// with search "bank", ?2 is 1 and ?3 is "%bank%", matched against id or description. The fixed
// numbering lets one SQL text serve every combination of filters.
constexpr std::string_view kListCondition = R"sql(
    company_id = ?1
    AND (?2 = 0 OR id LIKE ?3 OR description LIKE ?3)
    AND (?4 = 0 OR account_type = ?5)
    AND (?6 = 0 OR category = ?7))sql";

}  // namespace

Result<std::optional<LedgerAccount>> get_ledger_account(Connection& conn,
                                                        std::string_view company_id,
                                                        std::string_view account_id) {
  auto row = conn.query_one("SELECT * FROM ledger_accounts WHERE company_id = ?1 AND id = ?2",
                            {std::string(company_id), std::string(account_id)});
  if (!row) return fail(row.error());
  if (!*row) return std::optional<LedgerAccount>();
  auto account = ledger_account_from_row(**row);
  if (!account) return fail(account.error());
  return std::optional<LedgerAccount>(std::move(*account));
}

Result<std::optional<LedgerAccount>> load_ledger_account(Connection& conn,
                                                         std::string_view company_id,
                                                         std::string_view account_id) {
  return get_ledger_account(conn, company_id, account_id);
}

Result<PaginatedResult<LedgerAccount>> list_ledger_accounts(Connection& conn,
                                                            std::string_view company_id,
                                                            const LedgerAccountFilter& filter,
                                                            const ListParams& params) {
  // Worked out before any query, so a page that cannot be turned into an offset is refused without
  // reading the table.
  auto offset = page_offset(params);
  if (!offset) return fail(offset.error());

  // The order must follow ?1 to ?7 in kListCondition. An absent filter still fills its place, but
  // that value decides nothing because its flag is 0.
  std::vector<Value> values{
      std::string(company_id),
      std::int64_t{filter.search.has_value()},
      filter.search ? "%" + *filter.search + "%" : std::string("%"),
      std::int64_t{filter.account_type.has_value()},
      std::string(filter.account_type ? to_string(*filter.account_type) : "%"),
      std::int64_t{filter.category.has_value()},
      filter.category.value_or(""),
  };

  // Counts all matches, not just the page. It runs before the limit and offset are appended, since
  // this statement has no ?8 or ?9 to take them.
  auto count = conn.query_one(
      fmt::format("SELECT COUNT(*) FROM ledger_accounts WHERE{}", kListCondition), values);
  if (!count) return fail(count.error());

  values.emplace_back(std::int64_t{params.per_page});
  values.emplace_back(*offset);
  auto rows = conn.query(fmt::format("SELECT * FROM ledger_accounts WHERE{}\n"
                                     "    ORDER BY {} {} LIMIT ?8 OFFSET ?9",
                                     kListCondition, account_sort_column(params.sort_by),
                                     columns::sort_direction(params.sort_dir)),
                         values);
  if (!rows) return fail(rows.error());

  PaginatedResult<LedgerAccount> result;
  result.items.reserve(rows->size());
  for (const Row& row : *rows) {
    auto account = ledger_account_from_row(row);
    if (!account) return fail(account.error());
    result.items.push_back(std::move(*account));
  }
  result.total = *count ? static_cast<std::uint64_t>((*count)->int64(0)) : 0;
  result.page = params.page;
  result.per_page = params.per_page;
  return result;
}

Result<void> insert_ledger_account(Connection& conn, const LedgerAccount& a) {
  // Whatever road makes it, a new account's id is one the audit file carries.
  if (auto ok = check_new_identifier("id", a.id); !ok) return ok;
  auto r = conn.execute(R"sql(
    INSERT INTO ledger_accounts (company_id, id, description, account_type, category, rgs_code)
    VALUES (?1, ?2, ?3, ?4, ?5, ?6)
  )sql",
                        {a.company_id, a.id, a.description, std::string(to_string(a.account_type)),
                         columns::optional_value(a.category), columns::optional_value(a.rgs_code)});
  if (!r) return fail(r.error());
  return {};
}

// All four data columns are written from `a`, so a caller that changes one field must pass the
// others as they were loaded.
Result<void> update_ledger_account(Connection& conn, const LedgerAccount& a) {
  auto r = conn.execute(R"sql(
    UPDATE ledger_accounts
    SET description = ?3, account_type = ?4, category = ?5, rgs_code = ?6,
        updated_at = datetime('now')
    WHERE company_id = ?1 AND id = ?2
  )sql",
                        {a.company_id, a.id, a.description, std::string(to_string(a.account_type)),
                         columns::optional_value(a.category), columns::optional_value(a.rgs_code)});
  if (!r) return fail(r.error());
  return {};
}

Result<void> delete_ledger_account(Connection& conn, std::string_view company_id,
                                   std::string_view account_id) {
  // The guard and the DELETE share this scope, so the account cannot come into use between them.
  auto scope = WriteScope::begin(conn);
  if (!scope) return fail(scope.error());
  if (auto unused = check_ledger_account_unused(conn, company_id, account_id); !unused) {
    return unused;
  }
  auto r = conn.execute("DELETE FROM ledger_accounts WHERE company_id = ?1 AND id = ?2",
                        {std::string(company_id), std::string(account_id)});
  if (!r) return fail(r.error());
  return scope->commit();
}

Result<bool> ledger_account_exists(Connection& conn, std::string_view company_id,
                                   std::string_view account_id) {
  auto row =
      conn.query_one("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = ?1 AND id = ?2",
                     {std::string(company_id), std::string(account_id)});
  // A failed query is returned as an error and not as false, which would read as a missing
  // account.
  if (!row) return fail(row.error());
  return *row && (*row)->int64(0) > 0;
}

Result<AccountBalance> get_account_balance(Connection& conn, std::string_view company_id,
                                           std::string_view account_id, std::int32_t fiscal_year,
                                           std::optional<std::uint8_t> up_to_period) {
  // Without this check an unknown account would look like one with a zero balance. The loaded row
  // also supplies the description and type of the result.
  auto account = get_ledger_account(conn, company_id, account_id);
  if (!account) return fail(account.error());
  if (!*account) return fail(DomainError::not_found("LedgerAccount", std::string(account_id)));

  core::Decimal debit;
  core::Decimal credit;
  // The callback can only return whether to go on, so it leaves its error here and returns false
  // to stop the walk.
  std::optional<DomainError> bad;
  // Amounts are added in Decimal, not with SQL SUM, which would turn decimal text into floating
  // point. base_amount goes before amount when it is set. The period bound is inclusive: 3 takes
  // periods up to and including 3, and no bound sets ?4 to 0 and takes the whole year.
  auto r = conn.for_each(
      R"sql(
    SELECT COALESCE(tl.base_amount, tl.amount) AS amount, tl.debit_credit
    FROM transaction_lines tl
    JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id
    WHERE tl.company_id = ?1 AND tl.account_id = ?2 AND t.fiscal_year = ?3
      AND (?4 = 0 OR t.period_number <= ?5) AND t.is_posted = 1
  )sql",
      {std::string(company_id), std::string(account_id), std::int64_t{fiscal_year},
       std::int64_t{up_to_period.has_value()}, std::int64_t{up_to_period.value_or(0)}},
      [&](const Row& row) {
        const std::string amount_text = row.str(0);
        auto amount = core::Decimal::parse(amount_text);
        if (!amount) {
          bad = DomainError::storage(fmt::format("Invalid amount in DB: {}", amount.error()));
          return false;
        }
        const std::string side = row.str(1);
        // Stays empty when checked_add leaves the decimal range, so the one test below serves both
        // sides and a total is replaced only by a valid sum.
        std::optional<core::Decimal> sum;
        if (side == "Debit") {
          sum = debit.checked_add(*amount);
          if (sum) debit = *sum;
        } else if (side == "Credit") {
          sum = credit.checked_add(*amount);
          if (sum) credit = *sum;
        } else {
          bad = DomainError::storage(fmt::format("Invalid debit_credit: {}", side));
          return false;
        }
        if (!sum) {
          bad = DomainError::storage(
              fmt::format("Totals of account '{}' exceed the decimal range", account_id));
          return false;
        }
        return true;
      });
  if (!r) return fail(r.error());
  // Checked apart from `r`, which speaks for the query; without it, totals that end at the bad
  // line would be returned as complete.
  if (bad) return fail(std::move(*bad));

  // Debit minus credit whatever the account type: debits of 100.00 and 30.00 with a credit of
  // 45.50 give 84.50, and a larger credit total gives a negative balance. The difference can leave
  // the range even when both totals fit, for example when the credit total is negative.
  auto balance = debit.checked_sub(credit);
  if (!balance) {
    return fail(DomainError::storage(
        fmt::format("Totals of account '{}' exceed the decimal range", account_id)));
  }
  AccountBalance result;
  result.account_id = std::string(account_id);
  result.description = (*account)->description;
  result.account_type = (*account)->account_type;
  result.debit = debit;
  result.credit = credit;
  result.balance = *balance;
  return result;
}

// Looks up the distinct ids in chunks and returns those not found, each once, in the order first
// given. For 1000, 9999, 1000, 4000 with 1000 and 4000 stored, the answer is 9999.
Result<std::vector<std::string>> missing_ledger_accounts(Connection& conn,
                                                         std::string_view company_id,
                                                         const std::vector<std::string>& ids) {
  std::vector<std::string> distinct;
  std::set<std::string> seen;
  for (const auto& id : ids) {
    if (seen.insert(id).second) distinct.push_back(id);
  }
  std::set<std::string> found;
  // SQLite limits the parameters of one statement, so at most 500 ids and the company are bound at
  // a time. 1200 ids take three queries, of 500, 500 and 200; an empty list takes none.
  constexpr std::size_t kChunk = 500;
  for (std::size_t start = 0; start < distinct.size(); start += kChunk) {
    const std::size_t end = std::min(distinct.size(), start + kChunk);
    std::string sql = "SELECT id FROM ledger_accounts WHERE company_id = ?1 AND id IN (";
    std::vector<Value> params{std::string(company_id)};
    for (std::size_t i = start; i < end; ++i) {
      if (i > start) sql += ",";
      // Numbering restarts in each chunk at ?2, because ?1 is the company: with start 500, the id
      // at index 500 is ?2 and the one at 501 is ?3. Only these numbers enter the SQL text; the
      // ids are bound.
      sql += "?" + std::to_string(i - start + 2);
      params.emplace_back(distinct[i]);
    }
    sql += ")";
    auto rows = conn.query(sql, params);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const Row& r : *rows) found.insert(r.str(0));
  }
  std::vector<std::string> missing;
  // Compared only after every chunk has been read, and over `distinct` instead of the sorted sets,
  // which keeps the caller's order.
  for (const auto& id : distinct) {
    if (!found.contains(id)) missing.push_back(id);
  }
  return missing;
}

}  // namespace tallvane::storage
