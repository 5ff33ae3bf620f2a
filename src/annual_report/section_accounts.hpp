// Which ledger accounts stand in which annual-report section: one row of
// `annual_report_section_accounts` per placed account, with an optional
// caption and a position within the section. An account of a company stands
// in at most one section: every placing removes the account from the
// company's other sections in the same transaction. Account ids are kept
// exactly as sent (blanks included) and need not name a ledger account.
// Thread-safety: stateless functions over the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.hpp"

namespace tallvane::annual_report {

struct SectionAccount {
  std::int64_t section_id = 0;
  std::string company_id;
  std::string account_id;
  std::optional<std::string> sub_label;
  std::int64_t sort_order = 0;
};

// One account to place: absent sub_label stores NULL, absent sort_order 0.
struct SectionAccountPlacement {
  std::int64_t section_id = 0;
  std::string company_id;
  std::string account_id;
  std::optional<std::string> sub_label = std::nullopt;
  std::optional<std::int64_t> sort_order = std::nullopt;
};

// The mappings of one section of the company, by sort order then account id
// (byte order). A section of no company's or another company's gives none.
storage::Result<std::vector<SectionAccount>> list_section_accounts(storage::Connection& conn,
                                                                   std::string_view company_id,
                                                                   std::int64_t section_id);

// Places the account in the section and takes it out of every other section
// of the company, in one transaction; placing it again where it stands
// replaces its caption and position. Validation "account_id is required"
// for a blank id; NotFound "AnnualReportSection" when the section is not
// the company's.
storage::Result<void> add_section_account(storage::Connection& conn,
                                          const SectionAccountPlacement& placement);

// Every placement in list order in one transaction, all or nothing; each
// takes its account out of every section of its company first, so of two
// placements of one account the later decides. Blank account ids are refused
// before anything is read. Returns the number of placements applied.
storage::Result<std::int64_t> bulk_map_section_accounts(
    storage::Connection& conn, const std::vector<SectionAccountPlacement>& placements);

// NotFound "AnnualReportSectionAccount" with id "<section>/<account>" when
// there was no such mapping.
storage::Result<void> delete_section_account(storage::Connection& conn, std::string_view company_id,
                                             std::int64_t section_id, std::string_view account_id);

}  // namespace tallvane::annual_report
