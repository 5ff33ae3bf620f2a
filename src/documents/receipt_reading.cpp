/*
 * Takes a receipt's bytes to a booking proposal: it obtains the text from a PDF or an OCR engine,
 * has it parsed, then adds an account suggestion from the company's learned rules and a matching
 * relation. Settings are read into a plain OcrSettings beforehand, and read_receipt takes a
 * database connection only after the text is there, so a slow engine run holds none. The rules
 * live in ocr_supplier_rules, keyed by company and normalised supplier text; learning, listing,
 * dismissing and deleting them changes what later readings suggest. Failures carry message keys
 * with parameters that ocr_error_param has shortened.
 */
#include "documents/receipt_reading.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "documents/ocr_engines.hpp"
#include "storage/settings.hpp"

namespace tallvane::documents {

namespace {

using storage::DomainError;

// The OCR settings are read under this one name, not per company.
constexpr std::string_view kOcrInstallation = "default";
constexpr std::string_view kDefaultPavroUrl = "http://127.0.0.1:8081";

core::log::Logger& receipt_reading_log() { return core::log::get("tallvane::api::ocr"); }

std::string installation_setting(storage::Connection& conn, std::string_view key,
                                 std::string_view fallback) {
  return storage::setting_get(conn, kOcrInstallation, key, fallback);
}

// The program a run or probe uses; a setting that is no allowed program
// fails like a program that cannot be started.
std::expected<std::string, std::string> ocr_program(storage::Connection& conn) {
  return checked_ocr_program(installation_setting(conn, "ocr_binary_path", ""));
}

// Passes a refused program on as a failed probe, so callers handle one kind of failure. After a
// successful probe `program` surely holds a value and may be dereferenced.
std::expected<std::string, std::string> probe_program(
    const std::expected<std::string, std::string>& program) {
  if (!program) return std::unexpected(program.error());
  return cached_tesseract_probe(*program);
}

storage::Result<ReceiptText> tesseract_text(const std::string& program, std::string_view bytes,
                                            std::string_view filename, std::string_view languages) {
  auto text = tesseract_recognize(program, bytes, filename, languages);
  if (!text) return storage::fail(DomainError::import("OCR failed: " + text.error()));
  // Tesseract gives no boxes, so the parser looks for VAT in the text alone.
  return ReceiptText{std::move(*text), "tesseract", std::nullopt};
}

// The program check is stored with its failure and not raised here: a bad path matters only once
// Tesseract is needed, and a PDF or pavro run goes ahead without it. The values are positional and
// must keep the order of OcrSettings.
OcrSettings read_ocr_settings(storage::Connection& conn) {
  return OcrSettings{installation_setting(conn, "pavro_service_url", kDefaultPavroUrl),
                     installation_setting(conn, "ocr_engine", "auto"),
                     installation_setting(conn, "ocr_languages", "nld+eng"), ocr_program(conn)};
}

// Having no suggestion is a success with an empty optional; only a failed query is a failure.
// Dismissed rules are left out by the query.
storage::Result<std::optional<RuleSuggestion>> suggest_rule(storage::Connection& conn,
                                                            std::string_view company,
                                                            const ParsedReceipt& parsed) {
  // Only the exact value "false" switches suggestions off.
  if (installation_setting(conn, "account_suggestions_enabled", "true") == "false") {
    return std::optional<RuleSuggestion>();
  }
  if (!parsed.supplier_guess) return std::optional<RuleSuggestion>();
  // Goes through the same normalisation as learn_supplier_rule, without which exact matches would
  // fail.
  const std::string key = normalize_supplier_text(*parsed.supplier_guess);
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
    // A stored rate outside 0 to 255 is dropped, while the rest of the suggestion stays.
    if (auto rate = row.integer(2); rate && *rate >= 0 && *rate <= 255) s.vat_rate = rate;
    s.relation_id = row.text(3);
    s.pattern = pattern;
    s.times_used = row.integer(4);
    s.kind = kind;
    if (s.times_used) {
      if (kind == "substring") {
        s.confidence = "low";
      } else {
        // An exact match is "medium" up to four uses and "high" from the fifth; a substring match
        // stays "low" however often the rule was used.
        s.confidence = *s.times_used > 4 ? "high" : "medium";
      }
    }
    // The first match in query order ends the search, so the most used matching rule decides,
    // whether it is exact or a substring.
    return std::optional<RuleSuggestion>(std::move(s));
  }
  return std::optional<RuleSuggestion>();
}

// A failed query is logged and counts as no match, so it does not cost the user the reading,
// unlike a failure in suggest_rule. At most the 1000 relations with the lowest ids are compared.
std::optional<SupplierMatch> match_supplier(storage::Connection& conn, std::string_view company,
                                            const ParsedReceipt& parsed) {
  auto rows =
      conn.query("SELECT id, name FROM relations WHERE company_id = ?1 ORDER BY id ASC LIMIT 1000",
                 {std::string(company)});
  if (!rows) {
    receipt_reading_log().warn("relations list voor fuzzy match faalde: {}",
                               rows.error().display());
    return std::nullopt;
  }
  std::vector<RelationName> relations;
  relations.reserve(rows->size());
  for (const storage::Row& row : *rows) relations.push_back({row.str(0), row.str(1)});
  std::optional<std::string_view> guess;
  // A view into `parsed`, which lives through the call below.
  if (parsed.supplier_guess) guess = *parsed.supplier_guess;
  return best_supplier_match(guess, parsed.raw_text, relations);
}

}  // namespace

storage::Result<OcrSettings> read_enabled_ocr_settings(storage::Pool& db) {
  auto conn = db.acquire();
  if (!conn) return storage::fail(std::move(conn.error()));
  // OCR is off unless the setting is exactly "true", also when it was never set.
  if (installation_setting(**conn, "ocr_enabled", "false") != "true") {
    return storage::fail(DomainError::validation("error.ocr.disabled"));
  }
  return read_ocr_settings(**conn);
}

// A PDF goes to the PDF reader first. Otherwise the engine setting decides: "pavro" and
// "tesseract" use only that engine, and any other value, such as the default "auto", tries pavro
// and then Tesseract.
storage::Result<ReceiptText> receipt_text(const OcrSettings& settings, std::string_view bytes,
                                          std::string_view filename) {
  const std::string& pavro_url = settings.pavro_url;
  // Recognised by its first bytes, so a wrong file name does not matter.
  if (bytes.size() >= 5 && bytes.starts_with("%PDF-")) {
    auto pdf = recognize_pdf(bytes, pavro_url);
    if (!pdf) {
      // Neither engine may have the PDF once its reader had to be stopped.
      receipt_reading_log().warn("PDF not read: {}", pdf.error().reason);
      const char* key = pdf.error().stopped_at_limit ? "error.ocr.pdf_too_complex"
                                                     : "error.ocr.pdf_reader_unavailable";
      return storage::fail(DomainError::validation(
          fmt::format("{}|reason={}", key, ocr_error_param(pdf.error().reason))));
    }
    // An empty result is no failure: the reader ran but found no text, and the PDF goes on to the
    // engines below like an image.
    if (*pdf) return ReceiptText{std::move((*pdf)->first), std::move((*pdf)->second), std::nullopt};
  }
  const std::string& engine = settings.engine;
  const std::string& languages = settings.languages;
  const auto& program = settings.program;
  if (engine == "pavro") {
    auto result = pavro_recognize(pavro_url, bytes, filename);
    // An engine chosen by name has no fallback; its failure is the answer.
    if (!result) return storage::fail(DomainError::import("pavro failed: " + result.error()));
    return ReceiptText{std::move(result->text), "pavro", std::move(result->lines)};
  }
  if (engine == "tesseract") {
    // The probe comes before the run, so a missing program is reported as a setup problem and not
    // as a failed recognition.
    if (auto probe = probe_program(program); !probe) {
      receipt_reading_log().info("tesseract unavailable: {}", probe.error());
      return storage::fail(DomainError::validation("error.ocr.binary_missing|reason=" +
                                                   ocr_error_param(probe.error())));
    }
    return tesseract_text(*program, bytes, filename, languages);
  }
  auto result = pavro_recognize(pavro_url, bytes, filename);
  if (result) return ReceiptText{std::move(result->text), "pavro", std::move(result->lines)};
  // The pavro failure is kept, because the answer names both reasons if Tesseract is missing too.
  receipt_reading_log().info("pavro unavailable ({}), falling back to Tesseract", result.error());
  if (auto probe = probe_program(program); !probe) {
    receipt_reading_log().info("tesseract unavailable: {}", probe.error());
    return storage::fail(DomainError::validation(
        fmt::format("error.ocr.no_engine_available|pavro={}&tesseract={}",
                    ocr_error_param(result.error()), ocr_error_param(probe.error()))));
  }
  return tesseract_text(*program, bytes, filename, languages);
}

// Any failure up to the rule lookup fails the whole reading. The relation match cannot, since
// match_supplier turns its own failure into an empty result.
storage::Result<ReceiptReading> read_receipt(storage::Pool& db, std::string_view company,
                                             const OcrSettings& settings, std::string_view bytes,
                                             std::string_view filename) {
  auto text = receipt_text(settings, bytes, filename);
  if (!text) return storage::fail(std::move(text.error()));
  ReceiptReading out{std::move(text->source), parse_receipt_text(text->text, text->lines),
                     std::nullopt, std::nullopt};
  // Taken only now: with the default limits an engine may run for a minute, and a connection held
  // that long would be missing from the pool.
  auto conn = db.acquire();
  if (!conn) return storage::fail(std::move(conn.error()));
  auto rule = suggest_rule(**conn, company, out.parsed);
  if (!rule) return storage::fail(std::move(rule.error()));
  out.rule = std::move(*rule);
  out.match = match_supplier(**conn, company, out.parsed);
  return out;
}

storage::Result<OcrStatus> ocr_status(storage::Pool& db) {
  // The version starts as an empty failure, only to fill the field until the probe result replaces
  // it.
  OcrStatus out{false, {}, {}, std::unexpected(std::string())};
  std::string binary_setting;
  {
    auto conn = db.acquire();
    if (!conn) return storage::fail(std::move(conn.error()));
    binary_setting = installation_setting(**conn, "ocr_binary_path", "");
    out.enabled = installation_setting(**conn, "ocr_enabled", "false") == "true";
    out.languages = installation_setting(**conn, "ocr_languages", "nld+eng");
  }
  out.binary = std::string(core::trim(binary_setting));
  // Shows the name checked_ocr_program uses for a blank setting, so the status names the program
  // that is probed.
  if (out.binary.empty()) out.binary = "tesseract";
  // A failed probe is part of the status, in `version`, and not a failure of the call.
  out.version = probe_program(checked_ocr_program(binary_setting));
  return out;
}

// Inserts a rule or, for a known company and pattern, overwrites its account, rate and relation
// and counts one more use. An absent rate or relation overwrites too. The count starts at 1, so an
// exact match reaches "high" after five calls. The returned pattern is the stored key, which
// dismissing and deleting need.
storage::Result<std::string> learn_supplier_rule(storage::Pool& db, std::string_view company,
                                                 std::string_view supplier,
                                                 std::string_view account_id,
                                                 std::optional<std::uint8_t> vat_rate,
                                                 const std::optional<std::string>& relation_id) {
  std::string pattern = normalize_supplier_text(supplier);
  // An empty pattern must not be stored, since it is a substring of every key and suggest_rule
  // would match it to any supplier.
  if (pattern.empty() || core::trim(account_id).empty()) {
    return storage::fail(DomainError::validation("supplier + account_id required"));
  }
  auto conn = db.acquire();
  if (!conn) return storage::fail(std::move(conn.error()));
  auto r = (*conn)->execute(
      "INSERT INTO ocr_supplier_rules (company_id, supplier_pattern, account_id, vat_rate, "
      "relation_id, times_used, last_used_at) VALUES (?1, ?2, ?3, ?4, ?5, 1, datetime('now')) "
      "ON CONFLICT (company_id, supplier_pattern) DO UPDATE SET account_id = excluded.account_id, "
      "vat_rate = excluded.vat_rate, relation_id = excluded.relation_id, "
      "times_used = times_used + 1, last_used_at = datetime('now')",
      {std::string(company), pattern, std::string(account_id),
       vat_rate ? storage::Value(std::int64_t{*vat_rate}) : storage::Value(),
       relation_id ? storage::Value(*relation_id) : storage::Value()});
  if (!r) return storage::fail(std::move(r.error()));
  return pattern;
}

// Lists dismissed rules too, as the query sets no condition on dismissed_at. The order is the one
// suggest_rule searches in.
storage::Result<std::vector<SupplierRule>> list_supplier_rules(
    storage::Connection& conn, std::string_view company,
    const std::optional<std::string>& supplier) {
  auto rows = conn.query(
      "SELECT supplier_pattern, account_id, vat_rate, relation_id, times_used, last_used_at "
      "FROM ocr_supplier_rules WHERE company_id = ?1 ORDER BY times_used DESC, last_used_at DESC",
      {std::string(company)});
  if (!rows) return storage::fail(std::move(rows.error()));
  // A supplier that normalises to nothing filters nothing, so the full list comes back.
  const std::string filter = supplier ? normalize_supplier_text(*supplier) : std::string();
  std::vector<SupplierRule> out;
  for (const storage::Row& row : *rows) {
    std::string pattern = row.str(0);
    // The same two-way substring test as in suggest_rule, so the list shows the rules that could
    // match this supplier.
    if (!filter.empty() && pattern.find(filter) == pattern.npos &&
        filter.find(pattern) == filter.npos) {
      continue;
    }
    SupplierRule rule;
    rule.supplier_pattern = std::move(pattern);
    rule.account_id = row.str(1);
    if (auto rate = row.integer(2); rate && *rate >= 0 && *rate <= 255) rule.vat_rate = rate;
    rule.relation_id = row.text(3);
    rule.times_used = row.int64(4);
    rule.last_used_at = row.str(5);
    out.push_back(std::move(rule));
  }
  return out;
}

// Marks the rule and keeps its row, with its count. The pattern is compared as given, without
// normalisation, so callers pass it as stored.
storage::Result<void> dismiss_supplier_rule(storage::Connection& conn, std::string_view company,
                                            std::string_view pattern, std::string_view at) {
  auto changed = conn.execute(
      "UPDATE ocr_supplier_rules SET dismissed_at = ?1 WHERE company_id = ?2 AND "
      "supplier_pattern = ?3",
      {std::string(at), std::string(company), std::string(pattern)});
  if (!changed) return storage::fail(std::move(changed.error()));
  // No changed row means this company has no such rule, which is reported and not taken as done.
  if (*changed == 0) return storage::fail(DomainError::not_found("OCR rule", std::string(pattern)));
  return {};
}

// Removes the row and its use count; learning the same supplier again starts at 1.
storage::Result<void> delete_supplier_rule(storage::Connection& conn, std::string_view company,
                                           std::string_view pattern) {
  auto deleted =
      conn.execute("DELETE FROM ocr_supplier_rules WHERE company_id = ?1 AND supplier_pattern = ?2",
                   {std::string(company), std::string(pattern)});
  if (!deleted) return storage::fail(std::move(deleted.error()));
  if (*deleted == 0) return storage::fail(DomainError::not_found("OCR rule", std::string(pattern)));
  return {};
}

// Makes a failure text fit to be a parameter of a message key: first line only, at most 160
// characters. "pavro returned 500: <body>" becomes "pavro returned 500".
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
  return core::coded_error_param(core::truncate_chars(line, 160));
}

}  // namespace tallvane::documents
