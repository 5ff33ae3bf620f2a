/*
 * Summarises a parsed audit file by copying header fields and taking list sizes.
 */
#include "xaf/xaf_peek.hpp"

namespace tallvane::xaf {

AuditfilePeek peek_auditfile(const ParsedAuditfile& file) {
  // Values fill AuditfilePeek by position, so keep its field order: swapped dates or counts would
  // still compile.
  return {file.header.fiscal_year, file.company_name,        file.header.start_date,
          file.header.end_date,    file.transactions.size(), file.ledger_accounts.size(),
          file.relations.size()};
}

}  // namespace tallvane::xaf
