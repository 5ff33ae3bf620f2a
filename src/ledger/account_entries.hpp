// The posted booking lines of one ledger account over a fiscal year, a page
// at a time, with their booking's date and text.
// Thread-safety: as the Connection passed in (one thread at a time).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.hpp"

namespace tallvane::ledger {

// One posted booking line of an account with its booking's date and text.
struct AccountEntry {
  std::int64_t transaction_id = 0;
  std::int64_t line_nr = 0;
  std::string journal_id;
  std::string date;
  std::string tx_description;
  std::string description;
  std::string amount;  // the stored decimal text
  std::string debit_credit;
  std::optional<std::string> relation_id;
  std::optional<std::string> doc_ref;
};

struct AccountEntriesPage {
  std::vector<AccountEntry> items;
  std::int64_t total = 0;
};

// The posted lines of `account_id` in `fiscal_year`, by booking date, booking
// number and line number; `limit` lines after skipping `offset`.
storage::Result<AccountEntriesPage> load_account_entries(storage::Connection& conn,
                                                         std::string_view company_id,
                                                         std::string_view account_id,
                                                         std::int32_t fiscal_year,
                                                         std::int64_t limit, std::int64_t offset);

}  // namespace tallvane::ledger
