/*
 * Copies the details of a sign-in or account change into an audit record and inserts it on the
 * given connection.
 */
#include "identity/account_audit.hpp"

#include "audit/audit_store.hpp"
#include "core/logging.hpp"

namespace tallvane::identity {

void audit_account_event(storage::Connection& conn, std::string_view company_id,
                         std::string_view action, std::string_view entity_type,
                         std::string_view entity_id, std::optional<std::string_view> details) {
  audit::AuditRecord record;
  record.company_id = std::string(company_id);
  record.action = std::string(action);
  record.entity_type = std::string(entity_type);
  record.entity_id = std::string(entity_id);
  // Without details the record keeps its default; an empty text still counts as given.
  if (details) record.details = std::string(*details);
  // The error ends here, so only the log shows a missing row.
  if (auto r = audit::insert_audit_record(conn, record); !r) {
    TV_WARN("tallvane::auth", "Audit entry {} for {} {} not written: {}", action, entity_type,
            entity_id, r.error().display());
  }
}

}  // namespace tallvane::identity
