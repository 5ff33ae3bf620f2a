/*
 * Keeps a sent mail from being forgotten when the settings table refuses its marker.
 * record_sent_marker tries the settings first and falls back to an audit_log row;
 * settle_owed_sent_marker later carries the newest such row into the settings and closes all open
 * ones. No owed row is changed or deleted: it stays open until a closing row names its id. A pass
 * has to settle before it reads the marker, or it misses a value still waiting in the trail.
 */
#include "mailbox/sent_marker.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "core/logging.hpp"
#include "storage/long_write.hpp"

namespace tallvane::mailbox {

namespace {

// Both names are stored in rows and matched by the query below, so changing one leaves rows
// written earlier unmatched.
constexpr std::string_view kMarkerOwedAction = "mail_sent_marker_owed";
constexpr std::string_view kMarkerWrittenAction = "mail_sent_marker_written";

// The owed rows of a marker that no written row has closed, oldest first.
constexpr std::string_view kOpenOwedMarkersSql = R"(
  SELECT o.id, COALESCE(o.details, '') FROM audit_log o
  WHERE o.company_id = ?1 AND o.entity_type = 'setting' AND o.entity_id = ?2 AND o.action = ?3
    AND NOT EXISTS (SELECT 1 FROM audit_log w
                    WHERE w.company_id = o.company_id AND w.entity_type = 'setting'
                      AND w.entity_id = o.entity_id AND w.action = ?4
                      AND w.details = CAST(o.id AS TEXT))
  ORDER BY o.id
)";

storage::Result<void> write_sent_marker(storage::Connection& conn, const SentMarkerPlace& place,
                                        std::string_view value) {
  const std::vector<storage::Value> params{place.company_id, place.key, std::string(value),
                                           place.description};
  // With an existing description "old" and place.description "new", the upsert leaves "old" and
  // the replace stores "new". INSERT OR REPLACE deletes the old row first, so a column not listed
  // here falls back to its default.
  auto written = conn.execute(place.keep_description
                                  ? "INSERT INTO settings (company_id, key, value, description) "
                                    "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(company_id, key) "
                                    "DO UPDATE SET value = excluded.value"
                                  : "INSERT OR REPLACE INTO settings (company_id, key, value, "
                                    "description) VALUES (?1, ?2, ?3, ?4)",
                              params);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

// `details` depends on the action: the marker's value on an owed row, the owed row's id on a
// written row.
storage::Result<void> note_sent_marker(storage::Connection& conn, const SentMarkerPlace& place,
                                       std::string_view action, std::string_view details) {
  auto noted = conn.execute(
      "INSERT INTO audit_log (company_id, action, entity_type, entity_id, details) "
      "VALUES (?1, ?2, 'setting', ?3, ?4)",
      {place.company_id, std::string(action), place.key, std::string(details)});
  if (!noted) return std::unexpected(std::move(noted.error()));
  return {};
}

core::log::Logger& sent_marker_log() { return core::log::get("tallvane::mailbox"); }

}  // namespace

SentMarkerWrite record_sent_marker(storage::Pool& pool, const SentMarkerPlace& place,
                                   std::string_view value) {
  auto conn = pool.acquire();
  if (!conn) {
    sent_marker_log().warn("marker {} of company {} after a sent mail not written: {}", place.key,
                           place.company_id, conn.error().display());
    return SentMarkerWrite::Failed;
  }
  auto written = write_sent_marker(**conn, place, value);
  if (written) return SentMarkerWrite::Written;
  // Only a refusal by a long write is kept for later; another error ends here as Failed and leaves
  // no owed row.
  if (!storage::is_long_write_refusal(written.error())) {
    sent_marker_log().warn("marker {} of company {} after a sent mail not written: {}", place.key,
                           place.company_id, written.error().display());
    return SentMarkerWrite::Failed;
  }
  // A long write of the company began while the mail was on its way.
  if (auto owed = note_sent_marker(**conn, place, kMarkerOwedAction, value); !owed) {
    sent_marker_log().warn("marker {} of company {} after a sent mail not kept: {}", place.key,
                           place.company_id, owed.error().display());
    return SentMarkerWrite::Failed;
  }
  sent_marker_log().info("marker {} of company {} kept for the end of its long write", place.key,
                         place.company_id);
  return SentMarkerWrite::Owed;
}

OwedSentMarker settle_owed_sent_marker(storage::Pool& pool, const SentMarkerPlace& place) {
  auto conn = pool.acquire();
  if (!conn) {
    sent_marker_log().warn("owed marker {} of company {} not read: {}", place.key,
                           place.company_id, conn.error().display());
    return OwedSentMarker::Waiting;
  }
  const std::vector<storage::Value> key{place.company_id, place.key,
                                        std::string(kMarkerOwedAction),
                                        std::string(kMarkerWrittenAction)};
  // Most passes find none: read before any write turn is taken.
  auto open = (*conn)->query_one(kOpenOwedMarkersSql, key);
  if (!open) {
    sent_marker_log().warn("owed marker {} of company {} not read: {}", place.key,
                           place.company_id, open.error().display());
    return OwedSentMarker::Waiting;
  }
  if (!*open) return OwedSentMarker::None;
  // A long write still running is an expected wait and stays out of the log; other errors are
  // logged. Both answer Waiting.
  const auto failed = [&](const storage::DomainError& e) {
    if (!storage::is_long_write_refusal(e)) {
      sent_marker_log().warn("owed marker {} of company {} not written: {}", place.key,
                             place.company_id, e.display());
    }
    return OwedSentMarker::Waiting;
  };
  auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
  if (!tx) return failed(tx.error());
  // Read again inside the immediate transaction: another pass may have settled the rows since the
  // first read, and writing from that read could put an old value back.
  auto rows = tx->conn().query(kOpenOwedMarkersSql, key);
  if (!rows) return failed(rows.error());
  if (rows->empty()) return OwedSentMarker::None;
  // Rows come by ascending id, so the last holds the newest value. With owed rows 12 and 15, the
  // value of 15 is written and both are closed; leaving 12 open would let the next pass put its
  // older value back.
  if (auto ok = write_sent_marker(tx->conn(), place, rows->back().str(1)); !ok) {
    return failed(ok.error());
  }
  // The id goes in as plain decimal text, which must equal CAST(o.id AS TEXT) for the row to count
  // as closed.
  for (const storage::Row& row : *rows) {
    if (auto ok = note_sent_marker(tx->conn(), place, kMarkerWrittenAction,
                                   std::to_string(row.int64(0)));
        !ok) {
      return failed(ok.error());
    }
  }
  if (auto ok = tx->commit(); !ok) return failed(ok.error());
  return OwedSentMarker::Written;
}

}  // namespace tallvane::mailbox
