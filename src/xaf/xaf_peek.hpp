// A look into a read audit file before it is imported: its year, company,
// dates and how many bookings, ledger accounts and relations it holds.
// Nothing is stored. Thread-safety: a pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "xaf/parsed_auditfile.hpp"

namespace tallvane::xaf {

struct AuditfilePeek {
  std::int32_t fiscal_year = 0;
  std::string company_name;
  // The header's texts, not reformatted.
  std::string start_date;
  std::string end_date;
  std::size_t transactions = 0;
  std::size_t ledger_accounts = 0;
  std::size_t relations = 0;
};

AuditfilePeek peek_auditfile(const ParsedAuditfile& file);

}  // namespace tallvane::xaf
