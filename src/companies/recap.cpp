/*
 * Counts a company's news since one user's stored marker and lists the audit entries behind one of
 * those counts. Both reads start from read_recap_marker, where a missing row is a state of its own
 * and not an error: read_recap then stores a first marker, while list_recap_changes returns an
 * empty list. With a marker, read_recap runs the table of count statements in order, and
 * mark_recap_seen later overwrites the marker so that the next read starts from there. The
 * database row is the sole state the calls share.
 */
#include "companies/recap.hpp"

#include <optional>
#include <utility>

#include "core/logging.hpp"

namespace tallvane::companies {

namespace {

// Both views point at string literals, so `type` can be handed out in a RecapItem without a copy
// and stays valid after read_recap returns. Each statement is run with the same two parameters,
// which a new entry must use in the same places.
struct RecapItemCount {
  std::string_view type;
  std::string_view sql;
};

// In the order the recap lists them; each statement counts since ?2 (the
// marker) in company ?1.
constexpr RecapItemCount kRecapItemCounts[] = {
    {"bank_imported",
     "SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = ?1 AND imported_at > ?2"},
    {"bank_booked",
     "SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = ?1 AND status = 'booked' "
     "AND booked_at > ?2"},
    {"mailbox_received",
     "SELECT COUNT(*) FROM mailbox_messages WHERE company_id = ?1 AND created_at > ?2"},
    {"bookings_created",
     "SELECT COUNT(*) FROM transactions t JOIN journals j "
     "ON j.company_id = t.company_id AND j.id = t.journal_id "
     "WHERE t.company_id = ?1 AND t.created_at > ?2 AND j.journal_type <> 'Bank'"},
    // Audit entries of the kinds left out are news of the items above (bank
    // lines, bookings, mail) or no news at all: a recap dismissal is itself
    // audited and would otherwise show up in every other user's recap.
    {"other_changes",
     "SELECT COUNT(*) FROM audit_log WHERE company_id = ?1 AND timestamp > ?2 "
     "AND entity_type NOT IN ('bank', 'journals', 'transactions', 'mailbox', 'recap')"},
};

// The entries "other_changes" counts, newest first.
constexpr std::string_view kRecapChangesSql =
    "SELECT action, entity_type, entity_id, timestamp FROM audit_log "
    "WHERE company_id = ?1 AND timestamp > ?2 "
    "AND entity_type NOT IN ('bank', 'journals', 'transactions', 'mailbox', 'recap') "
    "ORDER BY timestamp DESC, id DESC LIMIT ?3";

// Has three outcomes: an error when the query fails, an empty optional when the user has no row
// for this company, else the stored text. Callers test the outer result before the inner optional.
storage::Result<std::optional<std::string>> read_recap_marker(storage::Connection& conn,
                                                              std::string_view user_id,
                                                              std::string_view company_id) {
  auto row = conn.query_one(
      "SELECT last_seen_at FROM user_recap_state WHERE user_id = ?1 AND company_id = ?2",
      {std::string(user_id), std::string(company_id)});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>((**row).str(0));
}

// A failed count is logged and counts as zero.
std::int64_t recap_count_since(storage::Connection& conn, std::string_view sql,
                               std::string_view company_id, std::string_view marker) {
  auto row = conn.query_one(sql, {std::string(company_id), std::string(marker)});
  if (!row) {
    core::log::get("tallvane::companies").warn("recap: a count failed: {}", row.error().display());
    return 0;
  }
  // COUNT(*) without GROUP BY yields one row even when nothing matches, so the 0 here is a
  // fallback for an empty answer.
  return *row ? (*row)->int64(0) : 0;
}

}  // namespace

storage::Result<Recap> read_recap(storage::Connection& conn, std::string_view user_id,
                                  std::string_view company_id) {
  auto marker = read_recap_marker(conn, user_id, company_id);
  if (!marker) return std::unexpected(std::move(marker.error()));
  Recap recap;
  // OR IGNORE matters when two first reads overlap: the marker stored first stays, and the later
  // insert does not push it forward.
  if (!*marker) {
    // The recap looks forward from first use.
    auto written = conn.execute(
        "INSERT OR IGNORE INTO user_recap_state (user_id, company_id, last_seen_at) "
        "VALUES (?1, ?2, datetime('now'))",
        {std::string(user_id), std::string(company_id)});
    if (!written) {
      core::log::get("tallvane::companies")
          .warn("recap: storing the first marker failed: {}", written.error().display());
    }
    recap.first_visit = true;
    return recap;
  }
  for (const RecapItemCount& item : kRecapItemCounts) {
    const std::int64_t n = recap_count_since(conn, item.sql, company_id, **marker);
    if (n > 0) recap.items.push_back(RecapItem{item.type, n});
  }
  // The marker is moved out after the loop because every count still reads it.
  recap.since = std::move(**marker);
  return recap;
}

// Unlike read_recap this stores no marker, so calling it first does not use up the user's first
// visit.
storage::Result<std::vector<RecapChange>> list_recap_changes(storage::Connection& conn,
                                                             std::string_view user_id,
                                                             std::string_view company_id) {
  auto marker = read_recap_marker(conn, user_id, company_id);
  if (!marker) return std::unexpected(std::move(marker.error()));
  std::vector<RecapChange> changes;
  if (!*marker) return changes;
  // The limit applies after the newest-first sort, with the higher id first within one second. Of
  // 250 matching entries, the recap counts 250 and this returns the newest 100.
  auto rows =
      conn.query(kRecapChangesSql, {std::string(company_id), **marker, kRecapChangesListed});
  if (!rows) return std::unexpected(std::move(rows.error()));
  changes.reserve(rows->size());
  for (const storage::Row& r : *rows) {
    // Filled by position: the column order of kRecapChangesSql must match the member order of
    // RecapChange.
    changes.push_back(RecapChange{r.str(0), r.str(1), r.str(2), r.str(3)});
  }
  return changes;
}

// REPLACE also works when no marker exists yet. SQLite deletes the old row and inserts a new one,
// so a column not named here would fall back to its default.
storage::Result<void> mark_recap_seen(storage::Connection& conn, std::string_view user_id,
                                      std::string_view company_id) {
  auto written = conn.execute(
      "INSERT OR REPLACE INTO user_recap_state (user_id, company_id, last_seen_at) "
      "VALUES (?1, ?2, datetime('now'))",
      {std::string(user_id), std::string(company_id)});
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

}  // namespace tallvane::companies
