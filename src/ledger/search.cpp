#include "ledger/search.hpp"

#include <utility>

#include "core/text.hpp"

namespace tallvane::ledger {

namespace {

// One kind of hit: its statement (?1 company, ?2 pattern, ?3 limit) and how a
// row becomes the hit's id and label.
struct SearchKind {
  std::string_view type;
  std::string_view sql;
  std::string (*label)(const storage::Row&);
};

std::string relation_search_label(const storage::Row& r) { return r.str(1); }
std::string account_search_label(const storage::Row& r) { return r.str(1); }
std::string booking_search_label(const storage::Row& r) {
  return r.str(3) + " - " + r.str(1) + " (" + r.str(2) + ")";
}
std::string booking_line_search_label(const storage::Row& r) {
  return "Line: " + r.str(1) + " (" + r.str(2) + ")";
}

// Each statement stops at the limit, so no kind reads more than its hits.
constexpr SearchKind kSearchKinds[] = {
    {"relation",
     "SELECT id, name FROM relations WHERE company_id = ?1 "
     "AND (id LIKE ?2 ESCAPE '\\' OR name LIKE ?2 ESCAPE '\\') LIMIT ?3",
     relation_search_label},
    {"account",
     "SELECT id, description FROM ledger_accounts WHERE company_id = ?1 "
     "AND (id LIKE ?2 ESCAPE '\\' OR description LIKE ?2 ESCAPE '\\') LIMIT ?3",
     account_search_label},
    {"transaction",
     "SELECT id, description, date, journal_id FROM transactions WHERE company_id = ?1 "
     "AND description LIKE ?2 ESCAPE '\\' LIMIT ?3",
     booking_search_label},
    // One hit per booking and line text: two lines of one booking with the
    // same text are one hit.
    {"transaction_line",
     "SELECT DISTINCT tl.transaction_id, tl.description, t.date, t.journal_id "
     "FROM transaction_lines tl JOIN transactions t "
     "ON tl.company_id = t.company_id AND tl.transaction_id = t.id "
     "WHERE tl.company_id = ?1 "
     "AND (tl.description LIKE ?2 ESCAPE '\\' OR tl.doc_ref LIKE ?2 ESCAPE '\\') LIMIT ?3",
     booking_line_search_label},
};

}  // namespace

storage::Result<std::vector<SearchHit>> search_company(storage::Connection& conn,
                                                       std::string_view company_id,
                                                       std::string_view text,
                                                       std::int64_t per_kind) {
  const std::string pattern = "%" + core::like_literal(text) + "%";
  std::vector<SearchHit> hits;
  for (const SearchKind& kind : kSearchKinds) {
    auto rows = conn.query(kind.sql, {std::string(company_id), pattern, per_kind});
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const storage::Row& row : *rows) hits.push_back({kind.type, row.str(0), kind.label(row)});
  }
  return hits;
}

}  // namespace tallvane::ledger
