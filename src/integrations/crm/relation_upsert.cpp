#include "integrations/crm/relation_upsert.hpp"

#include <utility>

#include "approvals/seam.hpp"
#include "audit/audit_store.hpp"
#include "core/clock.hpp"
#include "core/json_write.hpp"
#include "core/logging.hpp"
#include "core/password.hpp"
#include "core/uuid.hpp"
#include "storage/records/relation.hpp"
#include "storage/relations_repo.hpp"
#include "storage/validation.hpp"

namespace tallvane::integrations::crm {

namespace {


template <class Failure>
IntegrationError crm_storage_error(const Failure& e) {
  return IntegrationError::storage(e.display());
}

// A name the relation rules accept: an empty or blank CRM name never
// replaces a stored one, nor makes a relation.
bool crm_usable_name(const std::string& name) {
  storage::Relation probe;
  probe.id = "probe";
  probe.name = name;
  return storage::validate_relation(probe).has_value();
}

void crm_overlay(std::optional<std::string>& stored, const std::optional<std::string>& given) {
  if (given) stored = given;
}
void crm_overlay(std::string& stored, const std::optional<std::string>& given) {
  if (given) stored = *given;
}

std::string crm_relation_key_hex(std::string_view company_id, std::string_view source,
                                 std::string_view external_id) {
  std::string key = "crm";
  for (std::string_view part : {company_id, source, external_id}) {
    key += '\0';
    key += part;
  }
  return core::sha256_hex(key);
}

// The relation id of a CRM record, the same on every sync: a creation held
// for approval and carried out later is found by it, never made twice. "rel_"
// and 31 hex digits: 35 characters, what the audit file carries.
std::string crm_relation_id(std::string_view company_id, std::string_view source,
                            std::string_view external_id) {
  return "rel_" + crm_relation_key_hex(company_id, source, external_id)
                      .substr(0, storage::kMaxIdentifierText - 4);
}

// The id the sync gave the same record before (one hex digit more than the
// audit file carries): a relation made so, or a creation held so, is still
// the record's.
std::string crm_earlier_relation_id(std::string_view company_id, std::string_view source,
                                    std::string_view external_id) {
  return "rel_" + crm_relation_key_hex(company_id, source, external_id).substr(0, 32);
}

std::string crm_relation_payload(const storage::Relation& relation) {
  core::json::Json j;
  storage::to_json(j, relation);
  return core::json::dump(j);
}

std::string crm_audit_details(std::string_view source, std::string_view integration_id,
                              const CrmRelation& record) {
  core::json::Json j = core::json::Json::object();
  j["source"] = source;
  j["external_id"] = record.external_id;
  j["integration_id"] = integration_id;
  return core::json::dump(j);
}

// One record's transaction, from the look-up to the commit.
class CrmUpsert {
 public:
  CrmUpsert(storage::Pool& pool, storage::Connection& conn, std::string_view company_id,
            std::string_view integration_id, std::string_view source, const CrmRelation& record)
      : pool_(pool),
        conn_(conn),
        company_(company_id),
        integration_(integration_id),
        source_(source),
        record_(record),
        now_(core::system_clock().now_rfc3339()) {}

  IntegrationResult<UpsertOutcome> run() {
    auto tx = storage::Tx::begin(conn_, storage::Tx::Mode::Immediate);
    if (!tx) return std::unexpected(crm_storage_error(tx.error()));
    auto linked = conn_.query_one(
        "SELECT relation_id FROM relation_external_mappings "
        "WHERE company_id = ?1 AND source = ?2 AND external_id = ?3",
        {company_, source_, record_.external_id});
    if (!linked) return std::unexpected(crm_storage_error(linked.error()));
    IntegrationResult<UpsertOutcome> outcome =
        *linked ? update_linked((*linked)->str(0)) : create_linked();
    if (!outcome) return outcome;
    if (auto done = tx->commit(); !done) return std::unexpected(crm_storage_error(done.error()));
    // The approvers hear of a held change, or of a soft-matched one carried
    // out, only once it is committed.
    if (!pending_change_.empty()) {
      approvals::announce_entity_change(pool_, company_, pending_change_);
    }
    return outcome;
  }

 private:
  IntegrationResult<UpsertOutcome> update_linked(const std::string& relation_id) {
    auto stored = storage::get_relation(conn_, company_, relation_id);
    if (!stored) return std::unexpected(crm_storage_error(stored.error()));
    if (!*stored) {
      if (auto ok = touch_mapping(); !ok) return std::unexpected(ok.error());
      return UpsertOutcome::RelationMissing;
    }
    return update_stored(**stored);
  }

  IntegrationResult<UpsertOutcome> update_stored(const storage::Relation& stored) {
    storage::Relation relation = stored;
    if (crm_usable_name(record_.name)) relation.name = record_.name;
    crm_overlay(relation.email, record_.email);
    crm_overlay(relation.telephone, record_.telephone);
    crm_overlay(relation.website, record_.website);
    crm_overlay(relation.street_address.street, record_.street);
    crm_overlay(relation.street_address.city, record_.city);
    crm_overlay(relation.street_address.postal_code, record_.postal_code);
    crm_overlay(relation.street_address.country, record_.country);
    crm_overlay(relation.tax_ident, record_.tax_ident);
    if (relation == stored) {
      // Nothing to approve or audit: the record was met, that is all.
      if (auto ok = touch_mapping(); !ok) return std::unexpected(ok.error());
      return UpsertOutcome::Unchanged;
    }
    if (auto ok = storage::validate_relation(relation); !ok) {
      // A stored relation the rules refuse (written before they applied)
      // is left for a user to mend; the sync goes on.
      TV_WARN("tallvane::integrations::crm", "{} record '{}': relation {} not updated: {}",
              source_, record_.external_id, relation.id, ok.error().display());
      if (auto touched = touch_mapping(); !touched) return std::unexpected(touched.error());
      return UpsertOutcome::Refused;
    }
    auto waiting = change_waiting("update", relation.id);
    if (!waiting) return std::unexpected(waiting.error());
    if (*waiting) {
      if (auto ok = touch_mapping(); !ok) return std::unexpected(ok.error());
      return UpsertOutcome::Held;
    }
    auto rejected = change_rejected("update", relation);
    if (!rejected) return std::unexpected(rejected.error());
    if (*rejected) {
      if (auto ok = touch_mapping(); !ok) return std::unexpected(ok.error());
      return UpsertOutcome::Rejected;
    }
    auto approved = approve("update", relation);
    if (!approved) return std::unexpected(approved.error());
    if (!*approved) {
      if (auto ok = touch_mapping(); !ok) return std::unexpected(ok.error());
      return UpsertOutcome::Held;
    }
    if (auto ok = storage::update_relation(conn_, relation); !ok) {
      return std::unexpected(crm_storage_error(ok.error()));
    }
    if (auto ok = conn_.execute(
            "UPDATE relations SET updated_at = ?1 WHERE company_id = ?2 AND id = ?3",
            {now_, company_, relation.id});
        !ok) {
      return std::unexpected(crm_storage_error(ok.error()));
    }
    if (auto ok = touch_mapping(); !ok) return std::unexpected(ok.error());
    if (auto ok = finish("crm_sync_update", relation.id); !ok) return std::unexpected(ok.error());
    return UpsertOutcome::Updated;
  }

  IntegrationResult<UpsertOutcome> create_linked() {
    if (!crm_usable_name(record_.name)) {
      TV_WARN("tallvane::integrations::crm", "{} record '{}' has no name: no relation made", source_,
              record_.external_id);
      return UpsertOutcome::Refused;
    }
    const std::string relation_id = crm_relation_id(company_, source_, record_.external_id);
    const std::string earlier_id =
        crm_earlier_relation_id(company_, source_, record_.external_id);
    // A creation held before and approved since: link what it made, under
    // either id.
    for (const std::string& id : {relation_id, earlier_id}) {
      auto made = storage::get_relation(conn_, company_, id);
      if (!made) return std::unexpected(crm_storage_error(made.error()));
      if (*made) {
        if (auto ok = insert_mapping(id); !ok) return std::unexpected(ok.error());
        return update_stored(**made);
      }
    }
    for (const std::string& id : {relation_id, earlier_id}) {
      auto waiting = change_waiting("create", id);
      if (!waiting) return std::unexpected(waiting.error());
      if (*waiting) return UpsertOutcome::Held;
    }
    storage::Relation relation;
    relation.company_id = company_;
    relation.id = relation_id;
    relation.name = record_.name;
    relation.email = record_.email;
    relation.telephone = record_.telephone;
    relation.website = record_.website;
    relation.tax_ident = record_.tax_ident;
    relation.street_address.street = record_.street.value_or("");
    relation.street_address.city = record_.city.value_or("");
    relation.street_address.postal_code = record_.postal_code.value_or("");
    relation.street_address.country = record_.country.value_or("NL");
    if (auto ok = storage::validate_new_relation(relation); !ok) {
      return std::unexpected(crm_storage_error(ok.error()));
    }
    auto rejected = change_rejected("create", relation);
    if (!rejected) return std::unexpected(rejected.error());
    if (*rejected) return UpsertOutcome::Rejected;
    auto approved = approve("create", relation);
    if (!approved) return std::unexpected(approved.error());
    if (!*approved) return UpsertOutcome::Held;
    if (auto ok = storage::insert_relation(conn_, relation); !ok) {
      return std::unexpected(crm_storage_error(ok.error()));
    }
    if (auto ok = conn_.execute(
            "UPDATE relations SET created_at = ?1, updated_at = ?1 WHERE company_id = ?2 AND id = ?3",
            {now_, company_, relation.id});
        !ok) {
      return std::unexpected(crm_storage_error(ok.error()));
    }
    if (auto ok = insert_mapping(relation.id); !ok) return std::unexpected(ok.error());
    if (auto ok = finish("crm_sync_create", relation.id); !ok) return std::unexpected(ok.error());
    return UpsertOutcome::Created;
  }

  // The master-data approval step on this transaction: true to go ahead,
  // false when the change is held (recorded, committed with this
  // transaction). A failed step refuses: approvals fail closed.
  IntegrationResult<bool> approve(std::string_view operation, const storage::Relation& relation) {
    const approvals::EntityChangeRequest change{
        company_,
        "relation",
        std::string(operation),
        operation == "create" ? std::nullopt : std::optional<std::string>(relation.id),
        std::nullopt,
        crm_relation_payload(relation)};
    const approvals::EntityApprovalOutcome outcome =
        approvals::request_entity_change_approval_in(conn_, change);
    switch (outcome.kind) {
      case approvals::EntityApprovalOutcome::Kind::Held:
        pending_change_ = outcome.text;
        return false;
      case approvals::EntityApprovalOutcome::Kind::Failed:
        // A long write of the company refuses the step as it would the
        // relation's own write: the same error, for the next sync.
        if (outcome.long_write) return std::unexpected(crm_storage_error(*outcome.long_write));
        return std::unexpected(IntegrationError::storage("approval step failed: " + outcome.text));
      case approvals::EntityApprovalOutcome::Kind::GoAhead:
        soft_change_ = outcome.text;
        return true;
    }
    return false;
  }

  // Whether a change of this record already waits for approval: it is not
  // asked again on every sync.
  IntegrationResult<bool> change_waiting(std::string_view operation,
                                         const std::string& relation_id) {
    auto row = conn_.query_one(
        "SELECT 1 FROM pending_changes WHERE company_id = ?1 AND entity_type = 'relation' "
        "AND operation = ?2 AND status = 'pending' AND "
        "(entity_id = ?3 OR (entity_id IS NULL AND json_valid(payload_json) AND "
        "json_extract(payload_json, '$.id') = ?3)) LIMIT 1",
        {company_, std::string(operation), relation_id});
    if (!row) return std::unexpected(crm_storage_error(row.error()));
    return row->has_value();
  }

  // Whether the last change of this record asked for was rejected and is
  // the one that would be asked now: the approvers said no to it, and being
  // asked (and told) again every sync changes nothing. A CRM record changed
  // since asks anew.
  IntegrationResult<bool> change_rejected(std::string_view operation,
                                          const storage::Relation& relation) {
    auto row = conn_.query_one(
        "SELECT status, payload_json FROM pending_changes WHERE company_id = ?1 AND "
        "entity_type = 'relation' AND operation = ?2 AND "
        "(entity_id = ?3 OR (entity_id IS NULL AND json_valid(payload_json) AND "
        "json_extract(payload_json, '$.id') = ?3)) ORDER BY rowid DESC LIMIT 1",
        {company_, std::string(operation), relation.id});
    if (!row) return std::unexpected(crm_storage_error(row.error()));
    if (!*row) return false;
    return (**row).str(0) == "rejected" && (**row).str(1) == crm_relation_payload(relation);
  }

  IntegrationResult<void> insert_mapping(const std::string& relation_id) {
    auto ok = conn_.execute(
        "INSERT INTO relation_external_mappings (id, company_id, relation_id, source, "
        "external_id, integration_id, last_synced_at, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
        {core::new_uuid_v4(), company_, relation_id, source_, record_.external_id, integration_,
         now_});
    if (!ok) return std::unexpected(crm_storage_error(ok.error()));
    return {};
  }

  IntegrationResult<void> touch_mapping() {
    auto ok = conn_.execute(
        "UPDATE relation_external_mappings SET last_synced_at = ?1 "
        "WHERE company_id = ?2 AND source = ?3 AND external_id = ?4",
        {now_, company_, source_, record_.external_id});
    if (!ok) return std::unexpected(crm_storage_error(ok.error()));
    return {};
  }

  // The audit row, and the confirmation of a change only soft rules matched.
  IntegrationResult<void> finish(std::string_view action, const std::string& relation_id) {
    const audit::AuditRecord row{company_, std::nullopt, std::string(action), "relation",
                                 relation_id, crm_audit_details(source_, integration_, record_)};
    if (auto ok = audit::insert_audit_record(conn_, row); !ok) {
      return std::unexpected(crm_storage_error(ok.error()));
    }
    if (!soft_change_.empty()) {
      if (auto ok = approvals::confirm_entity_change(conn_, company_, soft_change_); !ok) {
        return std::unexpected(crm_storage_error(ok.error()));
      }
      pending_change_ = soft_change_;
    }
    return {};
  }

  storage::Pool& pool_;
  storage::Connection& conn_;
  std::string company_;
  std::string integration_;
  std::string source_;
  const CrmRelation& record_;
  std::string now_;  // every time column this record writes
  std::string soft_change_;
  std::string pending_change_;  // to announce after the commit
};

}  // namespace

std::string_view to_string(UpsertOutcome outcome) {
  switch (outcome) {
    case UpsertOutcome::Created:
      return "created";
    case UpsertOutcome::Updated:
      return "updated";
    case UpsertOutcome::Unchanged:
      return "unchanged";
    case UpsertOutcome::RelationMissing:
      return "relation_missing";
    case UpsertOutcome::Held:
      return "held";
    case UpsertOutcome::Refused:
      return "refused";
    case UpsertOutcome::Rejected:
      return "rejected";
  }
  return "refused";
}

IntegrationResult<UpsertOutcome> upsert_crm_relation(storage::Pool& pool,
                                                     std::string_view company_id,
                                                     std::string_view integration_id,
                                                     std::string_view source,
                                                     const CrmRelation& record) {
  auto pooled = pool.acquire();
  if (!pooled) return std::unexpected(crm_storage_error(pooled.error()));
  return CrmUpsert(pool, **pooled, company_id, integration_id, source, record).run();
}

void count_upsert(UpsertOutcome outcome, SyncOutcome& totals) {
  switch (outcome) {
    case UpsertOutcome::Created:
    case UpsertOutcome::Updated:
    case UpsertOutcome::Unchanged:
      ++totals.events_processed;
      return;
    case UpsertOutcome::RelationMissing:
    case UpsertOutcome::Held:
    case UpsertOutcome::Refused:
    case UpsertOutcome::Rejected:
      ++totals.events_skipped;
      return;
  }
}

}  // namespace tallvane::integrations::crm
