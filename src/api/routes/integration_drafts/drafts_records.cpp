/*
 * Reads the queries and bodies of the drafts routes and writes drafts and their counts as JSON. A
 * draft keeps some of its parts as JSON text; these are parsed again here so that they appear as
 * nested values and not as quoted strings. Text that cannot be parsed does not fail the answer but
 * gives way to null or an empty array.
 */
#include "api/routes/integration_drafts/drafts_records.hpp"

#include "core/json.hpp"

namespace tallvane::api::routes::integration_drafts {

namespace {

using core::json::Json;

// One stored JSON document, whitespace around it allowed; nothing else.
std::optional<Json> draft_stored_json(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // The last argument turns exceptions off, so bad text yields a discarded value. `{"a":1}` is
  // returned as an object, while `{"a":1} x` gives none.
  Json value = Json::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

core::query::Result<DraftListQuery> read_DraftListQuery(std::string_view raw_query) {
  DraftListQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("status", q.status);
  r.optional("integration_id", q.integration_id);
  // Only read as a number here; no range is applied.
  r.optional("limit", q.limit);
  return r.read(raw_query, q);
}

core::query::Result<DraftCompanyQuery> read_DraftCompanyQuery(std::string_view raw_query) {
  DraftCompanyQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  return r.read(raw_query, q);
}

core::query::Result<DraftIdQuery> read_DraftIdQuery(std::string_view raw_query) {
  DraftIdQuery q;
  core::query::RecordReader r;
  r.required("id", q.id);
  r.optional("company_id", q.company_id);
  return r.read(raw_query, q);
}

core::json::Result<ConfirmBody> read_ConfirmBody(core::json::Value v) {
  ConfirmBody b;
  core::json::RecordReader r("ConfirmBody");
  // A confirmation may leave the journal out, so `{}` is a valid body.
  r.optional("journal_id", b.journal_id);
  return r.read(v, b);
}

core::json::Result<UpdateBody> read_UpdateBody(core::json::Value v) {
  UpdateBody b;
  core::json::RecordReader r("UpdateBody");
  // Read into a typed booking, whereas the stored text is merely parsed when a draft is written
  // out.
  r.optional("suggestion", b.suggestion);
  r.optional("matched_invoice_id", b.matched_invoice_id);
  r.optional("matched_relation_id", b.matched_relation_id);
  return r.read(v, b);
}

Json draft_to_json(const integrations::IntegrationDraft& d) {
  Json j = Json::object();
  j["id"] = d.id;
  j["integration_id"] = d.integration_id;
  // `set_or_null` keeps the key in the object when the value is missing, so a client finds the
  // same keys in every draft.
  core::json::set_or_null(j, "integration_name", d.integration_name);
  j["provider"] = d.provider;
  j["external_id"] = d.external_id;
  j["event_type"] = d.event_type;
  core::json::set_or_null(j, "match_confidence", d.match_confidence);
  core::json::set_or_null(j, "matched_invoice_id", d.matched_invoice_id);
  core::json::set_or_null(j, "matched_relation_id", d.matched_relation_id);
  core::json::set_or_null(j, "match_status", d.match_status);
  j["processed_at"] = d.processed_at;
  core::json::set_or_null(j, "transaction_id", d.transaction_id);
  core::json::set_or_null(j, "suggestion", draft_stored_json(d.suggested_lines_json));
  return j;
}

Json draft_detail_to_json(const integrations::IntegrationDraft& d) {
  // Starts from the list form, so a key added there shows up in the detail too.
  Json j = draft_to_json(d);
  core::json::set_or_null(j, "payload", draft_stored_json(d.payload_json));
  // Falls back to an empty array, so a draft without reasons can be looped over like any other.
  j["match_reasons"] = draft_stored_json(d.match_reasons_json).value_or(Json::array());
  return j;
}

Json draft_counts_to_json(const integrations::DraftCounts& c) {
  Json j = Json::object();
  j["pending_total"] = c.pending_total;
  j["pending_high"] = c.pending_high;
  j["pending_medium"] = c.pending_medium;
  j["pending_low_or_none"] = c.pending_low_or_none;
  j["auto_booked_last_7d"] = c.auto_booked_last_7d;
  return j;
}

}  // namespace tallvane::api::routes::integration_drafts
