/*
 * Serves the receipt routes: an uploaded file becomes a parsed receipt with booking suggestions,
 * and supplier rules can be learned, listed, dismissed and deleted. Apart from the status, each
 * handler first settles the company it works for and passes that on to the documents functions,
 * which do the real work. The handlers keep no state of their own; database, limiter and clock
 * come from AppState. Optional values that are absent are answered as JSON null instead of being
 * left out, so clients can rely on a fixed set of keys.
 */
#include "api/routes/ocr/ocr_router.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/permissions/check.hpp"
#include "api/admission/rate_limiter.hpp"
#include "api/records/query_records.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"
#include "core/timestamp.hpp"
#include "documents/receipt_reading.hpp"
#include "http/multipart.hpp"

namespace tallvane::api::routes::ocr {

namespace {

using core::json::Json;
using storage::DomainError;
using tallvane::documents::ParsedReceipt;

// The company taken when a request body names none; see body_company.
constexpr std::string_view kInstallation = "default";

// The amount goes out as text, which keeps its decimal digits exact; a JSON number may be read as
// a binary float.
Json vat_line_json(const tallvane::documents::VatLine& l) {
  Json j = Json::object();
  j["rate"] = l.rate;
  j["amount"] = l.amount.to_string();
  return j;
}

// Works for any optional type with to_string. It tests presence, not value, so an amount of zero
// is answered as its text and only a missing one as null.
template <class T>
Json decimal_or_null(const std::optional<T>& d) {
  return d ? Json(d->to_string()) : Json(nullptr);
}

// --- extraction ---------------------------------------------------------------

Json extraction_answer(const std::string& filename,
                       const tallvane::documents::ReceiptReading& reading) {
  // The answer merges three results: what was read from the receipt, the relation that matched the
  // supplier, and the rule that suggests a booking. The last two can each be missing without the
  // other.
  const ParsedReceipt& p = reading.parsed;
  const std::optional<tallvane::documents::SupplierMatch>& match = reading.match;
  const std::optional<tallvane::documents::RuleSuggestion>& rule = reading.rule;
  Json out = Json::object();
  out["filename"] = filename;
  out["source"] = reading.source;
  out["date"] = p.date ? Json(*p.date) : Json(nullptr);
  out["total"] = decimal_or_null(p.total);
  out["vat_amount"] = decimal_or_null(p.vat_amount);
  out["vat_rate"] = p.vat_rate ? Json(*p.vat_rate) : Json(nullptr);
  Json lines = Json::array();
  for (const auto& l : p.vat_lines) lines.push_back(vat_line_json(l));
  out["vat_lines"] = std::move(lines);
  out["subtotal"] = decimal_or_null(p.subtotal);
  out["supplier_guess"] = p.supplier_guess ? Json(*p.supplier_guess) : Json(nullptr);
  if (match) {
    Json m = Json::object();
    m["relation_id"] = match->relation_id;
    m["relation_name"] = match->relation_name;
    m["score"] = match->score;
    out["supplier_match"] = std::move(m);
  } else {
    // Set explicitly so that the key is present without a match too.
    out["supplier_match"] = nullptr;
  }
  Json validation = Json::object();
  // Three outcomes: true, false, or null when the reading holds no verdict. The condition tests
  // whether the optional is filled, so a stored false is answered as false and not as null.
  validation["vat_consistent"] =
      p.validation.vat_consistent ? Json(*p.validation.vat_consistent) : Json(nullptr);
  validation["warnings"] = p.validation.warnings;
  out["validation"] = std::move(validation);
  out["raw_text"] = p.raw_text;
  out["suggested_account_id"] = rule ? Json(rule->account_id) : Json(nullptr);
  // "&&" binds tighter than "?:", so the rate is read only if there is a rule and the rule has
  // one. A rule with an account but no rate gives a suggested_account_id beside a null
  // suggested_vat_rate, while a rate of 0 is still answered as 0. The fields below follow the same
  // pattern.
  out["suggested_vat_rate"] = rule && rule->vat_rate ? Json(*rule->vat_rate) : Json(nullptr);
  out["suggested_relation_id"] =
      rule && rule->relation_id ? Json(*rule->relation_id) : Json(nullptr);
  out["matched_pattern"] = rule ? Json(rule->pattern) : Json(nullptr);
  out["match_times_used"] = rule && rule->times_used ? Json(*rule->times_used) : Json(nullptr);
  out["match_kind"] = rule ? Json(rule->kind) : Json(nullptr);
  out["confidence"] = rule && rule->confidence ? Json(*rule->confidence) : Json(nullptr);
  return out;
}

// The order of the checks decides which error a caller sees: boundary, permission, settings, rate
// limit, then the remaining upload errors. The reading comes last, after every cheaper refusal.
http::Response extract_receipt_ocr(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, records::read_CompanyQuery);
  if (!q) return std::move(q.error());
  auto parts = http::read_multipart(request);
  // Only a bad boundary is answered at once, as plain text with status 400. Other multipart errors
  // wait until the caller is authorised and counted.
  if (!parts && parts.error().kind == http::MultipartErrorKind::invalid_boundary) {
    return http::Response::text(400, std::string(parts.error().message()));
  }
  auto company = authorise(state, request, view_of(q->company_id), "booking.create");
  if (!company) return error_response(std::move(company.error()));
  // Read before the limiter, so a call that fails here does not use up one of the client's allowed
  // extractions.
  auto settings = tallvane::documents::read_enabled_ocr_settings(*state.db);
  if (!settings) return error_response(std::move(settings.error()));
  if (auto refused =
          state.action_limiter
              ? check_rate_limit(*state.action_limiter, client_identity_key(request), "ocr_extract")
              : RateLimitCheck{}) {
    return error_response(
        DomainError::rate_limited(with_retry_after("error.ocr.rate_limited", refused.retry_after)));
  }
  // The upload error held back above. This must stay ahead of the loop, which dereferences
  // `parts`.
  if (!parts) {
    return error_response(
        DomainError::import(fmt::format("upload error: {}", parts.error().message())));
  }
  std::string filename = "upload.png";
  const std::string* bytes = nullptr;
  // The first part with data is the one read. Empty parts are passed over, but a file name they
  // carry is kept: an empty part named "a.pdf" followed by an unnamed one with data is read as
  // "a.pdf". With no name at all, "upload.png" stands.
  for (const http::MultipartPart& part : *parts) {
    if (part.file_name) filename = *part.file_name;
    if (!part.data.empty()) {
      // Points into `parts` to avoid copying the upload, so `parts` has to stay alive and
      // unchanged until read_receipt returns.
      bytes = &part.data;
      break;
    }
  }
  if (!bytes) return error_response(DomainError::import("No file uploaded"));

  auto reading =
      tallvane::documents::read_receipt(*state.db, *company, *settings, *bytes, filename);
  if (!reading) return error_response(std::move(reading.error()));
  return json_answer(extraction_answer(filename, *reading));
}

// --- status -----------------------------------------------------------------------

http::Response get_ocr_status(const AppState& state, http::Request& request) {
  (void)request;
  auto status = tallvane::documents::ocr_status(*state.db);
  if (!status) return error_response(std::move(status.error()));
  Json out = Json::object();
  out["enabled"] = status->enabled;
  out["binary"] = status->binary;
  out["languages"] = status->languages;
  // Derived from the version: a binary that reports none counts as not installed. This is separate
  // from `enabled`, so both can differ.
  out["installed"] = status->version.has_value();
  out["version"] = status->version ? Json(*status->version) : Json(nullptr);
  return json_answer(out);
}

// --- supplier rules ------------------------------------------------------------------

struct LearnBody {
  std::string supplier;
  std::string account_id;
  std::optional<std::uint8_t> vat_rate;
  std::optional<std::string> relation_id;
  std::optional<std::string> company_id;
};
// The reader is told the fields first and fills `b` when read runs, so a field added to LearnBody
// needs its own line here or it stays unset.
core::json::Result<LearnBody> read_learn_body(core::json::Value v) {
  LearnBody b;
  core::json::RecordReader r("LearnBody");
  r.required("supplier", b.supplier);
  r.required("account_id", b.account_id);
  r.optional("vat_rate", b.vat_rate);
  r.optional("relation_id", b.relation_id);
  r.optional("company_id", b.company_id);
  return r.read(v, b);
}

// The body's company, checked against the caller with the key the action needs.
storage::Result<std::string> body_company(const AppState& state, const http::Request& request,
                                          const std::optional<std::string>& company,
                                          std::string_view key) {
  // Only an absent company falls back to "default"; an empty string is passed on to authorise as
  // it is.
  return authorise(state, request, company.value_or(std::string(kInstallation)), key);
}

// Answers the pattern that learn_supplier_rule returns, not the supplier text as sent. Clients
// need that pattern to name the rule when they dismiss or delete it.
http::Response learn_ocr_supplier_rule(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_learn_body);
  if (!body) return std::move(body.error());
  auto company = body_company(state, request, body->company_id, "booking.create");
  if (!company) return error_response(std::move(company.error()));
  auto pattern = tallvane::documents::learn_supplier_rule(
      *state.db, *company, body->supplier, body->account_id, body->vat_rate, body->relation_id);
  if (!pattern) return error_response(std::move(pattern.error()));
  Json out = Json::object();
  out["status"] = "learned";
  out["supplier_pattern"] = *pattern;
  return json_answer(out);
}

struct OcrRulesQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> supplier;
};
core::query::Result<OcrRulesQuery> read_ocr_rules_query(std::string_view raw) {
  OcrRulesQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("supplier", q.supplier);
  return r.read(raw, q);
}

// Unlike the delete, this passes no permission key to scope_request. The query is moved into the
// scope, so its fields are read from `in->in` afterwards and no longer from `q`.
http::Response list_ocr_supplier_rules(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_ocr_rules_query);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), std::nullopt);
  if (!in) return std::move(in.error());
  auto rules = tallvane::documents::list_supplier_rules(*in->conn, in->company, in->in.supplier);
  if (!rules) return error_response(std::move(rules.error()));
  Json items = Json::array();
  for (const tallvane::documents::SupplierRule& rule : *rules) {
    Json item = Json::object();
    item["supplier_pattern"] = rule.supplier_pattern;
    item["account_id"] = rule.account_id;
    item["vat_rate"] = rule.vat_rate ? Json(*rule.vat_rate) : Json(nullptr);
    item["relation_id"] = rule.relation_id ? Json(*rule.relation_id) : Json(nullptr);
    item["times_used"] = rule.times_used;
    item["last_used_at"] = rule.last_used_at;
    items.push_back(std::move(item));
  }
  Json out = Json::object();
  out["items"] = std::move(items);
  return json_answer(out);
}

struct DismissRuleBody {
  std::optional<std::string> company_id;
  std::string supplier_pattern;
};
core::json::Result<DismissRuleBody> read_dismiss_rule_body(core::json::Value v) {
  DismissRuleBody b;
  core::json::RecordReader r("DismissRuleBody");
  r.optional("company_id", b.company_id);
  r.required("supplier_pattern", b.supplier_pattern);
  return r.read(v, b);
}

http::Response dismiss_ocr_supplier_rule(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_dismiss_rule_body);
  if (!body) return std::move(body.error());
  auto company = body_company(state, request, body->company_id, "booking.update");
  if (!company) return error_response(std::move(company.error()));
  // Trimming serves the test only: a pattern of nothing but blanks is refused, while any other is
  // passed on exactly as sent, with its outer blanks.
  if (core::trim(body->supplier_pattern).empty()) {
    return error_response(DomainError::validation("supplier_pattern required"));
  }
  // Taken once, so the time stored with the dismissal and the time in the answer are the same.
  const std::string at = state.clock->now().to_rfc3339();
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  if (auto dismissed =
          tallvane::documents::dismiss_supplier_rule(**conn, *company, body->supplier_pattern, at);
      !dismissed) {
    return error_response(std::move(dismissed.error()));
  }
  Json out = Json::object();
  out["status"] = "dismissed";
  out["dismissed_at"] = at;
  return json_answer(out);
}

struct OcrRuleDeleteQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> supplier_pattern;
};
// The pattern is optional to the reader so that the handler can answer a missing one with the same
// validation error as an empty one.
core::query::Result<OcrRuleDeleteQuery> read_ocr_rule_delete_query(std::string_view raw) {
  OcrRuleDeleteQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("supplier_pattern", q.supplier_pattern);
  return r.read(raw, q);
}

// The permission is settled before the pattern is looked at, so a caller without "booking.update"
// gets the refusal from scope_request and not the validation error.
http::Response delete_ocr_supplier_rule(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_ocr_rule_delete_query);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), "booking.update");
  if (!in) return std::move(in.error());
  const std::string pattern = in->in.supplier_pattern.value_or("");
  if (pattern.empty()) {
    return error_response(DomainError::validation("supplier_pattern required"));
  }
  if (auto deleted = tallvane::documents::delete_supplier_rule(*in->conn, in->company, pattern);
      !deleted) {
    return error_response(std::move(deleted.error()));
  }
  Json out = Json::object();
  out["status"] = "deleted";
  return json_answer(out);
}

}  // namespace

// with_state ties the shared state to each handler, so they can be plain functions taking an
// AppState. "/rules" carries both the list and the delete, told apart by method; dismissing has
// its own path because it is a POST with a body.
http::Router build_ocr_router(const SharedState& state) {
  http::Router r;
  r.get("/status", with_state(state, get_ocr_status));
  r.post("/extract", with_state(state, extract_receipt_ocr));
  r.post("/learn", with_state(state, learn_ocr_supplier_rule));
  r.get("/rules", with_state(state, list_ocr_supplier_rules));
  r.del("/rules", with_state(state, delete_ocr_supplier_rule));
  r.post("/rules/dismiss", with_state(state, dismiss_ocr_supplier_rule));
  return r;
}

}  // namespace tallvane::api::routes::ocr
