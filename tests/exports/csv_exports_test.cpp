// The CSV exports: the one cell rule (formula guard, quoting), each file's
// header and rows, and a file exported and imported again changing nothing.
#include "exports/csv_exports.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/csv_cell.hpp"
#include "import_export/csv_import.hpp"
#include "master_import/master_import.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::exports {
namespace {

using tallvane::testing::LedgerDbTest;

// Each text is checked twice: the cell as written, and the text that comes back when that cell is
// read from a file and its guard removed.
TEST(CsvCell, GuardsFormulasAndQuotesSeparatorsAndReadsBackToTheText) {
  // A single quote goes before a text that starts with =, +, -, @, a tab or a carriage return.
  // After that the cell is put in double quotes if it holds a semicolon, a double quote or a line
  // break, so "=1;2" first becomes '=1;2 and is then quoted as a whole. A comma or an inner tab
  // needs no quotes.
  struct Case {
    std::string text;
    std::string cell;
  } cases[] = {
      {"=SUM(A1)", "'=SUM(A1)"},
      {"+31 20 123 4567", "'+31 20 123 4567"},
      {"-", "-"},  // a lone "-" is a placeholder, no formula
      {"-5 korting", "'-5 korting"},
      {"@home", "'@home"},
      {"\tTab", "'\tTab"},
      {"\rCR", "\"'\rCR\""},
      {"a;b", "\"a;b\""},
      {"Bakkerij \"De Zon\"", "\"Bakkerij \"\"De Zon\"\"\""},
      {"regel\nregel", "\"regel\nregel\""},
      {"=1;2", "\"'=1;2\""},
      {"komma, tab\tspatie ", "komma, tab\tspatie "},
      {"", ""},
      {"'", "'"},
      {"'x", "'x"},
      {"'-", "'-"},
      // A text that starts with the guard's own quote keeps it on the way back.
      {"'=x", "''=x"},
      {"''+1", "'''+1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(core::csv_cell(c.text), c.cell);
    // The "h" line stands in for a header, so the cell under test is in rows[1]. If the cell broke
    // into extra rows, the size check would replace it with "<no row>" and the comparison would
    // fail with a readable text.
    const auto rows = import_export::read_csv_rows("h\n" + c.cell + "\n");
    const std::string read_back = rows.size() == 2 ? rows[1].at(0) : std::string("<no row>");
    if (c.text.empty()) continue;  // an empty line is no row
    // Removing the guard must not eat a quote that belongs to the text. That is why '=x is written
    // as ''=x: with the single quote alone it would come back as =x.
    EXPECT_EQ(import_export::unguard_csv_cell(read_back), c.text);
  }
  // Numbers are quoted when they must be, never guarded.
  EXPECT_EQ(core::csv_quote("-12,50"), "-12,50");
  // The second argument asks for quotes around a cell that would not need them.
  EXPECT_EQ(core::csv_cell("x", true), "\"x\"");
}

class CsvExportsTest : public LedgerDbTest {
 protected:
  // On failure this records the error and returns an empty text, so the caller's comparison fails
  // too instead of reading a missing value.
  std::string build(CsvExport kind, std::string_view company = "default") {
    auto text = build_csv_export(db(), kind, company);
    EXPECT_TRUE(text) << (text ? "" : text.error().display());
    return text.value_or("");
  }

  // Besides the given values, the commerce number '-12' and the tax id '@id' are fixed to texts
  // that need the guard. The email is always NULL and the website may be, so the round trip also
  // meets empty cells.
  void add_relation(std::string_view id, std::string_view name, std::string_view phone,
                    std::string_view contact, std::string_view street, std::string_view city,
                    std::optional<std::string> website) {
    exec(
        "INSERT INTO relations (company_id, id, name, contact, telephone, email, website, "
        "commerce_nr, tax_registration_country, tax_ident, street_address_street, "
        "street_address_postal_code, street_address_city, street_address_country) "
        "VALUES ('default', ?1, ?2, ?3, ?4, NULL, ?5, '-12', 'DE', '@id', ?6, '1234 AB', ?7, "
        "'DE')",
        {std::string(id), std::string(name), std::string(contact), std::string(phone),
         website ? storage::Value(*website) : storage::Value(storage::Null{}), std::string(street),
         std::string(city)});
  }

  // The rows of relations and VAT codes but their times, as text.
  std::string master_rows() {
    // Takes a snapshot for comparing before and after an import. A missing value is written as
    // NULL and so differs from an empty text: an import that turned one into the other would be
    // noticed. The fixed order by id makes the comparison independent of how rows are stored.
    std::string out;
    for (const char* sql :
         {"SELECT id, name, contact, telephone, fax, email, website, commerce_nr, "
          "tax_registration_country, tax_ident, street_address_street, "
          "street_address_postal_code, street_address_city, street_address_country, "
          "postal_address_street FROM relations WHERE company_id = 'default' ORDER BY id",
          "SELECT id, description, rate, to_pay_account_id, to_claim_account_id FROM vat_codes "
          "WHERE company_id = 'default' ORDER BY id"}) {
      auto rows = db().query(sql);
      EXPECT_TRUE(rows);
      if (!rows) continue;
      for (const storage::Row& row : *rows) {
        for (std::size_t i = 0; i < row.size(); ++i) out += row.text(i).value_or("NULL") + "|";
        out += "\n";
      }
    }
    return out;
  }
};

TEST_F(CsvExportsTest, WritesEachExportWithItsHeaderAndRows) {
  // Exchange rates, currencies and templates are compared as whole files, so their tables may hold
  // only the rows below. The fiscal periods are not emptied, which is why they are checked only at
  // the start and end.
  exec("DELETE FROM exchange_rates");
  exec("DELETE FROM currencies");
  // The rates are written as stored: 1,16 keeps its comma and -1 gets no guard, as numbers are
  // exempt. The newest date comes first, and within a date CHF goes before GBP.
  exec(
      "INSERT INTO exchange_rates (date, from_currency, to_currency, rate) VALUES "
      "('2024-01-02', 'USD', 'EUR', '0.91'), ('2024-01-03', 'GBP', 'EUR', '1,16'), "
      "('2024-01-03', 'CHF', 'EUR', '-1')");
  // Any value other than 0 should read as active, so 2 gives "ja". The name =Yen is text and does
  // get the guard.
  exec(
      "INSERT INTO currencies (code, name, symbol, decimals, active) VALUES "
      "('USD', 'Dollar', '$', 2, 2), ('JPY', '=Yen', '', 0, 0)");
  // Years run from high to low, periods from low to high by number: period 2 precedes 10, which a
  // sort as text would reverse. The year -1 therefore ends the file, without a guard.
  exec(
      "INSERT INTO fiscal_periods (company_id, fiscal_year, period_number, description, "
      "start_date, end_date, status) VALUES ('default', -1, 2, 'oud', '0001-01-01', "
      "'0001-01-31', 'Closed'), ('default', 2030, 10, 'okt', '2030-10-01', '2030-10-31', "
      "'Open'), ('default', 2030, 2, 'feb', '2030-02-01', '2030-02-28', 'Open')");
  exec("DELETE FROM booking_templates");
  // The number of lines is the length of the JSON array: three for t1, whose trailing white space
  // is accepted. An object, or an array followed by other text, counts as 0 rather than failing
  // the export. The names sort by character code, so the capital Z comes before a.
  exec(
      "INSERT INTO booking_templates (id, company_id, name, journal_id, description, lines, "
      "is_recurring, recurrence_interval, last_used) VALUES "
      "('t1', 'default', 'a huur', 'MEM', NULL, '[{}, {}, {}] \n', 5, 'monthly', '2024-03-01'),"
      "('t2', 'default', 'Z object', 'MEM', '+plus', '{\"a\": 1}', 0, NULL, NULL),"
      "('t3', 'default', 'b trailing', 'MEM', 'x;y', '[] x', 0, NULL, NULL)");

  EXPECT_EQ(build(CsvExport::ExchangeRates),
            "datum;van;naar;koers\n"
            "2024-01-03;CHF;EUR;-1\n"
            "2024-01-03;GBP;EUR;1,16\n"
            "2024-01-02;USD;EUR;0.91\n");
  EXPECT_EQ(build(CsvExport::Currencies),
            "code;naam;symbool;decimalen;actief\n"
            "JPY;'=Yen;;0;nee\n"
            "USD;Dollar;$;2;ja\n");
  const std::string periods = build(CsvExport::Periods);
  EXPECT_TRUE(
      periods.starts_with("boekjaar;periode;omschrijving;begindatum;einddatum;status\n"
                          "2030;2;feb;2030-02-01;2030-02-28;Open\n"
                          "2030;10;okt;2030-10-01;2030-10-31;Open\n"))
      << periods;
  EXPECT_TRUE(periods.ends_with("\n-1;2;oud;0001-01-01;0001-01-31;Closed\n")) << periods;
  EXPECT_EQ(build(CsvExport::Templates),
            "id;naam;omschrijving;dagboek;aantal_regels;terugkerend;interval;laatste_gebruik\n"
            "t2;Z object;'+plus;MEM;0;nee;;\n"
            "t1;a huur;;MEM;3;ja;monthly;2024-03-01\n"
            "t3;b trailing;\"x;y\";MEM;0;nee;;\n");
  // Another company's rows stay out; an unknown company gives the header alone.
  EXPECT_EQ(build(CsvExport::Templates, "nobody"),
            "id;naam;omschrijving;dagboek;aantal_regels;terugkerend;interval;laatste_gebruik\n");
}

TEST_F(CsvExportsTest, AFailedReadNamesTheExport) {
  // Renaming the table makes the query itself fail, which is different from a table without rows.
  // The error has to start with the name of the export so that the user can tell which one broke.
  exec("ALTER TABLE vat_codes RENAME TO vat_codes_gone");
  auto text = build_csv_export(db(), CsvExport::VatCodes, "default");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, storage::DomainError::Kind::Storage);
  EXPECT_TRUE(text.error().message.starts_with("vat_codes: ")) << text.error().message;
}

TEST_F(CsvExportsTest, RelationsAndVatCodesExportedAndImportedAgainChangeNothing) {
  // The two relations fill the fields with texts that are easily damaged: formula starts, a lone
  // quote, a leading tab, outer spaces, a semicolon and a line break. The second has no website.
  add_relation("R-1", "=SUM(A1)", "+31 20 123 4567", "-", " Straat; 1 ", "Regel\nbreuk", "'=x");
  add_relation("R-2", "Bakkerij \"De Zon\" & Zn", "@tel", "'", "\tTab", "-", std::nullopt);
  exec(
      "INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id, "
      "to_claim_account_id) VALUES ('default', 'V-X', '=1+1', '21', NULL, NULL), "
      "('default', 'V-Y', '-', '0', NULL, NULL)");
  const std::string before = master_rows();
  const std::string relations = build(CsvExport::Relations);
  const std::string vat_codes = build(CsvExport::VatCodes);
  // Checks one written row, so that the round trip cannot pass merely because writer and reader
  // make the same mistake. The empty cell after the phone number is the NULL email.
  EXPECT_NE(relations.find("R-1;'=SUM(A1);-;'+31 20 123 4567;;''=x;'-12;DE;'@id;\" Straat; 1 "
                           "\";1234 AB;\"Regel\nbreuk\";DE\n"),
            std::string::npos)
      << relations;

  for (auto [kind, file] : {std::pair{master_import::CsvImportKind::Relations, relations},
                            std::pair{master_import::CsvImportKind::VatCodes, vat_codes}}) {
    // The file is given a UTF-8 byte order mark in front, which the import has to skip; otherwise
    // the mark would become part of the first header name.
    auto result = master_import::import_csv(*pool(), {kind, "default", false, std::nullopt},
                                            "\xEF\xBB\xBF" + file);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_TRUE(result->errors.empty()) << result->errors.front().message;
    // Without this, an import that skipped every row would also leave the data unchanged and the
    // test would prove nothing.
    EXPECT_GT(result->imported, 0u);
  }
  EXPECT_EQ(master_rows(), before);
  EXPECT_EQ(build(CsvExport::Relations), relations);
  EXPECT_EQ(build(CsvExport::VatCodes), vat_codes);
}

}  // namespace
}  // namespace tallvane::exports
