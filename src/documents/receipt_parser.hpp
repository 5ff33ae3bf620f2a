// The receipt text parser: turns the text of a receipt (from OCR or a PDF's
// text layer) into a booking proposal — date, total, VAT amount, rate and
// lines, the amount before VAT, a supplier guess — and checks whether the VAT
// fits the total. Dutch first, with a few English, German and French words.
// Pure functions of their input: no failure outcome, a field it cannot read
// stays empty (also for amounts at the edge of the decimal range).
// Thread-safety: stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/decimal.hpp"
#include "documents/ocr_line.hpp"

namespace tallvane::documents {

struct VatLine {
  std::uint8_t rate = 0;  // whole percent
  core::Decimal amount;
};

struct ReceiptValidation {
  std::optional<bool> vat_consistent;  // absent: not checked
  std::vector<std::string> warnings;   // Dutch texts
};

struct ParsedReceipt {
  std::optional<std::string> date;  // "%Y-%m-%d"
  std::optional<core::Decimal> total;
  std::optional<core::Decimal> vat_amount;
  std::optional<std::uint8_t> vat_rate;
  std::vector<VatLine> vat_lines;
  std::optional<core::Decimal> subtotal;
  std::optional<std::string> supplier_guess;
  ReceiptValidation validation;
  std::string raw_text;
};

// `lines` are passed only for a text the OCR service read from one image.
ParsedReceipt parse_receipt_text(std::string_view text,
                                 const std::optional<std::vector<OcrLine>>& lines = std::nullopt);
ReceiptValidation validate_receipt(const ParsedReceipt& receipt);
std::optional<std::string> find_receipt_date(std::string_view text);
std::vector<VatLine> parse_vat_table(const std::vector<OcrLine>& lines);
// The last amount of a line: two decimals after the last "," or ".", other
// separators dropped; whole numbers are never amounts.
std::optional<core::Decimal> find_last_amount(std::string_view line);
// The first "N%" (or "N,d %") of a line, N at most 255.
std::optional<std::uint32_t> find_vat_percentage(std::string_view line);
// `lower` is a line in ASCII lower case.
bool contains_vat_word(std::string_view lower);
// Digits from `pos`, at most `most`; none when fewer than `least`. The value
// and the position after the digits.
std::optional<std::pair<std::uint32_t, std::size_t>> read_digits(std::string_view text,
                                                                 std::size_t pos, std::size_t least,
                                                                 std::size_t most);

}  // namespace tallvane::documents
