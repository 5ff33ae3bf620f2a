/*
 * Builds drafted event rows and stores pages of them. Each row takes up to three statements: a
 * drafted one first looks for an earlier draft of the same object, then the row is inserted unless
 * its key exists, and a stored row without a draft may be refreshed. The cursor moves after the
 * last row. Error returns leave before a successful commit, which is what keeps a failed page out
 * of the database.
 */
#include "integrations/event_writer.hpp"

#include <utility>

#include "core/clock.hpp"
#include "core/uuid.hpp"

namespace tallvane::integrations {

// Leaves refresh_undrafted false; a connector whose object may already be stored unfinished has to
// set it on the returned row.
EventRow draft_event(std::string external_id, std::string event_type, std::string payload_json,
                     const MatchResult& match, SuggestedBooking draft) {
  EventRow row;
  row.external_id = std::move(external_id);
  row.event_type = std::move(event_type);
  row.payload_json = std::move(payload_json);
  row.match_confidence = match.confidence;
  row.match_reasons = match.reasons;
  row.draft = std::move(draft);
  row.matched_invoice_id = match.matched_invoice_id;
  row.matched_relation_id = match.matched_relation_id;
  row.match_status = "pending_review";
  return row;
}

namespace {

// A template, so that pool, transaction and statement failures can share it whatever their types;
// it needs only display().
template <class StorageFailure>
IntegrationError event_writer_storage_error(const StorageFailure& e) {
  return IntegrationError::storage(e.display());
}

}  // namespace

IntegrationResult<PageWritten> write_event_page(const ProviderContext& ctx,
                                                std::string_view provider,
                                                const std::vector<EventRow>& rows,
                                                const PageWriteOptions& options) {
  auto pooled = ctx.pool.acquire();
  if (!pooled) return std::unexpected(event_writer_storage_error(pooled.error()));
  storage::Connection& conn = **pooled;
  // Taken once, so all rows of the page carry the same time.
  const std::string processed_at =
      options.processed_at.empty() ? core::system_clock().now_rfc3339() : options.processed_at;

  // Immediate takes the write lock at the start, so no other connection can add a draft between
  // the lookup below and the insert.
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(event_writer_storage_error(tx.error()));
  PageWritten written;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const EventRow& r = rows[i];
    bool drafted = r.match_status.has_value();
    if (drafted) {
      // The event key includes the type, so it does not stop an object drafted as "payment.paid"
      // from being drafted again under another type. Such a later event is still stored, but
      // without its match columns. The lookup also sees rows written earlier in this page.
      auto earlier = conn.query_one(
          "SELECT 1 FROM integration_events WHERE integration_id = ?1 AND external_id = ?2 "
          "AND event_type <> ?3 AND match_status IS NOT NULL LIMIT 1",
          {storage::Value(ctx.integration_id), storage::Value(r.external_id),
           storage::Value(r.event_type)});
      if (!earlier) return std::unexpected(event_writer_storage_error(earlier.error()));
      if (*earlier) drafted = false;  // the object's first draft stands
    }
    // Gives NULL for every match column of an undrafted row, even where the connector filled one
    // in. `make` runs only when the value is present, so the lambdas below may dereference their
    // optionals.
    const auto column = [drafted](bool present, auto make) {
      return drafted && present ? make() : storage::Value(storage::Null{});
    };
    std::vector<storage::Value> values = {
        storage::Value(core::new_uuid_v4()), storage::Value(ctx.integration_id),
        storage::Value(ctx.company_id), storage::Value(std::string(provider)),
        storage::Value(r.external_id), storage::Value(r.event_type),
        storage::Value(r.payload_json), storage::Value(processed_at),
        column(r.match_confidence.has_value(),
               [&] { return storage::Value(std::string(to_string(*r.match_confidence))); }),
        column(r.match_reasons.has_value(),
               [&] { return storage::Value(match_reasons_text(*r.match_reasons)); }),
        column(r.draft.has_value(),
               [&] { return storage::Value(suggested_booking_text(*r.draft)); }),
        column(r.matched_invoice_id.has_value(),
               [&] { return storage::Value(*r.matched_invoice_id); }),
        column(r.matched_relation_id.has_value(),
               [&] { return storage::Value(*r.matched_relation_id); }),
        column(r.match_status.has_value(), [&] { return storage::Value(*r.match_status); })};
    // An event whose key is already stored is ignored and reports 0 changed rows, which is what
    // the refresh below tests.
    auto changed = conn.execute(
        "INSERT OR IGNORE INTO integration_events (id, integration_id, company_id, provider, "
        "external_id, event_type, payload_json, processed_at, match_confidence, "
        "match_reasons_json, suggested_lines_json, matched_invoice_id, matched_relation_id, "
        "match_status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
        values);
    if (!changed) return std::unexpected(event_writer_storage_error(changed.error()));
    if (*changed == 0 && r.refresh_undrafted && drafted) {
      // The same object seen finished now: the undrafted row takes its state.
      std::vector<storage::Value> update(values.begin() + 6, values.end());
      // The insert's values from index 6 on, payload to match_status, are the eight for ?1 to ?8;
      // these three keys become ?9 to ?11. Changing the insert's column order shifts this slice
      // too.
      update.push_back(storage::Value(ctx.integration_id));
      update.push_back(storage::Value(r.external_id));
      update.push_back(storage::Value(r.event_type));
      // The last two conditions protect a row that has a match status or a booking: it matches
      // nothing here and is counted as skipped.
      changed = conn.execute(
          "UPDATE integration_events SET payload_json = ?1, processed_at = ?2, "
          "match_confidence = ?3, match_reasons_json = ?4, suggested_lines_json = ?5, "
          "matched_invoice_id = ?6, matched_relation_id = ?7, match_status = ?8 "
          "WHERE integration_id = ?9 AND external_id = ?10 AND event_type = ?11 "
          "AND match_status IS NULL AND transaction_id IS NULL",
          update);
      if (!changed) return std::unexpected(event_writer_storage_error(changed.error()));
    }
    // A refreshed row counts as inserted: one new, one refreshed and one untouched row give
    // inserted 2, skipped 1.
    if (*changed == 1) {
      ++written.inserted;
    } else {
      ++written.skipped;
    }
    if (options.after_row) options.after_row(i);
  }
  // Moves even when every row was skipped, so a page fetched again still advances the sync.
  if (options.cursor) {
    auto moved =
        conn.execute("UPDATE integrations SET last_cursor = ?1 WHERE id = ?2 AND company_id = ?3",
                     {storage::Value(*options.cursor), storage::Value(ctx.integration_id),
                      storage::Value(ctx.company_id)});
    if (!moved) return std::unexpected(event_writer_storage_error(moved.error()));
  }
  if (auto done = tx->commit(); !done) {
    return std::unexpected(event_writer_storage_error(done.error()));
  }
  return written;
}

}  // namespace tallvane::integrations
