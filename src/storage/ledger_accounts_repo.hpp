// Ledger-account repository: the chart of accounts (table `ledger_accounts`)
// read, listed with search and paging, inserted, updated and deleted, and the
// debit and credit totals of one account over a fiscal year from the posted
// booking lines. An account that booking lines name cannot be deleted.
// Thread-safety: as the Connection passed in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.hpp"
#include "storage/records/enums.hpp"
#include "storage/records/ledger_account.hpp"
#include "storage/records/paging.hpp"

namespace tallvane::storage {

struct LedgerAccountFilter {
  std::optional<std::string> search;  // id or description LIKE %search% (its own % and _ act)
  std::optional<AccountType> account_type;
  std::optional<std::string> category;  // exact, case-sensitive
};

Result<std::optional<LedgerAccount>> get_ledger_account(Connection& conn,
                                                        std::string_view company_id,
                                                        std::string_view account_id);
// The ledger service's read: get_ledger_account, absent stays absent.
Result<std::optional<LedgerAccount>> load_ledger_account(Connection& conn,
                                                         std::string_view company_id,
                                                         std::string_view account_id);

// Sorted by `account_type` or `description` when sort_by names them exactly,
// else by `id`; descending only for exactly "desc". Count and page are two
// statements. A bad page is a Validation error (see page_offset).
Result<PaginatedResult<LedgerAccount>> list_ledger_accounts(Connection& conn,
                                                            std::string_view company_id,
                                                            const LedgerAccountFilter& filter,
                                                            const ListParams& params);

// A duplicate id fails on the primary key (a Storage "UNIQUE constraint failed").
Result<void> insert_ledger_account(Connection& conn, const LedgerAccount& account);
// Changes description, type, category, rgs_code and updated_at; a missing
// account is no error.
Result<void> update_ledger_account(Connection& conn, const LedgerAccount& account);
// Refused while booking lines name the account: "Cannot delete account '{}':
// {} transaction lines reference it". Guard and delete run in one write
// transaction. A missing account is no error.
Result<void> delete_ledger_account(Connection& conn, std::string_view company_id,
                                   std::string_view account_id);
Result<bool> ledger_account_exists(Connection& conn, std::string_view company_id,
                                   std::string_view account_id);

// Totals of the account's posted lines of `fiscal_year` (up to and including
// period `up_to_period` when given), each line at its base amount when it has
// one. NotFound ("LedgerAccount") for an unknown account; a stored amount or
// side that does not read is a Storage error, never counted as zero.
Result<AccountBalance> get_account_balance(Connection& conn, std::string_view company_id,
                                           std::string_view account_id, std::int32_t fiscal_year,
                                           std::optional<std::uint8_t> up_to_period);

// The account ids among `ids` that the company's chart of accounts lacks
// (looked up in one statement per 500 ids), in the order given, each once.
Result<std::vector<std::string>> missing_ledger_accounts(Connection& conn,
                                                         std::string_view company_id,
                                                         const std::vector<std::string>& ids);

}  // namespace tallvane::storage
