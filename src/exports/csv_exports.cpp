/*
 * Turns six fixed queries into semicolon-separated text, driven by a table of specs instead of
 * code per export. build_csv_export looks up the spec, binds the company where the query asks for
 * it, writes the header line and passes each value with its column's kind to csv_cell_of. Columns
 * match the query's select list by position alone, and specs match CsvExport by enumerator order,
 * so a change on one side needs the same change on the other.
 */
#include "exports/csv_exports.hpp"

#include <fmt/format.h>

#include <array>
#include <variant>

#include "core/csv_cell.hpp"
#include "core/json.hpp"

namespace tallvane::exports {

namespace {

using storage::DomainError;

// How a stored value becomes a cell.
enum class CsvKind : std::uint8_t {
  Text,      // guarded text; NULL gives an empty cell
  Number,    // a number or a number kept as text (rates): never guarded
  Integer,   // an integer; 0 when the value is not one
  Flag,      // "ja" when not 0, else "nee"
  Decimals,  // an integer; 2 when the value is not one
  LineCount  // the number of elements of a JSON array; 0 otherwise
};

struct CsvColumn {
  std::string_view header;
  CsvKind kind;
};

struct CsvSpec {
  std::string_view file_name;
  // Put directly in front of the database's message, hence the colon and blank at its end.
  std::string_view error_prefix;
  // Has to be true exactly when `sql` contains ?1, since it decides whether a parameter is bound.
  bool per_company;
  std::string_view sql;
  std::vector<CsvColumn> columns;
};

// The table is built once, on first use, and only read after that, so the returned reference stays
// valid between calls.
const CsvSpec& csv_spec(CsvExport kind) {
  using enum CsvKind;
  // The entries stand in the order of the enumerators: VatCodes has the value 3 and so takes the
  // fourth entry, "btw-codes.csv". A new export needs its entry at the same place, and the array's
  // size raised.
  static const std::array<CsvSpec, 6> specs = {{
      {"wisselkoersen.csv",
       "exchange_rates: ",
       false,
       "SELECT date, from_currency, to_currency, rate FROM exchange_rates "
       "ORDER BY date DESC, from_currency",
       {{"datum", Text}, {"van", Text}, {"naar", Text}, {"koers", Number}}},
      {"valuta.csv",
       "currencies: ",
       false,
       "SELECT code, name, symbol, decimals, active FROM currencies ORDER BY code",
       {{"code", Text},
        {"naam", Text},
        {"symbool", Text},
        {"decimalen", Decimals},
        {"actief", Flag}}},
      {"periodes.csv",
       "periods: ",
       true,
       "SELECT fiscal_year, period_number, description, start_date, end_date, status "
       "FROM fiscal_periods WHERE company_id = ?1 ORDER BY fiscal_year DESC, period_number",
       {{"boekjaar", Integer},
        {"periode", Integer},
        {"omschrijving", Text},
        {"begindatum", Text},
        {"einddatum", Text},
        {"status", Text}}},
      {"btw-codes.csv",
       "vat_codes: ",
       true,
       "SELECT id, description, rate, to_pay_account_id, to_claim_account_id "
       "FROM vat_codes WHERE company_id = ?1 ORDER BY id",
       {{"code", Text},
        {"omschrijving", Text},
        {"percentage", Number},
        {"rekening_te_betalen", Text},
        {"rekening_te_vorderen", Text}}},
      {"sjablonen.csv",
       "templates: ",
       true,
       "SELECT id, name, description, journal_id, lines, is_recurring, recurrence_interval, "
       "last_used FROM booking_templates WHERE company_id = ?1 ORDER BY name",
       {{"id", Text},
        {"naam", Text},
        {"omschrijving", Text},
        {"dagboek", Text},
        {"aantal_regels", LineCount},
        {"terugkerend", Flag},
        {"interval", Text},
        {"laatste_gebruik", Text}}},
      {"relaties.csv",
       "relations: ",
       true,
       "SELECT id, name, contact, telephone, email, website, commerce_nr, "
       "tax_registration_country, tax_ident, street_address_street, "
       "street_address_postal_code, street_address_city, street_address_country "
       "FROM relations WHERE company_id = ?1 ORDER BY id",
       {{"id", Text},
        {"naam", Text},
        {"contact", Text},
        {"telefoon", Text},
        {"email", Text},
        {"website", Text},
        {"kvk", Text},
        {"btw_land", Text},
        {"btw_nummer", Text},
        {"straat", Text},
        {"postcode", Text},
        {"plaats", Text},
        {"land", Text}}},
  }};
  // at() throws for a value outside the enumerators, where [] would read past the table.
  return specs.at(static_cast<std::size_t>(kind));
}

// A stored value as text: a text as it is, a number as SQLite writes it.
std::string csv_value_text(const storage::Value& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  // Gives the shortest digits that read back to the same double, so 0.1 stays "0.1".
  if (const auto* d = std::get_if<double>(&value)) return fmt::format("{}", *d);
  return {};
}

std::string csv_line_count(const storage::Value& value) {
  const auto* text = std::get_if<std::string>(&value);
  if (text == nullptr) return "0";
  // The last argument turns exceptions off: broken JSON gives a discarded value, which is not an
  // array and so counts as "0". A text "[{},{},{}]" gives "3", an object gives "0".
  const auto parsed = nlohmann::json::parse(*text, nullptr, false);
  return parsed.is_array() ? std::to_string(parsed.size()) : "0";
}

std::string csv_cell_of(const storage::Value& value, CsvKind kind) {
  // Null for every value that is not stored as an integer, numeric text included: a text "3" in a
  // Decimals column gives 2, and a text "1" in a Flag column gives "nee".
  const auto* integer = std::get_if<std::int64_t>(&value);
  switch (kind) {
    case CsvKind::Text:
      return core::csv_cell(csv_value_text(value));
    case CsvKind::Number:
      return core::csv_quote(csv_value_text(value));
    case CsvKind::Integer:
      return std::to_string(integer ? *integer : 0);
    case CsvKind::Decimals:
      return std::to_string(integer ? *integer : 2);
    case CsvKind::Flag:
      return integer && *integer != 0 ? "ja" : "nee";
    case CsvKind::LineCount:
      return csv_line_count(value);
  }
  // Each enumerator returns inside the switch, so this is reached only by a value outside them.
  return {};
}

}  // namespace

std::string_view csv_export_file_name(CsvExport kind) { return csv_spec(kind).file_name; }

bool csv_export_is_per_company(CsvExport kind) { return csv_spec(kind).per_company; }

storage::Result<std::string> build_csv_export(storage::Connection& conn, CsvExport kind,
                                              std::string_view company) {
  const CsvSpec& spec = csv_spec(kind);
  std::vector<storage::Value> params;
  // The installation-wide queries have no placeholder, so their parameter list stays empty.
  if (spec.per_company) params.emplace_back(std::string(company));
  auto rows = conn.query(spec.sql, params);
  if (!rows) {
    return storage::fail(
        DomainError::storage(std::string(spec.error_prefix) + rows.error().message));
  }
  std::string out;
  // The headers are written without quoting, which holds as long as none contains a semicolon, a
  // quote or a line break.
  for (std::size_t i = 0; i < spec.columns.size(); ++i) {
    if (i > 0) out += ';';
    out += spec.columns[i].header;
  }
  // With no rows the result is this header line alone, not an error.
  out += '\n';
  for (const storage::Row& row : *rows) {
    for (std::size_t i = 0; i < spec.columns.size(); ++i) {
      if (i > 0) out += ';';
      // Needs the query to select at least as many columns as the spec lists.
      out += csv_cell_of(row.at(i), spec.columns[i].kind);
    }
    out += '\n';
  }
  return out;
}

}  // namespace tallvane::exports
