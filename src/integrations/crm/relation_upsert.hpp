// integrations::crm — what the CRM connectors share: a company record read
// from the outside CRM becomes a relation of the administration, linked to
// it by a row of `relation_external_mappings` (company, source, external id).
// Each record is one BEGIN IMMEDIATE transaction: the cross-reference look-up,
// the relation rules, the master-data approval step, the relation and its
// cross-reference, and the audit row stand or fall together, so a sync run
// twice, or two at once, links every record once.
// Thread-safety: stateless functions over the pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "integrations/error.hpp"
#include "integrations/provider.hpp"
#include "storage/db.hpp"

namespace tallvane::integrations::crm {

// One accepted CRM record. An absent optional field means the CRM gave
// nothing (the stored value stays); an empty text is a value and is stored.
struct CrmRelation {
  std::string external_id;
  std::string name;
  std::optional<std::string> email;
  std::optional<std::string> telephone;
  std::optional<std::string> website;
  std::optional<std::string> street;
  std::optional<std::string> city;
  std::optional<std::string> postal_code;
  std::optional<std::string> country;
  std::optional<std::string> tax_ident;

  friend bool operator==(const CrmRelation&, const CrmRelation&) = default;
};

enum class UpsertOutcome {
  Created,          // a new relation and its cross-reference
  Updated,          // the linked relation took the CRM's values
  Unchanged,        // the linked relation already held them; only last_synced_at moved
  RelationMissing,  // the cross-reference outlived its relation; nothing is created
  Held,             // the approval step holds the change; nothing written yet
  Refused,          // the relation rules refuse the result (a new record without a name)
  Rejected,         // an approver rejected this very change; asked again once it differs
};

std::string_view to_string(UpsertOutcome outcome);

// Links `record` under (company, source, external id). A new relation's id
// is "rel_" and 32 hexadecimal digits drawn from that triple, so a creation
// the approval step held, once carried out, is linked by the next sync
// rather than made again; a change that waits for approval is not asked for
// again, nor is one an approver rejected until the CRM brings something
// else (the change asked for differs from the rejected one). Audited as "crm_sync_create" / "crm_sync_update" on entity
// "relation". A store failure, or a failed approval step, is `Storage` with
// its text; nothing of the record is kept then.
IntegrationResult<UpsertOutcome> upsert_crm_relation(storage::Pool& pool,
                                                     std::string_view company_id,
                                                     std::string_view integration_id,
                                                     std::string_view source,
                                                     const CrmRelation& record);

// Created, Updated and Unchanged count as processed; the others as skipped.
void count_upsert(UpsertOutcome outcome, SyncOutcome& totals);

}  // namespace tallvane::integrations::crm
