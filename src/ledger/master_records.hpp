// The writes of master data a company keeps (ledger accounts, relations,
// journals): creation, update and deletion on `conn`, inside the caller's
// transaction or in one of their own. The routes and the carrying out of an
// approved change both write through them, so the rules hold on either road.
// Thread-safety: as the Connection passed in (one thread at a time).
#pragma once

#include <string>
#include <string_view>

#include "storage/db.hpp"
#include "storage/domain_error.hpp"
#include "storage/records/journal.hpp"
#include "storage/records/ledger_account.hpp"
#include "storage/records/relation.hpp"

namespace tallvane::ledger {

// A creation needs a free id (AlreadyExists), an update or a deletion a
// stored one (NotFound); a failing look-up passes its error on.
storage::Result<void> require_fit(const storage::Result<bool>& stored, bool must_exist,
                                  std::string_view entity, const std::string& id);

// The rules of a stored account: an id and a description that are not blank,
// every text within its bound; for an account that is to be made (`create`)
// an id the audit file carries (storage::check_new_identifier).
storage::Result<void> validate_ledger_account(const storage::LedgerAccount& account,
                                              bool create);

// Creation or update: the account's rules, a free id for a creation or a
// stored account for an update, then the whole record.
storage::Result<void> save_ledger_account(storage::Connection& conn,
                                          const storage::LedgerAccount& account, bool create);
// Deletion of a stored account that no booking line uses.
storage::Result<void> remove_ledger_account(storage::Connection& conn, std::string_view company_id,
                                            std::string_view id);

// Creation or update: the relation's rules, a free id for a creation or a
// stored relation for an update, then the whole record with its bank accounts.
storage::Result<void> save_relation_record(storage::Connection& conn,
                                           const storage::Relation& relation, bool create);
// Deletion of a stored relation that no booking line names.
storage::Result<void> remove_relation_record(storage::Connection& conn, std::string_view company_id,
                                             std::string_view id);

// The rules of a journal: an id that is not blank ("error.journal.id_required"),
// its texts within their bounds, and for a journal that is to be made
// (`create`) an id the audit file carries.
storage::Result<void> validate_journal(const storage::Journal& journal, bool create);

// Creation or update of the whole journal (validate_journal; an update needs
// a stored journal). A deletion is storage::delete_journal.
storage::Result<void> save_journal_record(storage::Connection& conn,
                                          const storage::Journal& journal, bool create);

}  // namespace tallvane::ledger
