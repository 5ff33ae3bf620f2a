/*
 * Turns one pending change into a write on its record. carry_out_pending_change opens a savepoint
 * and hands over to carry_out_change, which checks the status, the names, the entity id and the
 * record's fingerprint before it picks the function for the entity type. That function reads the
 * payload, where the operation has one, and calls the matching store or service. Failures travel
 * back as ApplyFailure, a text plus, for a long write's refusal, the original error. The apply
 * functions rely on the checks made before them and repeat none, so they must be reached through
 * carry_out_change.
 */
#include "approvals/apply.hpp"

#include <optional>
#include <utility>

#include "approvals/fingerprint.hpp"
#include "approvals/pending_change.hpp"
#include "companies/company_store.hpp"
#include "core/json_reader.hpp"
#include "core/logging.hpp"
#include "ledger/master_records.hpp"
#include "storage/journals_repo.hpp"
#include "storage/long_write.hpp"
#include "storage/long_write_wait.hpp"
#include "storage/records/journal.hpp"
#include "storage/records/ledger_account.hpp"
#include "storage/records/relation.hpp"

namespace tallvane::approvals {

namespace {

using ApplyOutcome = std::expected<void, ApplyFailure>;

// For errors that come from storage or a service. The prefix goes only into the text; the error
// itself is kept unaltered in long_write when it is a long write's refusal, because
// settle_pending_change returns that error instead of rejecting the change.
ApplyOutcome apply_failure(std::string_view prefix, const storage::DomainError& e) {
  ApplyFailure failure{std::string(prefix) + e.display(), std::nullopt};
  if (storage::is_long_write_refusal(e)) failure.long_write = e;
  return std::unexpected(std::move(failure));
}

// For refusals decided here, such as an unreadable payload or a wrong status. long_write stays
// empty, so the decision treats them as the change's own failure and rejects it.
ApplyOutcome apply_refused(std::string reason) {
  return std::unexpected(ApplyFailure{std::move(reason), std::nullopt});
}

// The payload read as the record the direct route reads from its body.
template <class Record, class Reader>
std::expected<Record, std::string> read_change_payload(std::string_view payload, Reader&& reader) {
  auto record = core::json::read_text(payload, std::forward<Reader>(reader));
  if (!record) return std::unexpected("payload: " + record.error().to_string());
  return std::move(*record);
}

// For records with a FromJson specialisation. Company payloads pass their own reader to
// read_change_payload instead, since create and update read different bodies.
template <class Record>
std::expected<Record, std::string> read_record_payload(std::string_view payload) {
  return read_change_payload<Record>(
      payload, [](core::json::Value v) { return core::json::FromJson<Record>::read(v); });
}

// A created record is named by its payload; an updated one by the change, so
// the payload's own company and id cannot redirect it.
template <class Record>
void aim_record(Record& record, const PendingChange& change) {
  record.company_id = change.company_id;
  // Without an entity_id the id read from the payload stays, which carry_out_change lets through
  // only for a creation.
  if (change.entity_id) record.id = *change.entity_id;
}

// entity_id is dereferenced unchecked for a delete; carry_out_change has already refused an update
// or delete without one. A delete never reads the payload.
ApplyOutcome apply_ledger_change(storage::Connection& conn, const PendingChange& change) {
  if (change.operation == "delete") {
    auto ok = tallvane::ledger::remove_ledger_account(conn, change.company_id, *change.entity_id);
    return ok ? ApplyOutcome() : apply_failure("delete ledger: ", ok.error());
  }
  // Whatever is neither "delete" nor "create" is saved as an update, which holds only because
  // known_operation has filtered the operation first.
  const bool create = change.operation == "create";
  auto account = read_record_payload<storage::LedgerAccount>(change.payload_json);
  if (!account) return apply_refused(std::move(account.error()));
  aim_record(*account, change);
  auto ok = tallvane::ledger::save_ledger_account(conn, *account, create);
  return ok ? ApplyOutcome()
            : apply_failure(create ? "insert ledger: " : "update ledger: ", ok.error());
}

ApplyOutcome apply_relation_change(storage::Connection& conn, const PendingChange& change) {
  if (change.operation == "delete") {
    auto ok = tallvane::ledger::remove_relation_record(conn, change.company_id, *change.entity_id);
    return ok ? ApplyOutcome() : apply_failure("delete relation: ", ok.error());
  }
  const bool create = change.operation == "create";
  auto relation = read_record_payload<storage::Relation>(change.payload_json);
  if (!relation) return apply_refused(std::move(relation.error()));
  aim_record(*relation, change);
  auto ok = tallvane::ledger::save_relation_record(conn, *relation, create);
  return ok ? ApplyOutcome()
            : apply_failure(create ? "insert relation: " : "update relation: ", ok.error());
}

ApplyOutcome apply_journal_change(storage::Connection& conn, const PendingChange& change) {
  if (change.operation == "delete") {
    auto ok = storage::delete_journal(conn, change.company_id, *change.entity_id);
    return ok ? ApplyOutcome() : apply_failure("delete journal: ", ok.error());
  }
  const bool create = change.operation == "create";
  auto journal = read_record_payload<storage::Journal>(change.payload_json);
  if (!journal) return apply_refused(std::move(journal.error()));
  aim_record(*journal, change);
  auto ok = tallvane::ledger::save_journal_record(conn, *journal, create);
  return ok ? ApplyOutcome()
            : apply_failure(create ? "insert journal: " : "update journal: ", ok.error());
}

// Update and delete address the company by entity_id, not by company_id, which is the company
// whose rules held the change. A creation uses neither: it takes its data from the payload, the
// fiscal year from the clock's local date and the requester from the change.
ApplyOutcome apply_company_change(storage::Connection& conn, const PendingChange& change,
                                  const core::Clock& clock) {
  namespace companies = tallvane::companies;
  if (change.operation == "delete") {
    auto ok = companies::purge_company_record(conn, *change.entity_id);
    return ok ? ApplyOutcome() : apply_failure("purge company: ", ok.error());
  }
  if (change.operation == "create") {
    auto body = read_change_payload<companies::CreateCompanyBody>(
        change.payload_json, companies::read_CreateCompanyBody);
    if (!body) return apply_refused(std::move(body.error()));
    auto ok = companies::create_company_record(conn, *body, clock.local_today().year(),
                                               change.requested_by);
    return ok ? ApplyOutcome() : apply_failure("insert company: ", ok.error());
  }
  auto body = read_change_payload<companies::UpdateCompanyBody>(change.payload_json,
                                                                companies::read_UpdateCompanyBody);
  if (!body) return apply_refused(std::move(body.error()));
  auto ok = companies::update_company_record(conn, *change.entity_id, *body);
  return ok ? ApplyOutcome() : apply_failure("update company: ", ok.error());
}

// A type added here also needs its own branch in carry_out_change, or it ends up in
// apply_company_change, the fallthrough there.
bool known_entity_type(std::string_view t) {
  return t == "ledger_account" || t == "relation" || t == "journal" || t == "company";
}

bool known_operation(std::string_view op) {
  return op == "create" || op == "update" || op == "delete";
}

// The record must be as it was when the change was asked.
ApplyOutcome check_unchanged(storage::Connection& conn, const PendingChange& change) {
  if (!change.base_fingerprint) {
    return apply_refused(std::string(kChangedSinceRequest) +
                         ": no state of the record was kept with the request");
  }
  const std::optional<std::string> record_id =
      change_record_id(change.entity_type, change.entity_id, change.payload_json);
  if (!record_id) return apply_refused("missing id in payload");
  // Read on the same connection and within the same write transaction as the save that follows, so
  // no other writer can alter the record between the comparison and the write.
  auto now = record_fingerprint(conn, change.company_id, change.entity_type, *record_id);
  if (!now) return apply_failure("read record: ", now.error());
  if (*now != *change.base_fingerprint) return apply_refused(std::string(kChangedSinceRequest));
  return {};
}

// The order matters: the names are checked before the dispatch, whose last return takes the rest
// to be "company", and entity_id before the functions that dereference it. A creation passes
// through check_unchanged as well, so it too needs a stored fingerprint and an id.
ApplyOutcome carry_out_change(storage::Connection& conn, const PendingChange& change,
                              const core::Clock& clock) {
  if (change.status != "pending") {
    return apply_refused("the change is " + change.status + ", not pending");
  }
  if (!known_entity_type(change.entity_type) || !known_operation(change.operation)) {
    return apply_refused("unknown entity/operation: " + change.entity_type + "/" +
                         change.operation);
  }
  if (change.operation != "create" && !change.entity_id) return apply_refused("missing entity_id");
  if (auto unchanged = check_unchanged(conn, change); !unchanged) return unchanged;
  if (change.entity_type == "ledger_account") return apply_ledger_change(conn, change);
  if (change.entity_type == "relation") return apply_relation_change(conn, change);
  if (change.entity_type == "journal") return apply_journal_change(conn, change);
  return apply_company_change(conn, change, clock);
}

}  // namespace

std::expected<void, std::string> apply_pending_change(storage::Connection& conn,
                                                      const PendingChange& change) {
  return apply_pending_change(conn, change, core::system_clock());
}

std::expected<void, std::string> apply_pending_change(storage::Connection& conn,
                                                      const PendingChange& change,
                                                      const core::Clock& clock) {
  auto outcome = carry_out_pending_change(conn, change, clock);
  // Only the text survives here; a caller that must tell a long write's refusal from a real
  // failure has to use carry_out_pending_change.
  if (!outcome) return std::unexpected(std::move(outcome.error().reason));
  return {};
}

std::expected<void, ApplyFailure> carry_out_pending_change(storage::Connection& conn,
                                                           const PendingChange& change,
                                                           const core::Clock& clock) {
  // A savepoint of its own: a failure halfway leaves nothing of the change,
  // while the caller's transaction (the decision) goes on.
  if (auto ok = conn.execute("SAVEPOINT approval_apply"); !ok) {
    // No savepoint was opened, so there is nothing to roll back or release.
    return apply_failure("savepoint: ", ok.error());
  }
  // A company's own change writes for that company: a refusal by its long
  // write names it, not the company whose rules held the change.
  std::optional<storage::CompanyWriteScope> writes_for;
  // Held until the function returns, so it covers the undo as well. A company creation without an
  // entity_id opens no scope.
  if (change.entity_type == "company" && change.entity_id) writes_for.emplace(*change.entity_id);
  ApplyOutcome outcome = carry_out_change(conn, change, clock);
  if (outcome) {
    // A failed release turns success into failure and falls through to the undo below.
    if (auto ok = conn.execute("RELEASE approval_apply"); ok)
      return outcome;
    else
      outcome = apply_failure("release: ", ok.error());
  }
  // ROLLBACK TO undoes the writes but leaves the savepoint open, hence the RELEASE after it.
  // settle_pending_change has a savepoint of the same name open around this one; SQLite picks the
  // innermost match, so the outer one is untouched.
  auto undo = conn.execute("ROLLBACK TO approval_apply");
  auto release = conn.execute("RELEASE approval_apply");
  if (!undo || !release) {
    core::log::get("tallvane::approvals")
        .warn("undo of an approved change failed: {}",
              (!undo ? undo.error() : release.error()).display());
  }
  // Always a failure at this point. Trouble with the undo is only logged, so the caller still gets
  // the reason the change failed.
  return outcome;
}

}  // namespace tallvane::approvals
