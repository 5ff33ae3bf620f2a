// The quick search of one company: one text looked up in its relations,
// ledger accounts, bookings and booking lines, a bounded number of hits of
// each kind. The text matches literally (its "%" and "_" are no wildcards),
// ignoring the case of ASCII letters only.
// Thread-safety: as the Connection passed in (one thread at a time).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.hpp"

namespace tallvane::ledger {

// One hit: its kind ("relation", "account", "transaction",
// "transaction_line"), the id of what it found and a label to show.
struct SearchHit {
  std::string_view type;
  std::string id;
  std::string label;
};

// The hits of every kind in the order above, at most `per_kind` of each.
// Two lines of one booking with the same text are one hit.
storage::Result<std::vector<SearchHit>> search_company(storage::Connection& conn,
                                                       std::string_view company_id,
                                                       std::string_view text,
                                                       std::int64_t per_kind);

}  // namespace tallvane::ledger
