#include "integrations/event_writer.hpp"

#include <utility>

#include "core/clock.hpp"
#include "core/uuid.hpp"

namespace tallvane::integrations {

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

storage::Value event_writer_optional(const std::optional<std::string>& v) {
  return v ? storage::Value(*v) : storage::Value(storage::Null{});
}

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
  const std::string processed_at =
      options.processed_at.empty() ? core::system_clock().now_rfc3339() : options.processed_at;

  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(event_writer_storage_error(tx.error()));
  PageWritten written;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const EventRow& r = rows[i];
    auto changed = conn.execute(
        "INSERT OR IGNORE INTO integration_events (id, integration_id, company_id, provider, "
        "external_id, event_type, payload_json, processed_at, match_confidence, "
        "match_reasons_json, suggested_lines_json, matched_invoice_id, matched_relation_id, "
        "match_status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
        {storage::Value(core::new_uuid_v4()), storage::Value(ctx.integration_id),
         storage::Value(ctx.company_id), storage::Value(std::string(provider)),
         storage::Value(r.external_id), storage::Value(r.event_type),
         storage::Value(r.payload_json), storage::Value(processed_at),
         r.match_confidence ? storage::Value(std::string(to_string(*r.match_confidence)))
                            : storage::Value(storage::Null{}),
         r.match_reasons ? storage::Value(match_reasons_text(*r.match_reasons))
                         : storage::Value(storage::Null{}),
         r.draft ? storage::Value(suggested_booking_text(*r.draft))
                 : storage::Value(storage::Null{}),
         event_writer_optional(r.matched_invoice_id), event_writer_optional(r.matched_relation_id),
         event_writer_optional(r.match_status)});
    if (!changed) return std::unexpected(event_writer_storage_error(changed.error()));
    if (*changed == 1) {
      ++written.inserted;
    } else {
      ++written.skipped;
    }
    if (options.after_row) options.after_row(i);
  }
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
