/*
 * Saves and removes ledger accounts, relations and journals. A save first judges the record
 * itself, without the database; for accounts and relations it then opens a write scope, compares
 * the id's existence with what the operation needs, writes and commits. A removal starts at the
 * scope. Each refusal returns before `commit`, so a scope is committed only after its write
 * succeeded. Journals take a shorter road: after their rules the storage call alone decides, with
 * no scope or look-up here.
 */
#include "ledger/master_records.hpp"

#include <utility>

#include "core/text.hpp"
#include "storage/journals_repo.hpp"
#include "storage/ledger_accounts_repo.hpp"
#include "storage/relations_repo.hpp"
#include "storage/validation.hpp"
#include "storage/write_scope.hpp"

namespace tallvane::ledger {

using storage::DomainError;

// Turns an existence look-up into a verdict. Found with `must_exist` false gives AlreadyExists,
// not found with `must_exist` true gives NotFound, and the two equal cases pass.
storage::Result<void> require_fit(const storage::Result<bool>& stored, bool must_exist,
                                  std::string_view entity, const std::string& id) {
  // A failed look-up is judged first, since `*stored` may only be read when it holds a value. The
  // error is copied because `stored` is const.
  if (!stored) return std::unexpected(stored.error());
  if (*stored == must_exist) return {};
  return std::unexpected(must_exist ? DomainError::not_found(std::string(entity), id)
                                    : DomainError::already_exists(std::string(entity), id));
}

storage::Result<void> validate_ledger_account(const storage::LedgerAccount& account,
                                              bool create) {
  // Trimming serves this test only: an id of blanks is refused, but the record itself is never
  // altered, so blanks around other text are not removed here.
  if (core::trim(account.id).empty()) {
    return storage::fail(DomainError::validation("Account ID cannot be empty"));
  }
  if (core::trim(account.description).empty()) {
    return storage::fail(DomainError::validation("Account description cannot be empty"));
  }
  // The stricter identifier check applies to new accounts only. An update is held just to the
  // length bound, so an account stored earlier with an id that would now be refused can still be
  // changed.
  if (auto ok = create ? storage::check_new_identifier("id", account.id)
                       : storage::check_text_bound("id", account.id);
      !ok) {
    return ok;
  }
  if (auto ok = storage::check_text_bound("description", account.description); !ok) return ok;
  if (auto ok = storage::check_text_bound("category", account.category); !ok) return ok;
  return storage::check_text_bound("rgs_code", account.rgs_code);
}

storage::Result<void> save_ledger_account(storage::Connection& conn,
                                          const storage::LedgerAccount& account, bool create) {
  if (auto ok = validate_ledger_account(account, create); !ok) return ok;
  // Opened before the look-up so that the look-up and the write form one unit. Apart from each
  // other, another writer could take or remove the id between them.
  auto scope = storage::WriteScope::begin(conn);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // `!create` is the wanted existence: a creation passes false and needs a free id, an update
  // passes true and needs a stored one.
  if (auto fits = require_fit(storage::ledger_account_exists(conn, account.company_id, account.id),
                              !create, "LedgerAccount", account.id);
      !fits) {
    return fits;
  }
  auto written = create ? storage::insert_ledger_account(conn, account)
                        : storage::update_ledger_account(conn, account);
  // Leaves without `commit`, as every failure after `begin` does.
  if (!written) return written;
  return scope->commit();
}

storage::Result<void> remove_ledger_account(storage::Connection& conn, std::string_view company_id,
                                            std::string_view id) {
  auto scope = storage::WriteScope::begin(conn);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // Existence, the booking-line count and the delete in one unit.
  if (auto fits = require_fit(storage::ledger_account_exists(conn, company_id, id), true,
                              "LedgerAccount", std::string(id));
      !fits) {
    return fits;
  }
  // Runs after the existence check, so an unknown id has already been answered with NotFound, and
  // a refusal of the delete itself is passed on unchanged.
  if (auto ok = storage::delete_ledger_account(conn, company_id, id); !ok) return ok;
  return scope->commit();
}

// Same steps as `save_ledger_account`, but the record rules come from storage, again with a
// separate set for new relations.
storage::Result<void> save_relation_record(storage::Connection& conn,
                                           const storage::Relation& relation, bool create) {
  if (auto ok = create ? storage::validate_new_relation(relation)
                       : storage::validate_relation(relation);
      !ok) {
    return ok;
  }
  auto scope = storage::WriteScope::begin(conn);
  if (!scope) return std::unexpected(std::move(scope.error()));
  if (auto fits = require_fit(storage::relation_exists(conn, relation.company_id, relation.id),
                              !create, "Relation", relation.id);
      !fits) {
    return fits;
  }
  // The write's result is held back until it has been checked: returning it directly would skip
  // the commit.
  auto written =
      create ? storage::insert_relation(conn, relation) : storage::update_relation(conn, relation);
  if (!written) return written;
  return scope->commit();
}

storage::Result<void> remove_relation_record(storage::Connection& conn, std::string_view company_id,
                                             std::string_view id) {
  auto scope = storage::WriteScope::begin(conn);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // Existence, the booking-line count and the delete in one unit.
  if (auto fits = require_fit(storage::relation_exists(conn, company_id, id), true, "Relation",
                              std::string(id));
      !fits) {
    return fits;
  }
  // An error here returns before `commit`, so the scope is left uncommitted.
  if (auto ok = storage::delete_relation(conn, company_id, id); !ok) return ok;
  return scope->commit();
}

// Unlike an account, a journal gets no blank test on its description here, only the bound. The
// refusal of a blank id is a message key, not an English sentence.
storage::Result<void> validate_journal(const storage::Journal& journal, bool create) {
  if (core::trim(journal.id).empty()) {
    return std::unexpected(DomainError::validation("error.journal.id_required"));
  }
  if (auto ok = create ? storage::check_new_identifier("id", journal.id)
                       : storage::check_text_bound("id", journal.id);
      !ok) {
    return ok;
  }
  return storage::check_text_bound("description", journal.description);
}

// Makes no `require_fit` call, so a creation with an id already in use is likewise left to the
// answer of `insert_journal`.
storage::Result<void> save_journal_record(storage::Connection& conn,
                                          const storage::Journal& journal, bool create) {
  if (auto ok = validate_journal(journal, create); !ok) return ok;
  // An update of a journal that is gone answers NotFound from the write.
  return create ? storage::insert_journal(conn, journal) : storage::update_journal(conn, journal);
}

}  // namespace tallvane::ledger
