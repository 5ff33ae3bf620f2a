/*
 * Reads a held change and the hard rules behind it, both looked up by company and change id. A
 * change that doesn't exist is an empty optional and a change without hard requests an empty list,
 * so errors are left for failed queries.
 */
#include "approvals/pending_change.hpp"

#include <utility>

namespace tallvane::approvals {

storage::Result<std::optional<PendingChange>> load_pending_change(storage::Connection& conn,
                                                                  std::string_view company_id,
                                                                  std::string_view id) {
  // The fields below are filled by column position, so the SELECT list and the indexes 0 to 8 must
  // change together.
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

storage::Result<std::vector<HoldingRule>> rules_holding_change(storage::Connection& conn,
                                                               std::string_view company_id,
                                                               std::string_view id) {
  // Request status isn't tested, so rules whose requests were already decided are listed too. A
  // deleted rule has a NULL sort_order, which SQLite sorts first, so such rules lead the list,
  // ordered by rule_id.
  auto rows = conn.query(R"(
      SELECT a.rule_id, COALESCE(r.name, '')
        FROM approval_requests a
        LEFT JOIN approval_rules r ON r.company_id = a.company_id AND r.id = a.rule_id
       WHERE a.company_id = ?1 AND a.pending_change_id = ?2 AND a.mode = 'hard'
       ORDER BY r.sort_order, r.name, a.rule_id)",
                         {std::string(company_id), std::string(id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<HoldingRule> rules;
  for (const storage::Row& r : *rows) rules.push_back({r.str(0), r.str(1)});
  return rules;
}

}  // namespace tallvane::approvals
