// Reading a receipt into a booking proposal with the installation's OCR
// settings (only company "default"'s rows count): the text from a PDF's own
// layer, the pavro service or Tesseract, the parsed receipt, the supplier
// rule it matches and the relation its supplier resembles. Also the supplier
// rules learnt from booked receipts (learn, list, dismiss, delete) and the
// OCR status. No pooled connection is held while a program or service works.
// Thread-safety: stateless functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/ocr_line.hpp"
#include "documents/receipt_parser.hpp"
#include "documents/supplier_match.hpp"
#include "storage/db.hpp"

namespace tallvane::documents {

// The installation's OCR settings, read before any engine runs.
struct OcrSettings {
  std::string pavro_url;
  std::string engine;
  std::string languages;
  std::expected<std::string, std::string> program;
};

// The settings, or "error.ocr.disabled" unless `ocr_enabled` is "true".
storage::Result<OcrSettings> read_enabled_ocr_settings(storage::Pool& db);

struct ReceiptText {
  std::string text;
  std::string source;  // "pdf", "pdf-images", "pavro" or "tesseract"
  std::optional<std::vector<OcrLine>> lines;
};

// The text of a receipt: a PDF's own text (or its images through pavro)
// first, then the engine the settings name ("auto": pavro, then Tesseract).
storage::Result<ReceiptText> receipt_text(const OcrSettings& settings, std::string_view bytes,
                                          std::string_view filename);

// The supplier rule a receipt's supplier guess matches.
struct RuleSuggestion {
  std::string account_id;
  std::optional<std::int64_t> vat_rate;
  std::optional<std::string> relation_id;
  std::string pattern;
  std::optional<std::int64_t> times_used;
  std::string kind;  // "exact" or "substring"
  std::optional<std::string> confidence;
};

struct ReceiptReading {
  std::string source;
  ParsedReceipt parsed;
  std::optional<SupplierMatch> match;
  std::optional<RuleSuggestion> rule;
};

// Reads the receipt's text (no connection held), parses it, and then looks
// up the company's supplier rule and best matching relation.
storage::Result<ReceiptReading> read_receipt(storage::Pool& db, std::string_view company,
                                             const OcrSettings& settings, std::string_view bytes,
                                             std::string_view filename);

struct OcrStatus {
  bool enabled = false;
  std::string binary;
  std::string languages;
  std::expected<std::string, std::string> version;  // the probe's banner or failure
};

// The settings, then the probe of the program with no connection held.
storage::Result<OcrStatus> ocr_status(storage::Pool& db);

struct SupplierRule {
  std::string supplier_pattern;
  std::string account_id;
  std::optional<std::int64_t> vat_rate;
  std::optional<std::string> relation_id;
  std::int64_t times_used = 0;
  std::string last_used_at;
};

// Learns (or strengthens) the rule of a supplier's normalised text; returns
// that pattern. A supplier without letters or digits, or a blank account,
// is refused.
storage::Result<std::string> learn_supplier_rule(storage::Pool& db, std::string_view company,
                                                 std::string_view supplier,
                                                 std::string_view account_id,
                                                 std::optional<std::uint8_t> vat_rate,
                                                 const std::optional<std::string>& relation_id);

// Most used first; with a supplier, only the rules whose pattern contains
// its normalised text or is contained in it.
storage::Result<std::vector<SupplierRule>> list_supplier_rules(
    storage::Connection& conn, std::string_view company,
    const std::optional<std::string>& supplier);

// Not found when the company has no rule of that pattern.
storage::Result<void> dismiss_supplier_rule(storage::Connection& conn, std::string_view company,
                                            std::string_view pattern, std::string_view at);
storage::Result<void> delete_supplier_rule(storage::Connection& conn, std::string_view company,
                                           std::string_view pattern);

// A failure text made fit for an error parameter: first line, no answer
// body, at most 160 characters, "%", "&", "|" and "=" percent-escaped.
std::string ocr_error_param(std::string_view text);

}  // namespace tallvane::documents
