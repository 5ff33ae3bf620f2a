/*
 * Reads a filter and an action from JSON, then either previews that bulk change or applies it.
 * Both routes share one body reader and one key, so what was previewed can be sent unchanged to
 * apply. The action is a variant chosen by its "type" field and passed whole to the bulk edit
 * component, which does the selecting and writing. Admission runs earlier, on the request head
 * alone, and the handlers authorise again once the body has named its company.
 */
#include "api/routes/bulk_edit/bulk_edit_router.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "bulk_edit/bulk_edit.hpp"
#include "core/json_reader.hpp"
#include "core/json_write.hpp"

namespace tallvane::journal {

// The filter as a JSON record (found by the JSON reader through its type):
// every field optional, null as absent; the record itself is never null.
core::json::Result<LineFilter> read_json(core::json::Value v, core::json::Tag<LineFilter>) {
  // This overload stands in the filter type's own namespace because argument-dependent lookup
  // finds it through the `Tag` parameter; moved into the routes namespace, it would no longer be
  // found that way.
  LineFilter f;
  core::json::RecordReader r("BulkFilter");
  r.optional("account_id", f.account_id);
  r.optional("journal_id", f.journal_id);
  r.optional("date_from", f.date_from);
  r.optional("date_to", f.date_to);
  r.optional("fiscal_year", f.fiscal_year);
  r.optional("relation_id", f.relation_id);
  return r.read(v, f);
}

}  // namespace tallvane::journal

namespace tallvane::api::routes::bulk_edit {

namespace {

namespace be = tallvane::bulk_edit;
using core::json::Json;

// Used by preview, apply and admission alike. Admission must not ask for a different key than the
// handlers, or bodies would be turned away or taken in wrongly.
constexpr std::string_view kBulkEditKey = "booking.update";

// What both routes read. `filter` may be left out of the body, `action` may not.
struct BulkRequestBody {
  std::optional<std::string> company_id;
  be::BulkFilter filter;
  be::BulkAction action;
};

// An object whose "type" names the variant, its fields beside it.
core::json::Result<be::BulkAction> read_bulk_action(core::json::Value v) {
  // Position of the type name in the list below: "change_vat_code" stands second, so it gives 1
  // and selects `case 1`. Names and cases must keep the same order.
  std::size_t tag = 0;
  core::json::RecordReader head("BulkAction");
  head.required("type", tag, [](core::json::Value t) {
    return core::json::read_variant(
        t, {"move_account", "change_vat_code", "add_attachment", "recompute_margin"});
  });
  // A missing or unknown type ends here, before the switch, so `default` isn't reached by a name
  // outside the list.
  if (auto ok = head.read(v); !ok) return std::unexpected(std::move(ok.error()));
  switch (tag) {
    case 0: {
      be::MoveAccount a;
      // The second pass over the same object, now for the fields of this variant. Each pass meets
      // keys that only the other one reads.
      core::json::RecordReader r("MoveAccount");
      r.required("new_account_id", a.new_account_id);
      if (auto ok = r.read(v); !ok) return std::unexpected(std::move(ok.error()));
      return a;
    }
    case 1: {
      be::ChangeVatCode a;
      core::json::RecordReader r("ChangeVatCode");
      r.required("from_vat_code_id", a.from_vat_code_id);
      r.required("to_vat_code_id", a.to_vat_code_id);
      if (auto ok = r.read(v); !ok) return std::unexpected(std::move(ok.error()));
      return a;
    }
    case 2: {
      // The document travels inside the JSON as Base64 text and is stored in the action undecoded.
      be::AddAttachment a;
      core::json::RecordReader r("AddAttachment");
      r.required("filename", a.filename);
      r.required("mime_type", a.mime_type);
      r.required("data_base64", a.data_base64);
      if (auto ok = r.read(v); !ok) return std::unexpected(std::move(ok.error()));
      return a;
    }
    default:
      // Reached by "recompute_margin", at position 3, which has no fields to read. A fifth name
      // added to the list without its own case would also land here and be taken for this action.
      return be::RecomputeMargin{};
  }
}

core::json::Result<BulkRequestBody> read_bulk_request(core::json::Value v) {
  BulkRequestBody b;
  core::json::RecordReader r("BulkRequest");
  r.optional("company_id", b.company_id);
  // A body without a filter gets a default-built one, so the component receives a filter value in
  // either case.
  r.with_default("filter", b.filter, be::BulkFilter{});
  r.required("action", b.action, read_bulk_action);
  return r.read(v, b);
}

// The keys differ from the members in two places: the line's account and amount go out as
// `line_account_id` and `line_amount`, which sets them apart from the transaction's fields in the
// same flat object.
Json sample_line_json(const journal::SelectedLine& line) {
  Json out = Json::object();
  out["transaction_id"] = line.transaction_id;
  out["date"] = line.date;
  out["journal_id"] = line.journal_id;
  out["description"] = line.description;
  out["line_account_id"] = line.account_id;
  out["line_amount"] = line.amount;
  out["debit_credit"] = line.debit_credit;
  out["fiscal_year"] = line.fiscal_year;
  out["period_number"] = line.period_number;
  out["period_closed"] = line.period_closed;
  return out;
}

http::Response bulk_edit_preview(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_bulk_request);
  if (!body) return std::move(body.error());
  auto in = scope_request(state, request, std::move(*body), kBulkEditKey);
  if (!in) return std::move(in.error());
  // Takes the same filter and action as the apply. A refusal that the apply would meet comes back
  // inside a successful preview, not as an error.
  auto preview = be::preview_bulk_edit(*in->conn, in->company, in->in.filter, in->in.action);
  if (!preview) return error_response(std::move(preview.error()));
  Json sample = Json::array();
  for (const journal::SelectedLine& line : preview->sample)
    sample.push_back(sample_line_json(line));
  Json out = Json::object();
  out["transaction_count"] = preview->transaction_count;
  out["line_count"] = preview->line_count;
  out["closed_period_count"] = preview->closed_period_count;
  out["sample"] = std::move(sample);
  out["warnings"] = preview->warnings;
  // Why the apply of this request would be refused, as its error answer would say it.
  Json refused = nullptr;
  if (preview->apply_refusal) {
    std::string key;
    std::vector<ErrorAnswer::Param> params;
    // Splits the coded text into its key and named parameters, which are then written as an
    // object: a parameter named `p` with value `v` becomes {"p": v}. If a name came twice, the
    // later value would stand.
    split_coded_text(*preview->apply_refusal, key, params);
    Json named = Json::object();
    for (const ErrorAnswer::Param& p : params) named[p.name] = p.value;
    refused = Json{{"error_key", key}, {"error_params", std::move(named)}};
  }
  // Written even when nothing stands in the way, then as null, so clients can test the value and
  // not the key's presence.
  out["apply_refused"] = std::move(refused);
  return json_answer(out);
}

http::Response bulk_edit_apply(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_bulk_request);
  if (!body) return std::move(body.error());
  // Only an attachment has a file name; `get_if` gives null for the other actions. This must
  // happen before the body is moved into the scope, so that the component sees the sanitised name.
  if (auto* attachment = std::get_if<be::AddAttachment>(&body->action)) {
    attachment->filename = sanitize_upload_filename(attachment->filename);
  }
  auto in = scope_request(state, request, std::move(*body), kBulkEditKey);
  if (!in) return std::move(in.error());
  // The acting user comes from the request, not from the body, so a caller can't name someone else
  // there.
  auto applied = be::apply_bulk_edit(*in->conn, in->company, current_user_id(request),
                                     in->in.filter, in->in.action);
  if (!applied) return error_response(std::move(applied.error()));
  Json out = Json::object();
  out["status"] = applied->status;
  out["affected_transactions"] = applied->affected_transactions;
  out["affected_lines"] = applied->affected_lines;
  // Constant null: this answer carries the key but no id.
  out["audit_id"] = nullptr;
  core::json::set_or_null(out, "note", applied->note);
  return json_answer(out);
}

}  // namespace

// Decides from the head alone, so it can only see a company named in the query. The one in the
// body is resolved later, by `scope_request` with the same key.
storage::Result<void> admit_bulk_edit_body(const AppState& state, const http::Request& head) {
  const std::vector<std::string> named = company_id_values(head.query);
  // The view points into `named`, which must therefore outlive the authorisation. With
  // `company_id=a&company_id=b` the first value, a, is used.
  const std::optional<std::string_view> company =
      named.empty() ? std::nullopt : std::optional<std::string_view>(named.front());
  auto allowed = authorise(state, head, company, kBulkEditKey);
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  return {};
}

// Both routes are POST, since the filter and action travel in a body even when nothing is written.
http::Router build_bulk_edit_router(const SharedState& state) {
  http::Router r;
  r.post("/preview", with_state(state, bulk_edit_preview))
      .post("/apply", with_state(state, bulk_edit_apply));
  return r;
}

}  // namespace tallvane::api::routes::bulk_edit
