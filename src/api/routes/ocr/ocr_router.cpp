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
#include "api/ocr/ocr_engines.hpp"
#include "api/ocr/receipt_parser.hpp"
#include "api/ocr/supplier_match.hpp"
#include "api/permissions/check.hpp"
#include "api/rate_limiter.hpp"
#include "api/records/query_records.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/timestamp.hpp"
#include "http/multipart.hpp"
#include "storage/settings.hpp"

namespace tallvane::api::routes::ocr {

namespace {

using api::ocr::ParsedReceipt;
using core::json::Json;
using storage::DomainError;

constexpr std::string_view kInstallation = "default";
constexpr std::string_view kDefaultPavroUrl = "http://127.0.0.1:8081";

core::log::Logger& ocr_route_log() { return core::log::get("tallvane::api::ocr"); }

std::string installation_setting(storage::Connection& conn, std::string_view key,
                                 std::string_view fallback) {
  return storage::setting_get(conn, kInstallation, key, fallback);
}

// The program a run or probe uses; a setting that is no allowed program
// fails like a program that cannot be started.
std::expected<std::string, std::string> ocr_program(storage::Connection& conn) {
  return api::ocr::checked_ocr_program(installation_setting(conn, "ocr_binary_path", ""));
}

std::expected<std::string, std::string> probe_program(
    const std::expected<std::string, std::string>& program) {
  if (!program) return std::unexpected(program.error());
  return api::ocr::cached_tesseract_probe(*program);
}

Json vat_line_json(const api::ocr::VatLine& l) {
  Json j = Json::object();
  j["rate"] = l.rate;
  j["amount"] = l.amount.to_string();
  return j;
}

template <class T>
Json decimal_or_null(const std::optional<T>& d) {
  return d ? Json(d->to_string()) : Json(nullptr);
}

// --- extraction ---------------------------------------------------------------

struct ReceiptText {
  std::string text;
  std::string source;
  std::optional<std::vector<api::ocr::OcrLine>> lines;
};

storage::Result<ReceiptText> tesseract_text(const std::string& program, std::string_view bytes,
                                            std::string_view filename, std::string_view languages) {
  auto text = api::ocr::tesseract_recognize(program, bytes, filename, languages);
  if (!text) return storage::fail(DomainError::import("OCR failed: " + text.error()));
  return ReceiptText{std::move(*text), "tesseract", std::nullopt};
}

// The installation's OCR settings, read before any engine runs so no pooled
// connection is held while a program or service works.
struct OcrSettings {
  std::string pavro_url;
  std::string engine;
  std::string languages;
  std::expected<std::string, std::string> program;
};

OcrSettings read_ocr_settings(storage::Connection& conn) {
  return OcrSettings{installation_setting(conn, "pavro_service_url", kDefaultPavroUrl),
                     installation_setting(conn, "ocr_engine", "auto"),
                     installation_setting(conn, "ocr_languages", "nld+eng"), ocr_program(conn)};
}

storage::Result<ReceiptText> receipt_text(const OcrSettings& settings, std::string_view bytes,
                                          std::string_view filename) {
  const std::string& pavro_url = settings.pavro_url;
  if (bytes.size() >= 5 && bytes.starts_with("%PDF-")) {
    auto pdf = api::ocr::recognize_pdf(bytes, pavro_url);
    if (!pdf) {
      // Neither engine may have the PDF once its reader had to be stopped.
      ocr_route_log().warn("PDF not read: {}", pdf.error().reason);
      const char* key = pdf.error().stopped_at_limit ? "error.ocr.pdf_too_complex"
                                                     : "error.ocr.pdf_reader_unavailable";
      return storage::fail(DomainError::validation(
          fmt::format("{}|reason={}", key, ocr_error_param(pdf.error().reason))));
    }
    if (*pdf) return ReceiptText{std::move((*pdf)->first), std::move((*pdf)->second), std::nullopt};
  }
  const std::string& engine = settings.engine;
  const std::string& languages = settings.languages;
  const auto& program = settings.program;
  if (engine == "pavro") {
    auto result = api::ocr::pavro_recognize(pavro_url, bytes, filename);
    if (!result) return storage::fail(DomainError::import("pavro failed: " + result.error()));
    return ReceiptText{std::move(result->text), "pavro", std::move(result->lines)};
  }
  if (engine == "tesseract") {
    if (auto probe = probe_program(program); !probe) {
      ocr_route_log().info("tesseract unavailable: {}", probe.error());
      return storage::fail(DomainError::validation("error.ocr.binary_missing|reason=" +
                                                   ocr_error_param(probe.error())));
    }
    return tesseract_text(*program, bytes, filename, languages);
  }
  auto result = api::ocr::pavro_recognize(pavro_url, bytes, filename);
  if (result) return ReceiptText{std::move(result->text), "pavro", std::move(result->lines)};
  ocr_route_log().info("pavro unavailable ({}), falling back to Tesseract", result.error());
  if (auto probe = probe_program(program); !probe) {
    ocr_route_log().info("tesseract unavailable: {}", probe.error());
    return storage::fail(DomainError::validation(
        fmt::format("error.ocr.no_engine_available|pavro={}&tesseract={}",
                    ocr_error_param(result.error()), ocr_error_param(probe.error()))));
  }
  return tesseract_text(*program, bytes, filename, languages);
}

struct RuleSuggestion {
  std::string account_id;
  std::optional<std::int64_t> vat_rate;
  std::optional<std::string> relation_id;
  std::string pattern;
  std::optional<std::int64_t> times_used;
  std::string kind;
  std::optional<std::string> confidence;
};

storage::Result<std::optional<RuleSuggestion>> suggest_rule(storage::Connection& conn,
                                                            std::string_view company,
                                                            const ParsedReceipt& parsed) {
  if (installation_setting(conn, "account_suggestions_enabled", "true") == "false") {
    return std::optional<RuleSuggestion>();
  }
  if (!parsed.supplier_guess) return std::optional<RuleSuggestion>();
  const std::string key = api::ocr::normalize_supplier_text(*parsed.supplier_guess);
  if (key.empty()) return std::optional<RuleSuggestion>();
  auto rows = conn.query(
      "SELECT supplier_pattern, account_id, vat_rate, relation_id, times_used "
      "FROM ocr_supplier_rules WHERE company_id = ?1 AND dismissed_at IS NULL "
      "ORDER BY times_used DESC, last_used_at DESC",
      {std::string(company)});
  if (!rows) return storage::fail(std::move(rows.error()));
  for (const storage::Row& row : *rows) {
    const std::string pattern = row.str(0);
    std::string kind;
    if (pattern == key) {
      kind = "exact";
    } else if (key.find(pattern) != key.npos || pattern.find(key) != pattern.npos) {
      kind = "substring";
    } else {
      continue;
    }
    RuleSuggestion s;
    s.account_id = row.str(1);
    if (auto rate = row.integer(2); rate && *rate >= 0 && *rate <= 255) s.vat_rate = rate;
    s.relation_id = row.text(3);
    s.pattern = pattern;
    s.times_used = row.integer(4);
    s.kind = kind;
    if (s.times_used) {
      if (kind == "substring") {
        s.confidence = "low";
      } else {
        s.confidence = *s.times_used > 4 ? "high" : "medium";
      }
    }
    return std::optional<RuleSuggestion>(std::move(s));
  }
  return std::optional<RuleSuggestion>();
}

std::optional<api::ocr::SupplierMatch> match_supplier(storage::Connection& conn,
                                                      std::string_view company,
                                                      const ParsedReceipt& parsed) {
  auto rows =
      conn.query("SELECT id, name FROM relations WHERE company_id = ?1 ORDER BY id ASC LIMIT 1000",
                 {std::string(company)});
  if (!rows) {
    ocr_route_log().warn("relations list voor fuzzy match faalde: {}", rows.error().display());
    return std::nullopt;
  }
  std::vector<api::ocr::RelationName> relations;
  relations.reserve(rows->size());
  for (const storage::Row& row : *rows) relations.push_back({row.str(0), row.str(1)});
  std::optional<std::string_view> guess;
  if (parsed.supplier_guess) guess = *parsed.supplier_guess;
  return api::ocr::best_supplier_match(guess, parsed.raw_text, relations);
}

Json extraction_answer(const std::string& filename, const std::string& source,
                       const ParsedReceipt& p, const std::optional<api::ocr::SupplierMatch>& match,
                       const std::optional<RuleSuggestion>& rule) {
  Json out = Json::object();
  out["filename"] = filename;
  out["source"] = source;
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
    out["supplier_match"] = nullptr;
  }
  Json validation = Json::object();
  validation["vat_consistent"] =
      p.validation.vat_consistent ? Json(*p.validation.vat_consistent) : Json(nullptr);
  validation["warnings"] = p.validation.warnings;
  out["validation"] = std::move(validation);
  out["raw_text"] = p.raw_text;
  out["suggested_account_id"] = rule ? Json(rule->account_id) : Json(nullptr);
  out["suggested_vat_rate"] = rule && rule->vat_rate ? Json(*rule->vat_rate) : Json(nullptr);
  out["suggested_relation_id"] =
      rule && rule->relation_id ? Json(*rule->relation_id) : Json(nullptr);
  out["matched_pattern"] = rule ? Json(rule->pattern) : Json(nullptr);
  out["match_times_used"] = rule && rule->times_used ? Json(*rule->times_used) : Json(nullptr);
  out["match_kind"] = rule ? Json(rule->kind) : Json(nullptr);
  out["confidence"] = rule && rule->confidence ? Json(*rule->confidence) : Json(nullptr);
  return out;
}

http::Response extract_receipt_ocr(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, records::read_CompanyQuery);
  if (!q) return std::move(q.error());
  auto parts = http::read_multipart(request);
  if (!parts && parts.error().kind == http::MultipartErrorKind::invalid_boundary) {
    return http::Response::text(400, std::string(parts.error().message()));
  }
  auto company = authorise(state, request, view_of(q->company_id), "booking.create");
  if (!company) return error_response(std::move(company.error()));
  std::optional<OcrSettings> settings;
  {
    auto conn = connection(state);
    if (!conn) return std::move(conn.error());
    if (installation_setting(**conn, "ocr_enabled", "false") != "true") {
      return error_response(DomainError::validation("error.ocr.disabled"));
    }
    settings = read_ocr_settings(**conn);
  }
  if (state.action_limiter &&
      check_rate_limit(*state.action_limiter, client_identity_key(request), "ocr_extract")) {
    return error_response(DomainError::rate_limited("error.ocr.rate_limited"));
  }
  if (!parts) {
    return error_response(
        DomainError::import(fmt::format("upload error: {}", parts.error().message())));
  }
  std::string filename = "upload.png";
  const std::string* bytes = nullptr;
  for (const http::MultipartPart& part : *parts) {
    if (part.file_name) filename = *part.file_name;
    if (!part.data.empty()) {
      bytes = &part.data;
      break;
    }
  }
  if (!bytes) return error_response(DomainError::import("No file uploaded"));

  auto text = receipt_text(*settings, *bytes, filename);
  if (!text) return error_response(std::move(text.error()));
  const ParsedReceipt parsed = api::ocr::parse_receipt_text(text->text, text->lines);
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto rule = suggest_rule(**conn, *company, parsed);
  if (!rule) return error_response(std::move(rule.error()));
  const auto match = match_supplier(**conn, *company, parsed);
  return json_answer(extraction_answer(filename, text->source, parsed, match, *rule));
}

// --- status -----------------------------------------------------------------------

http::Response get_ocr_status(const AppState& state, http::Request& request) {
  (void)request;
  std::string binary_setting;
  std::string enabled;
  std::string languages;
  {
    auto conn = connection(state);
    if (!conn) return std::move(conn.error());
    binary_setting = installation_setting(**conn, "ocr_binary_path", "");
    enabled = installation_setting(**conn, "ocr_enabled", "false");
    languages = installation_setting(**conn, "ocr_languages", "nld+eng");
  }
  std::string binary(core::trim(binary_setting));
  if (binary.empty()) binary = "tesseract";
  const auto probe = probe_program(api::ocr::checked_ocr_program(binary_setting));
  Json out = Json::object();
  out["enabled"] = enabled == "true";
  out["binary"] = binary;
  out["languages"] = languages;
  out["installed"] = probe.has_value();
  out["version"] = probe ? Json(*probe) : Json(nullptr);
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
  return authorise(state, request, company.value_or(std::string(kInstallation)), key);
}

http::Response learn_ocr_supplier_rule(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_learn_body);
  if (!body) return std::move(body.error());
  auto company = body_company(state, request, body->company_id, "booking.create");
  if (!company) return error_response(std::move(company.error()));
  const std::string pattern = api::ocr::normalize_supplier_text(body->supplier);
  if (pattern.empty() || core::trim(body->account_id).empty()) {
    return error_response(DomainError::validation("supplier + account_id required"));
  }
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto r = (*conn)->execute(
      "INSERT INTO ocr_supplier_rules (company_id, supplier_pattern, account_id, vat_rate, "
      "relation_id, times_used, last_used_at) VALUES (?1, ?2, ?3, ?4, ?5, 1, datetime('now')) "
      "ON CONFLICT (company_id, supplier_pattern) DO UPDATE SET account_id = excluded.account_id, "
      "vat_rate = excluded.vat_rate, relation_id = excluded.relation_id, "
      "times_used = times_used + 1, last_used_at = datetime('now')",
      {*company, pattern, body->account_id,
       body->vat_rate ? storage::Value(std::int64_t{*body->vat_rate}) : storage::Value(),
       body->relation_id ? storage::Value(*body->relation_id) : storage::Value()});
  if (!r) return error_response(std::move(r.error()));
  Json out = Json::object();
  out["status"] = "learned";
  out["supplier_pattern"] = pattern;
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

http::Response list_ocr_supplier_rules(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_ocr_rules_query);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), std::nullopt);
  if (!in) return std::move(in.error());
  auto rows = in->conn->query(
      "SELECT supplier_pattern, account_id, vat_rate, relation_id, times_used, last_used_at "
      "FROM ocr_supplier_rules WHERE company_id = ?1 ORDER BY times_used DESC, last_used_at DESC",
      {in->company});
  if (!rows) return error_response(std::move(rows.error()));
  const std::string filter =
      in->in.supplier ? api::ocr::normalize_supplier_text(*in->in.supplier) : std::string();
  Json items = Json::array();
  for (const storage::Row& row : *rows) {
    const std::string pattern = row.str(0);
    if (!filter.empty() && pattern.find(filter) == pattern.npos &&
        filter.find(pattern) == filter.npos) {
      continue;
    }
    Json item = Json::object();
    item["supplier_pattern"] = pattern;
    item["account_id"] = row.str(1);
    auto rate = row.integer(2);
    item["vat_rate"] = rate && *rate >= 0 && *rate <= 255 ? Json(*rate) : Json(nullptr);
    item["relation_id"] = row.text(3) ? Json(*row.text(3)) : Json(nullptr);
    item["times_used"] = row.int64(4);
    item["last_used_at"] = row.str(5);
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
  if (core::trim(body->supplier_pattern).empty()) {
    return error_response(DomainError::validation("supplier_pattern required"));
  }
  const std::string at = state.clock->now().to_rfc3339();
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto changed = (*conn)->execute(
      "UPDATE ocr_supplier_rules SET dismissed_at = ?1 WHERE company_id = ?2 AND "
      "supplier_pattern = ?3",
      {at, *company, body->supplier_pattern});
  if (!changed) return error_response(std::move(changed.error()));
  if (*changed == 0) {
    return error_response(DomainError::not_found("OCR rule", body->supplier_pattern));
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
core::query::Result<OcrRuleDeleteQuery> read_ocr_rule_delete_query(std::string_view raw) {
  OcrRuleDeleteQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("supplier_pattern", q.supplier_pattern);
  return r.read(raw, q);
}

http::Response delete_ocr_supplier_rule(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_ocr_rule_delete_query);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), "booking.update");
  if (!in) return std::move(in.error());
  const std::string pattern = in->in.supplier_pattern.value_or("");
  if (pattern.empty()) {
    return error_response(DomainError::validation("supplier_pattern required"));
  }
  auto deleted = in->conn->execute(
      "DELETE FROM ocr_supplier_rules WHERE company_id = ?1 AND supplier_pattern = ?2",
      {in->company, pattern});
  if (!deleted) return error_response(std::move(deleted.error()));
  if (*deleted == 0) return error_response(DomainError::not_found("OCR rule", pattern));
  Json out = Json::object();
  out["status"] = "deleted";
  return json_answer(out);
}

}  // namespace

std::string ocr_error_param(std::string_view text) {
  std::string_view line = text.substr(0, text.find_first_of("\r\n"));
  // An answer's body follows "returned <status>: "; it is kept out of the answer.
  if (const std::size_t returned = line.find(" returned "); returned != line.npos) {
    if (const std::size_t colon = line.find(": ", returned); colon != line.npos) {
      line = line.substr(0, colon);
    }
  }
  // Connection failures name the address they tried; only their kind is shown.
  for (std::string_view prefix : {"pavro call failed", "pavro batch call failed"}) {
    if (line.starts_with(prefix)) line = prefix;
  }
  line = core::truncate_chars(line, 160);
  std::string out;
  out.reserve(line.size());
  for (char c : line) {
    switch (c) {
      case '%':
        out += "%25";
        break;
      case '&':
        out += "%26";
        break;
      case '|':
        out += "%7C";
        break;
      case '=':
        out += "%3D";
        break;
      default:
        out += c;
    }
  }
  return out;
}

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
