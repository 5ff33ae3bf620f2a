// The rules a booking and a relation must satisfy before they are stored.
// Pure functions: no database, no state; each reports the first fault it
// meets. The journal service applies validate_transaction before every write;
// the relation handlers apply validate_relation.
// Thread-safety: stateless.
#pragma once

#include "storage/domain_error.hpp"
#include "storage/records/relation.hpp"
#include "storage/records/transaction.hpp"

namespace tallvane::storage {

// At least one line ("Transaction must have at least one line"); per line in
// list order no negative amount ("Line {} has negative amount {}") and no
// blank account ("Line {} has empty account_id"), naming the stored line_nr;
// then equal debit and credit totals compared exactly by value, else
// NotBalanced with both totals. Totals too large to add exactly are refused
// ("Transaction totals exceed the supported range") rather than compared
// after rounding.
Result<void> validate_transaction(const Transaction& t);

// "Relation name cannot be empty", then "Relation ID cannot be empty" (both
// after trimming Unicode white space).
Result<void> validate_relation(const Relation& r);

}  // namespace tallvane::storage
