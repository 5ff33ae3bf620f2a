#include "approvals/pending_change.hpp"

#include <utility>

namespace tallvane::approvals {

storage::Result<std::optional<PendingChange>> load_pending_change(storage::Connection& conn,
                                                                  std::string_view company_id,
                                                                  std::string_view id) {
  auto row = conn.query_one(R"(
      SELECT company_id, id, entity_type, operation, entity_id, payload_json, requested_by,
             status, base_fingerprint
        FROM pending_changes WHERE company_id = ?1 AND id = ?2)",
                            {std::string(company_id), std::string(id)});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<PendingChange>();
  const storage::Row& r = **row;
  PendingChange change;
  change.company_id = r.str(0);
  change.id = r.str(1);
  change.entity_type = r.str(2);
  change.operation = r.str(3);
  change.entity_id = r.text(4);
  change.payload_json = r.str(5);
  change.requested_by = r.text(6);
  change.status = r.str(7);
  change.base_fingerprint = r.text(8);
  return std::optional<PendingChange>(std::move(change));
}

}  // namespace tallvane::approvals
