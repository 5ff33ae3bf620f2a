/*
 * Scans receipt text with small hand-written readers and fills a ParsedReceipt whose parts build
 * on each other. VAT is settled first, because the search for the total leaves amounts equal to it
 * out of its count; the amount before VAT, the supplier guess and the VAT check follow. OCR boxes,
 * when given, are grouped into table rows, and the text lines are searched for VAT lines only if
 * that gives none. Word searches run on ASCII lower-case copies, while amounts and rates come from
 * the lines themselves. A reader that finds nothing returns an empty optional, and the field stays
 * empty.
 */
#include "documents/receipt_parser.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <map>

#include "core/text.hpp"

namespace tallvane::documents {

namespace {

using core::Decimal;

// These lists are searched as substrings of text already in ASCII lower case, so an entry with a
// capital would never match.
constexpr std::array<std::string_view, 8> kVatWords = {
    "btw", "b.t.w", "vat", "tax", "omzetbelasting", "mwst", "mehrwertsteuer", "tva"};
constexpr std::array<std::string_view, 6> kSubtotalWords = {
    "subtotaal", "subtotal", "sub-total", "surtotaal", "zwischensumme", "sous-total"};
constexpr std::array<std::string_view, 4> kTableAmountWords = {"netto", "nettu", "bruto", "brut0"};
// Compared with the whole line, unlike the lists above: "Kassa" alone is refused as a supplier,
// "Kassa 3" is not.
constexpr std::array<std::string_view, 7> kNotSupplier = {"btw",   "ref",   "bon",    "tijd",
                                                          "datum", "kassa", "factuur"};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

template <std::size_t N>
bool contains_any_word(std::string_view lower, const std::array<std::string_view, N>& words) {
  return std::ranges::any_of(words,
                             [&](std::string_view w) { return lower.find(w) != lower.npos; });
}

// The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": the carriage
// return goes with its newline, and a final newline adds no empty line.
std::vector<std::string_view> split_receipt_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != text.npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == text.npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The month is checked before it indexes kDays. 2000 is a leap year by the 400 rule, 2100 is not.
bool is_valid_receipt_date(std::uint32_t y, std::uint32_t m, std::uint32_t d) {
  if (y < 1970 || y > 2100 || m < 1 || m > 12 || d < 1) return false;
  constexpr std::array<std::uint32_t, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  std::uint32_t last = kDays[m - 1];
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) last = 29;
  return d <= last;
}

// Reads a date that begins exactly at `start`. For "2024-03-12" the day-first try takes "20",
// finds a digit where a separator must stand and gives way to the year-first try.
std::optional<std::string> date_at(std::string_view text, std::size_t start) {
  // Day first: d-m-y with one separator used twice.
  if (auto day = read_digits(text, start, 1, 2); day && day->second < text.size()) {
    const char sep = text[day->second];
    if (sep == '-' || sep == '.' || sep == '/') {
      if (auto month = read_digits(text, day->second + 1, 1, 2);
          month && month->second < text.size() && text[month->second] == sep) {
        if (auto year = read_digits(text, month->second + 1, 2, 4)) {
          std::uint32_t y = year->first;
          // "12-03-24" becomes 2024-03-12. A three-digit year is not widened and fails the range
          // check below.
          if (y < 100) y += 2000;
          if (is_valid_receipt_date(y, month->first, day->first)) {
            return fmt::format("{:04}-{:02}-{:02}", y, month->first, day->first);
          }
        }
      }
    }
  }
  // Year first: yyyy-m-d.
  if (auto year = read_digits(text, start, 4, 4);
      year && year->second < text.size() && text[year->second] == '-') {
    if (auto month = read_digits(text, year->second + 1, 1, 2);
        month && month->second < text.size() && text[month->second] == '-') {
      if (auto day = read_digits(text, month->second + 1, 1, 2)) {
        if (is_valid_receipt_date(year->first, month->first, day->first)) {
          return fmt::format("{:04}-{:02}-{:02}", year->first, month->first, day->first);
        }
      }
    }
  }
  return std::nullopt;
}

struct LetterCounts {
  std::size_t letters = 0;
  std::size_t digits = 0;
};

// Counts code points, not bytes, so an accented letter counts once. U8_NEXT moves `i` on by itself
// and gives a negative value for malformed UTF-8, which is skipped.
LetterCounts count_letters(std::string_view s) {
  LetterCounts out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto length = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) continue;
    if (c >= '0' && c <= '9') ++out.digits;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) ++out.letters;
  }
  return out;
}

bool is_supplier_line(std::string_view trimmed) {
  if (trimmed.empty()) return false;
  const LetterCounts counts = count_letters(trimmed);
  // Article codes and phone numbers fall out here: a name needs three letters and at least as many
  // letters as digits.
  if (counts.letters < 3 || counts.letters < counts.digits) return false;
  // Drops short labels such as "Datum:"; the limit of 10 is in bytes.
  if (trimmed.size() <= 10 && trimmed.ends_with(':')) return false;
  const std::string lower = core::ascii_lowercase(trimmed);
  return std::ranges::find(kNotSupplier, lower) == kNotSupplier.end();
}

struct AmountCount {
  std::size_t count = 0;
  std::size_t last_line = 0;
};

// Amounts that compare as equivalent share one map entry, so their counts add up.
struct DecimalLess {
  bool operator()(const Decimal& a, const Decimal& b) const { return (a <=> b) < 0; }
};

// Picks a total when no line names one: the most frequent amount among those of at least half the
// largest. With 10.00 three times, 45.00 twice and 50.00 once, the half is 25.00, so 10.00 drops
// out and 45.00 wins. Equal counts go to the amount seen further down. If all amounts are
// negative, none reaches half the largest and the result is empty.
std::optional<Decimal> fallback_total(const std::map<Decimal, AmountCount, DecimalLess>& counted) {
  if (counted.empty()) return std::nullopt;
  const Decimal largest = counted.rbegin()->first;
  const auto half = largest.checked_div(Decimal::from_int(2));
  if (!half) return std::nullopt;
  std::optional<Decimal> best;
  AmountCount best_count;
  // Ascending order, so a later equal pick is the larger amount.
  for (const auto& [amount, c] : counted) {
    if (amount < *half) continue;
    if (!best || c.count > best_count.count ||
        (c.count == best_count.count && c.last_line >= best_count.last_line)) {
      best = amount;
      best_count = c;
    }
  }
  return best;
}

// Only for the text of warnings; when rescaling fails, the rounded value is shown instead.
std::string two_decimals(const Decimal& d) {
  if (auto r = d.rescale(2)) return r->to_string();
  return d.round_dp(2).to_string();
}

}  // namespace

bool contains_vat_word(std::string_view lower) { return contains_any_word(lower, kVatWords); }

std::optional<std::pair<std::uint32_t, std::size_t>> read_digits(std::string_view text,
                                                                 std::size_t pos, std::size_t least,
                                                                 std::size_t most) {
  std::uint32_t value = 0;
  std::size_t n = 0;
  // With `most` at 4, as the calls here have it, the value stays far below the range of 32 bits;
  // up to nine digits would fit.
  while (pos + n < text.size() && n < most && is_ascii_digit(text[pos + n])) {
    value = value * 10 + static_cast<std::uint32_t>(text[pos + n] - '0');
    ++n;
  }
  if (n < least) return std::nullopt;
  return std::make_pair(value, pos + n);
}

// Cuts the line into tokens of digits, separators and minus signs and keeps the last one that
// parses. "1.234,56" has its last separator two digits before the end, so it becomes "1234.56";
// "2,500" has three digits there and is no amount.
std::optional<Decimal> find_last_amount(std::string_view line) {
  std::optional<Decimal> last;
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (!is_ascii_digit(c) && c != '-') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < line.size() &&
           (is_ascii_digit(line[i]) || line[i] == ',' || line[i] == '.' || line[i] == '-')) {
      ++i;
    }
    const std::string_view token = line.substr(start, i - start);
    // A token right after a colon is passed over, which keeps the end of a time such as "12:30.45"
    // from being read as 30.45. `i` already stands behind the token, so the loop still moves on.
    if ((start > 0 && line[start - 1] == ':') || token.size() < 3) continue;
    const std::size_t sep = token.find_last_of(",.");
    if (sep == token.npos || sep + 3 != token.size() || !is_ascii_digit(token[sep + 1]) ||
        !is_ascii_digit(token[sep + 2])) {
      continue;
    }
    std::string plain;
    plain.reserve(token.size());
    for (std::size_t k = 0; k < token.size(); ++k) {
      if (k == sep) {
        plain += '.';
      } else if (token[k] != ',' && token[k] != '.') {
        plain += token[k];
      }
    }
    // A token that does not parse leaves the earlier amount in place.
    if (auto d = Decimal::parse(plain)) last = *d;
  }
  return last;
}

std::optional<std::uint32_t> find_vat_percentage(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    if (!is_ascii_digit(line[i])) {
      ++i;
      continue;
    }
    std::uint32_t value = 0;
    while (i < line.size() && is_ascii_digit(line[i])) {
      // Capped: anything above 255 is no percentage, however long.
      value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(line[i] - '0'), 256);
      ++i;
    }
    if (i + 1 < line.size() && (line[i] == ',' || line[i] == '.') && is_ascii_digit(line[i + 1])) {
      // The decimals are passed over as part of the same number and dropped: "21,0 %" gives 21.
      // Otherwise the scan would go on at the "0" and report 0 percent.
      ++i;
      while (i < line.size() && is_ascii_digit(line[i])) ++i;
    }
    std::size_t j = i;
    while (j < line.size() && line[j] == ' ') ++j;
    if (j < line.size() && line[j] == '%' && value <= 255) return value;
  }
  return std::nullopt;
}

std::optional<std::string> find_receipt_date(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A date may start only at the beginning of a run of digits. In "1524-03-12" the year is out
    // of range, and without this test "24-03-12" would be read as 2012-03-24.
    if (!is_ascii_digit(text[i]) || (i > 0 && is_ascii_digit(text[i - 1]))) continue;
    if (auto date = date_at(text, i)) return date;
  }
  return std::nullopt;
}

// Rebuilds a VAT table from the positions of the boxes: groups them into rows by height on the
// image, finds the topmost header row and reads a rate and a VAT amount from rows below it. Each
// box adds at most one amount, so a table row delivered as a single box gives no line.
std::vector<VatLine> parse_vat_table(const std::vector<OcrLine>& lines) {
  if (lines.empty()) return {};
  std::vector<std::int64_t> heights;
  heights.reserve(lines.size());
  for (const OcrLine& l : lines) heights.push_back(std::max<std::int64_t>(l.height, 1));
  std::ranges::sort(heights);
  // Row tolerance follows the usual text height. A median of 20 gives 12, so boxes at y 100 and
  // 112 share a row and one at 113 does not. Heights below 1 count as 1, and the floor of 15 keeps
  // the tolerance at 9 or more.
  const std::int64_t median = std::max<std::int64_t>(heights[heights.size() / 2], 15);
  const auto tolerance = static_cast<std::int64_t>(static_cast<double>(median) * 0.6);

  std::vector<std::vector<std::size_t>> rows;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::int64_t y = lines[i].y;
    auto row = std::ranges::find_if(rows, [&](const std::vector<std::size_t>& r) {
      // The distance is measured to the row's first box, so a row cannot drift down the page as
      // boxes join. The subtraction is in 64 bits because the difference of two 32-bit positions
      // may not fit in 32.
      const std::int64_t d = static_cast<std::int64_t>(lines[r.front()].y) - y;
      return d <= tolerance && d >= -tolerance;
    });
    if (row == rows.end()) {
      rows.push_back({i});
    } else {
      row->push_back(i);
    }
  }
  std::ranges::stable_sort(rows, {},
                           [&](const std::vector<std::size_t>& r) { return lines[r.front()].y; });

  // Points into `rows` and is compared by address further on, so `rows` must not be changed or
  // sorted again after this.
  const std::vector<std::size_t>* header = nullptr;
  for (const auto& row : rows) {
    std::string joined;
    for (std::size_t idx : row) {
      if (!joined.empty()) joined += ' ';
      joined += lines[idx].text;
    }
    const std::string lower = core::ascii_lowercase(joined);
    // "8tw" counts as a VAT mark only here, for the header; contains_vat_word does not accept it.
    if ((contains_vat_word(lower) || lower.find("8tw") != lower.npos) &&
        contains_any_word(lower, kTableAmountWords)) {
      header = &row;
      break;
    }
  }
  if (!header) return {};
  const std::int64_t header_y = lines[header->front()].y;

  std::vector<VatLine> out;
  for (const auto& row : rows) {
    if (&row == header) continue;
    const std::int64_t y = lines[row.front()].y;
    // Only rows below the header and at most 250 units away belong to the table, which keeps
    // amounts further down the receipt out.
    if (y <= header_y || y > header_y + 250) continue;
    std::vector<std::size_t> sorted = row;
    std::ranges::stable_sort(sorted, {}, [&](std::size_t idx) { return lines[idx].x; });
    std::optional<std::uint32_t> rate;
    std::vector<Decimal> amounts;
    for (std::size_t idx : sorted) {
      if (!rate) {
        // Rates of 31 and above are refused, which also makes the later cast to eight bits
        // lossless.
        if (auto p = find_vat_percentage(lines[idx].text); p && *p < 31) rate = p;
      }
      if (auto a = find_last_amount(lines[idx].text)) amounts.push_back(*a);
    }
    if (!rate || amounts.size() < 2) continue;
    // Columns are in order of x. Two amounts are taken as VAT and gross, so the first is used;
    // with more, the middle one: 100.00, 21.00, 121.00 gives index 1, so 21.00.
    const Decimal& vat = amounts.size() == 2 ? amounts[0] : amounts[amounts.size() / 2];
    out.push_back(VatLine{static_cast<std::uint8_t>(*rate), vat});
  }
  return out;
}

// Compares the VAT amount with the share of a VAT-inclusive total: 121.00 at 21% gives 121.00 × 21
// / 121 = 21.00. With more than one VAT line a single rate cannot explain the total, so
// vat_consistent stays absent, as it does when a needed field is missing.
ReceiptValidation validate_receipt(const ParsedReceipt& r) {
  ReceiptValidation v;
  if (r.vat_lines.size() > 1 || !r.total || !r.vat_amount || !r.vat_rate) return v;
  const Decimal& vat = *r.vat_amount;
  if (*r.vat_rate == 0) {
    v.vat_consistent = vat.is_zero();
    if (!vat.is_zero()) {
      v.warnings.push_back(fmt::format(
          "BTW-tarief 0% maar bon vermeldt BTW-bedrag {}; mogelijk verkeerd tarief gelezen",
          vat.to_string()));
    }
    return v;
  }
  // Any step out of the decimal range leaves the check undone.
  const Decimal rate = Decimal::from_int(*r.vat_rate);
  const auto gross = r.total->checked_mul(rate);
  const auto divisor = Decimal::from_int(100).checked_add(rate);
  if (!gross || !divisor) return v;
  const auto expected = gross->checked_div(*divisor);
  if (!expected) return v;
  const auto diff = vat.checked_sub(*expected);
  const auto share = expected->abs().checked_mul(*Decimal::parse("0.01"));
  if (!diff || !share) return v;
  const Decimal difference = diff->abs();
  const Decimal floor = *Decimal::parse("0.02");
  // One percent of the expected VAT, but at least 0.02. For 21.00 that is 0.21, so 21.15 passes
  // and 20.00 does not; for 0.21 the floor applies and leaves room for rounding to cents.
  const Decimal tolerance = *share > floor ? *share : floor;
  if (difference > tolerance) {
    v.vat_consistent = false;
    v.warnings.push_back(
        fmt::format("BTW {}% × subtotaal zou {} geven, bon vermeldt {} (verschil {})", *r.vat_rate,
                    two_decimals(*expected), vat.to_string(), two_decimals(difference)));
  } else {
    v.vat_consistent = true;
  }
  return v;
}

ParsedReceipt parse_receipt_text(std::string_view text,
                                 const std::optional<std::vector<OcrLine>>& ocr_lines) {
  ParsedReceipt r;
  r.raw_text = std::string(text);
  r.date = find_receipt_date(text);
  const std::vector<std::string_view> lines = split_receipt_lines(text);
  // Runs parallel to `lines`: the same index must mean the same line in both.
  std::vector<std::string> lower;
  lower.reserve(lines.size());
  for (std::string_view l : lines) lower.push_back(core::ascii_lowercase(l));

  if (ocr_lines) r.vat_lines = parse_vat_table(*ocr_lines);
  // Table and text results are never mixed, so a rate found by both ways is not listed twice.
  if (r.vat_lines.empty()) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!contains_vat_word(lower[i])) continue;
      auto pct = find_vat_percentage(lines[i]);
      if (!pct || *pct >= 31) continue;
      if (auto amount = find_last_amount(lines[i])) {
        r.vat_lines.push_back(VatLine{static_cast<std::uint8_t>(*pct), *amount});
      }
    }
  }

  if (!r.vat_lines.empty()) {
    const VatLine* best = &r.vat_lines.front();
    for (const VatLine& l : r.vat_lines) {
      // The largest VAT amount stands for the receipt, with its own rate; of equal amounts the
      // last wins.
      if (l.amount >= best->amount) best = &l;
    }
    r.vat_amount = best->amount;
    r.vat_rate = best->rate;
  } else {
    // Reached when no line gave both a rate and an amount. They may now come from different lines,
    // such as "BTW 21%" and "BTW 4,20", and a later line replaces an earlier value.
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!contains_vat_word(lower[i])) continue;
      if (auto pct = find_vat_percentage(lines[i]); pct && *pct < 31) {
        r.vat_rate = static_cast<std::uint8_t>(*pct);
      }
      if (auto amount = find_last_amount(lines[i])) r.vat_amount = *amount;
    }
  }

  std::optional<Decimal> candidate;
  std::map<Decimal, AmountCount, DecimalLess> counted;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& low = lower[i];
    // Must come before the test for total words, because "subtotaal" contains "totaal".
    if (contains_any_word(low, kSubtotalWords)) continue;
    const bool total_word = low.find("totaal") != low.npos || low.find("te betalen") != low.npos ||
                            low.find("bedrag") != low.npos || low.starts_with("total");
    auto amount = find_last_amount(lines[i]);
    if (!amount) continue;
    // The largest amount on a total line wins. A line that also names VAT, such as "totaal btw",
    // is not taken as the total.
    if (total_word && !contains_vat_word(low) && (!candidate || *amount > *candidate)) {
      candidate = *amount;
    }
    // Needs the VAT amount settled above. A repeated VAT amount could otherwise win the count in
    // fallback_total.
    if (r.vat_amount && *amount == *r.vat_amount) continue;
    AmountCount& c = counted[*amount];
    ++c.count;
    c.last_line = i;
  }
  r.total = candidate ? candidate : fallback_total(counted);

  if (r.total && r.vat_amount) {
    // A result of zero or less, or one out of range, leaves the subtotal empty.
    if (auto net = r.total->checked_sub(*r.vat_amount); net && net->is_positive()) {
      r.subtotal = *net;
    }
  }

  for (std::string_view line : lines) {
    const std::string_view trimmed = core::trim(line);
    if (is_supplier_line(trimmed)) {
      r.supplier_guess = std::string(trimmed);
      break;
    }
  }
  // Last, because it reads the total, the VAT fields and the VAT lines set above.
  r.validation = validate_receipt(r);
  return r;
}

}  // namespace tallvane::documents
