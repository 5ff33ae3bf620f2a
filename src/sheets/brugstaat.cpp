/*
 * Turns the first sheet of a workbook into proposed journal entries. read_brugstaat_workbook hands
 * the raw rows to detect_brugstaat_columns, which finds the header, then the account column, and
 * reads the amounts into a ParsedSheet. build_brugstaat_proposal combines that sheet with a
 * ProposalConfig into at most two entries, each with a closing line where one is needed. Amounts
 * travel between these steps as decimal text, and an absent amount stays absent up to the JSON,
 * where it is written as null.
 */
#include "sheets/brugstaat.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "core/decimal.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace tallvane::sheets {

namespace {

using core::Decimal;

// Both limits count from the top of the sheet: a year below the eighth row or a header below the
// twentieth is not found.
constexpr std::size_t kYearRows = 8;
constexpr std::size_t kHeaderRows = 20;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

// Splits at runs of white space (ASCII and the Unicode spaces trim knows).
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  std::size_t i = 0;
  while (i < text.size()) {
    // Take one UTF-8 character and ask trim whether it is white space.
    std::size_t n = 1;
    // The lead byte gives the length of a UTF-8 character. A multi-byte space, such as a no-break
    // space, has to reach trim whole to be recognised. substr cuts off at the end of the text, so
    // a truncated last character does no harm.
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0xF0) {
      n = 4;
    } else if (b >= 0xE0) {
      n = 3;
    } else if (b >= 0xC0) {
      n = 2;
    }
    const std::string_view ch = text.substr(i, n);
    if (core::trim(ch).empty()) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.append(ch);
    }
    i += n;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// Strips what is not a digit from both ends of a word and accepts exactly four digits from 1990 to
// 2100. "(2024)" gives 2024, while "2024/2025" keeps its slash in the middle and is passed over.
// The first word that fits wins.
std::optional<std::int32_t> year_of(std::string_view text) {
  for (const std::string& word : words(text)) {
    std::size_t a = 0;
    std::size_t b = word.size();
    while (a < b && !is_ascii_digit(word[a])) ++a;
    while (b > a && !is_ascii_digit(word[b - 1])) --b;
    const std::string_view core_part = std::string_view(word).substr(a, b - a);
    if (core_part.size() != 4 || !all_digits(core_part)) continue;
    const int year = std::stoi(std::string(core_part));
    if (year >= 1990 && year <= 2100) return year;
  }
  return std::nullopt;
}

// A cell without text becomes an empty string, which matches no header.
std::string lower_text(const Cell& cell) {
  auto t = cell_text(cell);
  return t ? core::to_lowercase(*t) : std::string();
}

// Rows may be shorter than the header, so a column past the end of a row counts as an absent cell
// and not as an error.
const Cell* cell_at(const Row& row, std::optional<std::uint32_t> col) {
  if (!col || *col >= row.size()) return nullptr;
  return &row[*col];
}

// Leads a column number back to the field that was filled from it. An override therefore works
// only for one of the four recognised columns; another number gives no amounts and so no entry. No
// two fields share a column, because a header text yields a single key.
std::optional<std::string> selected_amount(const ParsedSheet& sheet, const AccountRow& row,
                                           std::uint32_t column) {
  const ColumnMapping& m = sheet.mapping;
  if (m.correctie_begin_col == column) return row.correctie_begin;
  if (m.vjp_col == column) return row.vjp;
  if (m.interne_col == column) return row.interne;
  if (m.jaarrekening_col == column) return row.jaarrekening;
  return std::nullopt;
}

bool has_content(const std::optional<std::string>& s) { return s && !core::trim(*s).empty(); }

}  // namespace

std::optional<std::string> cell_text(const Cell& cell) {
  if (const auto* i = std::get_if<std::int64_t>(&cell)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&cell)) {
    if (!std::isfinite(*d)) return std::nullopt;
    // Fixed notation writes a whole number without a fraction or exponent, so a numeric cell of
    // 1000.0 reads as "1000". The buffer has room for the longest such text of a double, which
    // runs to somewhat over 300 characters.
    char buf[400];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, *d, std::chars_format::fixed);
    if (ec != std::errc()) return std::nullopt;
    return std::string(buf, p);
  }
  if (const auto* s = std::get_if<std::string>(&cell)) {
    // A cell of white space alone counts as having no text, the same as an empty one.
    const std::string_view t = core::trim(*s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  if (const auto* b = std::get_if<bool>(&cell)) return std::string(*b ? "true" : "false");
  return std::nullopt;
}

// Expects lower-case text. The order of the tests decides when several fit: "correctie interne
// balans" is a correction column, because that test comes before the one for the internal
// balances.
std::optional<std::string> match_brugstaat_header(std::string_view t) {
  auto has = [&](std::string_view s) { return t.find(s) != std::string_view::npos; };
  if (has("correctie") && (has("begin") || has("balans"))) return "correctie";
  if (has("vjp") || has("year-end") || has("jaarend") || has("nog te ontvangen") ||
      has("nog te betalen")) {
    return "vjp";
  }
  if (has("jaarrekening")) return "jaarrekening";
  if (has("intern") && (has("saldi") || has("balans"))) return "interne";
  return std::nullopt;
}

// Splits "1000 Kas" into the number 1000 and the description Kas. The first word must be two to
// eight digits and some text must follow, so a bare amount or a lone number is no account. The
// number stays text, which keeps leading zeros.
std::optional<AccountCell> parse_account_cell(std::string_view text) {
  const std::string_view t = core::trim(text);
  const auto split = words(t);
  if (split.size() < 2) return std::nullopt;
  const std::string& number = split.front();
  // The rest is the text after the number, as written.
  const std::string_view rest = core::trim(t.substr(t.find(number) + number.size()));
  if (rest.empty() || number.size() < 2 || number.size() > 8 || !all_digits(number)) {
    return std::nullopt;
  }
  return AccountCell{number, std::string(rest)};
}

// Gives the amount as decimal text, or nothing when the cell is absent, holds a boolean or does
// not read as a number. Detection keeps such a row, only without that amount.
std::optional<std::string> parse_amount_cell(const Cell* cell) {
  if (cell == nullptr) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(cell)) return Decimal::from_int(*i).to_string();
  if (const auto* d = std::get_if<double>(cell)) {
    if (!std::isfinite(*d)) return std::nullopt;
    // Whole cents (halves away from zero), written with two decimals and read
    // back: any magnitude the decimal type holds, not only what fits 64 bits.
    char buf[400];
    // Rounding to cents first drops the noise of binary fractions: 0.125 becomes 12.5 cents, then
    // 13, and is read back as 0.13.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::round(*d * 100.0) / 100.0,
                                   std::chars_format::fixed, 2);
    if (ec != std::errc()) return std::nullopt;
    auto value = Decimal::parse(std::string_view(buf, end));
    if (!value) return std::nullopt;
    return value->to_string();
  }
  const auto* s = std::get_if<std::string>(cell);
  if (s == nullptr) return std::nullopt;
  std::string text(core::trim(*s));
  if (text.empty()) return std::nullopt;
  // Removes spaces used between thousands: "1 234,50" goes on as "1234,50".
  std::erase(text, ' ');
  const auto comma = text.rfind(',');
  const auto point = text.rfind('.');
  // With both signs present the last one is the decimal sign and the other separates thousands:
  // "1.234,56" and "1,234.56" both become "1234.56". A comma on its own is taken as the decimal
  // sign, so "12,5" becomes "12.5".
  if (comma != std::string::npos && point != std::string::npos) {
    if (point > comma) {
      std::erase(text, ',');
    } else {
      std::erase(text, '.');
      std::replace(text.begin(), text.end(), ',', '.');
    }
  } else if (comma != std::string::npos) {
    std::replace(text.begin(), text.end(), ',', '.');
  }
  auto value = Decimal::parse(text);
  if (!value) return std::nullopt;
  return value->to_string();
}

namespace {

bool holds_account_cell(const Row& row) {
  for (const Cell& cell : row) {
    if (auto t = cell_text(cell); t && parse_account_cell(*t)) return true;
  }
  return false;
}

}  // namespace

std::expected<ParsedSheet, std::string> detect_brugstaat_columns(const std::vector<Row>& rows) {
  ParsedSheet out;
  // Stops at the first year found, going row by row and from left to right; a sheet without one is
  // still accepted.
  for (std::size_t r = 0; r < std::min(rows.size(), kYearRows) && !out.detected_year; ++r) {
    for (const Cell& cell : rows[r]) {
      if (auto t = cell_text(cell)) {
        if ((out.detected_year = year_of(*t))) break;
      }
    }
  }
  std::optional<std::size_t> header;
  std::size_t first_data_row = 0;
  for (std::size_t g = 0; g < std::min(rows.size(), kHeaderRows) && !header; ++g) {
    // One cell of the row must match by itself before the row below is considered. This keeps
    // ordinary title rows from being joined with what follows them.
    bool candidate = false;
    for (const Cell& cell : rows[g]) {
      if (match_brugstaat_header(lower_text(cell))) candidate = true;
    }
    if (!candidate) continue;
    ColumnMapping m;
    const Row* below = g + 1 < rows.size() ? &rows[g + 1] : nullptr;
    // A row that holds an account is data, not a second header line: a
    // one-line header keeps its first account row.
    if (below && holds_account_cell(*below)) below = nullptr;
    // Takes the wider of the two rows, as the second header line may reach further to the right
    // than the first.
    const std::size_t width = std::max(rows[g].size(), below ? below->size() : 0);
    for (std::size_t i = 0; i < width; ++i) {
      // Joins the two header lines per column, so "correctie" above "beginbalans" is matched as
      // one text, provided another cell already made this row a candidate.
      std::string text = i < rows[g].size() ? lower_text(rows[g][i]) : std::string();
      if (below && i < below->size()) {
        if (auto t = cell_text((*below)[i])) text += " " + core::to_lowercase(*t);
      }
      const std::string_view trimmed = core::trim(text);
      if (trimmed.empty()) continue;
      auto key = match_brugstaat_header(trimmed);
      if (!key) continue;
      // The first column from the left keeps its key; a later column with the same heading is
      // ignored.
      auto set = [&](std::optional<std::uint32_t>& col) {
        if (!col) col = static_cast<std::uint32_t>(i);
      };
      if (*key == "correctie") set(m.correctie_begin_col);
      if (*key == "vjp") set(m.vjp_col);
      if (*key == "jaarrekening") set(m.jaarrekening_col);
      if (*key == "interne") set(m.interne_col);
    }
    // A row that names only the internal balances or the annual accounts is not enough, because
    // entries are built from the other two by default. The search then goes on with the next row,
    // and the columns found here are dropped with `m`.
    if (m.correctie_begin_col || m.vjp_col) {
      m.header_row = static_cast<std::uint32_t>(g);
      out.mapping = m;
      header = g;
      // With the header on index 3 the data starts at 5 when a second header line was joined,
      // otherwise at 4.
      first_data_row = g + (below ? 2 : 1);
    }
  }
  if (!header) {
    return std::unexpected(std::string(
        "geen 'correctie beginbalans' of 'vjp's' kolom gevonden \xE2\x80\x94 is dit echt een "
        "brugstaat?"));
  }
  // The account column is found by its contents, not by a heading: the column with the most cells
  // that read as an account wins. The map is ordered by column, which the tie rule below relies
  // on.
  std::map<std::size_t, std::size_t> counts;
  for (std::size_t r = first_data_row; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      if (auto t = cell_text(rows[r][c]); t && parse_account_cell(*t)) ++counts[c];
    }
  }
  std::size_t best = 0;
  std::size_t best_count = 0;
  for (const auto& [col, n] : counts) {
    if (n > best_count) {  // leftmost wins a tie
      best = col;
      best_count = n;
    }
  }
  // A single match may be a chance text that starts with a number, so at least two are asked for.
  if (best_count < 2)
    return std::unexpected(std::string("geen kolom met rekeningnummers gevonden"));
  out.mapping.account_col = static_cast<std::uint32_t>(best);
  // Rows without an account in the chosen column, such as blanks and totals, are skipped. An
  // account that occurs twice gives two rows; they are not added together.
  for (std::size_t r = first_data_row; r < rows.size(); ++r) {
    const Row& row = rows[r];
    if (best >= row.size()) continue;
    auto t = cell_text(row[best]);
    if (!t) continue;
    auto account = parse_account_cell(*t);
    if (!account) continue;
    AccountRow a;
    // Counted from 1, as a spreadsheet shows its rows, whereas header_row and the column numbers
    // in the mapping count from 0.
    a.source_row = static_cast<std::uint32_t>(r + 1);
    a.account_id = std::move(account->account_id);
    a.description = std::move(account->description);
    a.interne = parse_amount_cell(cell_at(row, out.mapping.interne_col));
    a.correctie_begin = parse_amount_cell(cell_at(row, out.mapping.correctie_begin_col));
    a.vjp = parse_amount_cell(cell_at(row, out.mapping.vjp_col));
    a.jaarrekening = parse_amount_cell(cell_at(row, out.mapping.jaarrekening_col));
    out.rows.push_back(std::move(a));
  }
  return out;
}

// Reads only the first sheet of the workbook. Each step that fails has its own message, and
// detection passes its own on unchanged.
std::expected<ParsedSheet, std::string> read_brugstaat_workbook(std::string bytes) {
  auto workbook = Workbook::open(std::move(bytes));
  if (!workbook) return std::unexpected("kan xlsx niet openen: " + workbook.error());
  if (workbook->sheet_names().empty()) return std::unexpected(std::string("geen sheets in xlsx"));
  auto rows = workbook->read_sheet(workbook->sheet_names().front());
  if (!rows) return std::unexpected("kan sheet niet lezen: " + rows.error());
  return detect_brugstaat_columns(*rows);
}

// The fiscal year is the one value that must be given. Both include flags default to true, so a
// configuration with just a year asks for both entries.
core::json::Result<ProposalConfig> read_proposal_config(core::json::Value v) {
  ProposalConfig c;
  core::json::RecordReader r("ProposalConfig");
  r.required("fiscal_year", c.fiscal_year);
  r.optional("journal_id", c.journal_id);
  r.optional("tegen_rek_correctie", c.tegen_rek_correctie);
  r.optional("tegen_rek_vjp", c.tegen_rek_vjp);
  r.optional("date_correctie", c.date_correctie);
  r.optional("date_vjp", c.date_vjp);
  r.optional("correctie_col_override", c.correctie_col_override);
  r.optional("vjp_col_override", c.vjp_col_override);
  r.with_default("include_correctie", c.include_correctie, true);
  r.with_default("include_vjp", c.include_vjp, true);
  return r.read(v, c);
}

Proposal build_brugstaat_proposal(const ParsedSheet& sheet, const ProposalConfig& config) {
  Proposal p;
  p.warnings = sheet.warnings;
  const std::string year = std::to_string(config.fiscal_year);
  // A blank journal counts as not given, the same rule as for the two counter accounts below.
  const std::string journal = has_content(config.journal_id) ? *config.journal_id : "MEMO";
  struct Setting {
    bool include;
    std::optional<std::uint32_t> column;
    std::string date;
    std::string description;
    std::string counter;
    std::string label;
  };
  auto date_or = [](const std::optional<std::string>& d, std::string fallback) {
    return d && !d->empty() ? *d : fallback;
  };
  // The order here is the order of the entries in the proposal. An override goes before the
  // detected column, and for 2024 the fallback dates are the first and the last day of that year.
  const Setting settings[] = {
      {config.include_correctie,
       config.correctie_col_override ? config.correctie_col_override
                                     : sheet.mapping.correctie_begin_col,
       date_or(config.date_correctie, year + "-01-01"), "Correctie beginbalans " + year,
       has_content(config.tegen_rek_correctie) ? *config.tegen_rek_correctie : "99997",
       "correctie beginbalans"},
      {config.include_vjp,
       config.vjp_col_override ? config.vjp_col_override : sheet.mapping.vjp_col,
       date_or(config.date_vjp, year + "-12-31"), "VJP's " + year,
       has_content(config.tegen_rek_vjp) ? *config.tegen_rek_vjp : "99998", "vjp's"}};
  for (const Setting& s : settings) {
    if (!s.include || !s.column) continue;
    ProposedEntry entry{journal, s.date, s.description, {}};
    Decimal total;
    for (const AccountRow& row : sheet.rows) {
      auto text = selected_amount(sheet, row, *s.column);
      if (!text) continue;
      auto amount = Decimal::parse(*text);
      // Zero and unreadable amounts give no line, so a column with nothing else gives no entry at
      // all.
      if (!amount || amount->is_zero()) continue;
      auto sum = total.checked_add(*amount);
      if (!sum) continue;
      // The total moves only together with a line that is added, so the closing line below
      // balances exactly the lines in the entry.
      total = *sum;
      ProposedLine line{row.account_id, s.description + " (" + row.description + ")", {}, {}};
      // A line has either a debit or a credit, never both: a positive amount is a debit, a
      // negative one a credit without its sign.
      if (amount->is_positive()) {
        line.debit = amount->to_string();
      } else {
        line.credit = amount->abs().to_string();
      }
      entry.lines.push_back(std::move(line));
    }
    if (entry.lines.empty()) continue;
    // The lines should add up to zero; what remains is the difference to close. Amounts of 100 and
    // -40 leave 60, closed by a credit of 60 on the counter account. A negative remainder is
    // closed by a debit.
    if (!total.is_zero()) {
      bool counter_present = false;
      for (const auto& l : entry.lines)
        counter_present = counter_present || l.account_id == s.counter;
      // When the sheet itself already books on the counter account, no second line is put on it.
      // The entry stays as the source gives it, and the warning carries the difference.
      if (counter_present) {
        p.warnings.push_back("Kolom '" + s.label + "' is niet in balans (delta: " +
                             total.to_string() + ") ondanks dat sluitrekening " + s.counter +
                             " al voorkomt \xE2\x80\x94 controleer de bron.");
      } else {
        ProposedLine closing{s.counter, s.description + " (sluitpost)", {}, {}};
        if (total.is_positive()) {
          closing.credit = total.to_string();
        } else {
          closing.debit = total.abs().to_string();
        }
        entry.lines.push_back(std::move(closing));
        p.warnings.push_back("Kolom '" + s.label + "' had een delta van " + total.to_string() +
                             "; automatisch sluitpost toegevoegd op " + s.counter + ".");
      }
    }
    p.entries.push_back(std::move(entry));
  }
  return p;
}

namespace {
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  // An absent value is written as an explicit null, so the keys of an object are the same whether
  // or not a value was found.
  if (!v) return nullptr;
  return *v;
}
}  // namespace

// The ordered JSON type keeps the keys in the order of assignment, so moving these statements
// changes the output.
void serialize_column_mapping(nlohmann::ordered_json& j, const ColumnMapping& m) {
  j = nlohmann::ordered_json::object();
  j["account_col"] = or_null(m.account_col);
  j["interne_col"] = or_null(m.interne_col);
  j["correctie_begin_col"] = or_null(m.correctie_begin_col);
  j["vjp_col"] = or_null(m.vjp_col);
  j["jaarrekening_col"] = or_null(m.jaarrekening_col);
  j["header_row"] = or_null(m.header_row);
}

void serialize_account_row(nlohmann::ordered_json& j, const AccountRow& r) {
  j = nlohmann::ordered_json::object();
  j["source_row"] = r.source_row;
  j["account_id"] = r.account_id;
  j["description"] = r.description;
  j["interne"] = or_null(r.interne);
  j["correctie_begin"] = or_null(r.correctie_begin);
  j["vjp"] = or_null(r.vjp);
  j["jaarrekening"] = or_null(r.jaarrekening);
}

// Starts from empty arrays, so a proposal without entries gives an empty list and not null. Both
// debit and credit are written on each line, the unused one as null.
void serialize_proposal(nlohmann::ordered_json& j, const Proposal& p) {
  j = nlohmann::ordered_json::object();
  j["entries"] = nlohmann::ordered_json::array();
  for (const auto& e : p.entries) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["journal_id"] = e.journal_id;
    entry["date"] = e.date;
    entry["description"] = e.description;
    entry["lines"] = nlohmann::ordered_json::array();
    for (const auto& l : e.lines) {
      nlohmann::ordered_json line = nlohmann::ordered_json::object();
      line["account_id"] = l.account_id;
      line["debit"] = or_null(l.debit);
      line["credit"] = or_null(l.credit);
      line["description"] = l.description;
      entry["lines"].push_back(std::move(line));
    }
    j["entries"].push_back(std::move(entry));
  }
  j["warnings"] = p.warnings;
}

}  // namespace tallvane::sheets
