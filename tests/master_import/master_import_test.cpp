// Master data from CSV files as the exports write them (byte-order mark,
// CR LF, quoted ";" and line breaks, guarded cells): counts and row numbers,
// only the file's columns changed, the currency and VAT checks per row, the
// relations' approval step, and a dry run that leaves every table as it was.
#include "master_import/master_import.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "approvals/engine.hpp"
#include "approvals/seam.hpp"
#include "core/text.hpp"
#include "import_export/csv_import.hpp"
#include "ledger/master_records.hpp"
#include "storage/long_write.hpp"
#include "storage/relations_repo.hpp"
#include "storage/vat_codes_repo.hpp"
#include "support/ledger_fixture.hpp"
#include "support/slice_scope.hpp"

namespace tallvane::master_import {
namespace {

using tallvane::testing::LedgerDbTest;

// Row and message of one expected row error. The defaulted comparison lets a test compare whole
// vectors, so a missing, extra or reordered error fails as surely as a wrong text.
struct ExpectedError {
  std::uint64_t row;
  std::string message;
  friend bool operator==(const ExpectedError&, const ExpectedError&) = default;
};

// Copies the errors in the order the import reported them, without sorting, so the expected lists
// must stand in file order.
std::vector<ExpectedError> errors_of(const ImportResult& result) {
  std::vector<ExpectedError> out;
  for (const ImportRowError& e : result.errors) out.push_back({e.row, e.message});
  return out;
}

// Shared helpers for the import tests: they store a starting state, run a file through import_csv
// and read the tables back as text or as a relation.
class MasterImportTest : public LedgerDbTest {
 protected:
  // Clears the approval step that hold_relation_updates() installs, so that no later test finds
  // its relation changes judged by it. This comes before the base class takes the database down.
  void TearDown() override {
    approvals::set_entity_approval_step(nullptr);
    LedgerDbTest::TearDown();
  }

  // For files that must be accepted: a refusal is recorded as a test failure and an empty result
  // comes back, so the counts that follow fail too instead of reading a missing value. Tests that
  // expect a refusal call import_csv themselves. The name "tester" is what a held change later
  // shows as its requester.
  ImportResult run(CsvImportKind kind, const std::string& file, bool dry_run = false) {
    auto result = import_csv(*pool(), {kind, "default", dry_run, "tester"}, file);
    EXPECT_TRUE(result) << (result ? "" : result.error().display());
    return result.value_or(ImportResult{});
  }

  // Every row of the tables the imports may touch, as text.
  std::string tables() {
    // The text serves for comparing before with after. Rows are sorted on their first two columns
    // to keep the order steady, and NULL is written out so that it differs from an empty string. A
    // table that can't be read fails the test and leaves just its name in the text.
    std::string out;
    for (const char* table : {"relations", "relation_bank_accounts", "vat_codes", "exchange_rates",
                              "currencies", "pending_changes", "approval_requests"}) {
      out += table;
      out += ":\n";
      auto rows = db().query(std::string("SELECT * FROM ") + table + " ORDER BY 1, 2");
      EXPECT_TRUE(rows);
      if (!rows) continue;
      for (const storage::Row& row : *rows) {
        for (std::size_t i = 0; i < row.size(); ++i) out += row.text(i).value_or("NULL") + "|";
        out += "\n";
      }
    }
    return out;
  }

  // A stored relation with what the file has no column for.
  void stored_relation_with_fax_postal_and_bank() {
    // Contact and telephone do have a column in kRelationHeader, so a file can clear or replace
    // them. Fax, postal address and bank account have none, and must come through an import
    // unchanged.
    storage::Relation r;
    r.company_id = "default";
    r.id = "R1";
    r.name = "Jansen";
    r.contact = "Piet";
    r.telephone = "010-1";
    r.fax = "010-2";
    r.street_address = {"Oud 1", "Delft", "2611AA", "NL"};
    r.postal_address = storage::Address{"Postbus 9", "Delft", "2600AA", "NL"};
    r.bank_accounts = {{"NL91ABNA0417164300", std::string("ABNANL2A")}};
    ASSERT_TRUE(ledger::save_relation_record(db(), r, true));
  }

  // A hard rule holding every change of a stored relation.
  void hold_relation_updates() {
    // The step is what looks at relation changes and the rule is what it finds, so both are
    // needed. The rule names the operation "update": a new relation passes, while a change of a
    // stored one is held.
    approvals::install_entity_step();
    exec(
        "INSERT INTO approval_rules (id, company_id, name, trigger_json, mode, enabled, "
        "approver_group_id) VALUES ('hold-updates', 'default', 'Wijzigingen', "
        "'{\"type\":\"entity_change\",\"entity_type\":\"relation\",\"operation\":\"update\"}', "
        "'hard', 1, 'g-approvers')");
  }

  // Two checks in one: the query has to succeed and the relation has to exist. If either fails,
  // the test is marked failed and an empty relation is returned, so the caller's comparisons can
  // still run.
  storage::Relation relation(const std::string& id) {
    auto r = storage::get_relation(db(), "default", id);
    EXPECT_TRUE(r && *r) << id;
    return r && *r ? **r : storage::Relation{};
  }
};

// Thirteen columns after a byte-order mark. The mark may share a literal with "id" because a hex
// escape runs on for as long as hex digits follow, and "i" is not one.
constexpr const char* kRelationHeader =
    "\xEF\xBB\xBFid;naam;contact;telefoon;email;website;kvk;btw_land;btw_nummer;straat;postcode;"
    "plaats;land\r\n";

TEST_F(MasterImportTest, RelationsFromAnExportedFileKeepWhatTheFileHasNoColumnFor) {
  stored_relation_with_fax_postal_and_bank();
  const std::string file =
      std::string(kRelationHeader) +
      "R1;\"Jansen; Zn\";;'+31 20 1234567;info@jansen.nl;;12345678;;;\"Markt 1\r\nachter\";"
      "3511AA;Utrecht;\r\n"
      "\r\n"
      ";Zonder id;;;;;;;;;;;\r\n"
      "R2;  ;;;;;;;;;;;\r\n"
      "R3; Pietersen \r\n";
  // Rows are counted as records with the header as 1: R1 is 2 in spite of the line break inside
  // its quotes, the blank line has no number, the row without id is 3 and R2 is 4.
  const ImportResult result = run(CsvImportKind::Relations, file);
  EXPECT_EQ(result.imported, 2U);
  // The skipped row is the one with a name but no id. The blank line is not counted as skipped,
  // and R2, whose name is just spaces, is an error because its id is filled in.
  EXPECT_EQ(result.skipped, 1U);
  EXPECT_EQ(errors_of(result), (std::vector<ExpectedError>{{4, "relatie R2: naam is verplicht"}}));

  const storage::Relation r1 = relation("R1");
  EXPECT_EQ(r1.name, "Jansen; Zn");
  EXPECT_EQ(r1.contact, std::nullopt);  // an empty cell of a column clears it
  // The leading apostrophe is the guard that keeps a spreadsheet from reading "+31" as a formula;
  // the import takes it off again.
  EXPECT_EQ(r1.telephone, "+31 20 1234567");
  EXPECT_EQ(r1.commerce_nr, "12345678");
  EXPECT_EQ(r1.street_address.street, "Markt 1\r\nachter");
  // The last cell, land, is empty in the file, yet the country ends up as NL and not blank.
  EXPECT_EQ(r1.street_address.country, "NL");
  EXPECT_EQ(r1.fax, "010-2");
  ASSERT_TRUE(r1.postal_address);
  EXPECT_EQ(r1.postal_address->street, "Postbus 9");
  ASSERT_EQ(r1.bank_accounts.size(), 1U);
  EXPECT_EQ(r1.bank_accounts[0].account_nr, "NL91ABNA0417164300");

  // R3's row stops after two of the thirteen cells. The missing cells count as empty, the spaces
  // around the name are trimmed, and both countries fall back to NL.
  const storage::Relation r3 = relation("R3");
  EXPECT_EQ(r3.name, "Pietersen");
  EXPECT_EQ(r3.tax_registration_country, "NL");
  EXPECT_EQ(r3.street_address.country, "NL");

  // A file of two columns changes those two only.
  const ImportResult again = run(CsvImportKind::Relations, "id;naam\nR1;Jansen BV\n");
  EXPECT_EQ(again.imported, 1U);
  const storage::Relation renamed = relation("R1");
  EXPECT_EQ(renamed.name, "Jansen BV");
  // Comparing the whole relation, and not just the name, catches any field that a missing column
  // might clear. An absent column leaves a field alone, where an empty cell above cleared the
  // contact.
  storage::Relation expected = r1;
  expected.name = "Jansen BV";
  EXPECT_EQ(renamed, expected);
}

TEST_F(MasterImportTest, VatCodesReadTheirRateAsADecimalAndKeepAccountsTheFileLacks) {
  // V21 starts with two accounts that the first file has no columns for, so a loss of either would
  // show in the query below.
  exec(
      "INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id, "
      "to_claim_account_id) VALUES ('default', 'V21', 'Hoog', '21', '1500', '1510')");
  const ImportResult result = run(CsvImportKind::VatCodes,
                                  "code;omschrijving;percentage\r\n"
                                  "V21;Hoog tarief;21,0\r\n"
                                  "V9;Laag;9\r\n"
                                  "VX;Half;21,5\r\n"
                                  "V1;Fout;21 %\r\n"
                                  "V2;Fout;-1\r\n"
                                  "V3;;9\r\n"
                                  "V4;Geen;\r\n"
                                  ";Leeg;1\r\n");
  // V21, V9 and VX are imported, and the row without a code is skipped. V3 and V4 do have a code,
  // so their empty cells are errors and not skips.
  EXPECT_EQ(result.imported, 3U);
  EXPECT_EQ(result.skipped, 1U);
  EXPECT_EQ(
      errors_of(result),
      (std::vector<ExpectedError>{{5, "BTW-code V1: percentage '21 %' is geen getal van 0 tot 100"},
                                  {6, "BTW-code V2: percentage '-1' is geen getal van 0 tot 100"},
                                  {7, "BTW-code V3: omschrijving leeg"},
                                  {8, "BTW-code V4: percentage leeg"}}));
  // The rate is kept as decimal text: "21,0" becomes "21.0", with its trailing zero. In SQL,
  // joining with a NULL gives NULL, so a cleared account would make the whole text disappear.
  EXPECT_EQ(text("SELECT rate || '|' || to_pay_account_id || '|' || to_claim_account_id || '|' || "
                 "description FROM vat_codes WHERE id = 'V21'"),
            "21.0|1500|1510|Hoog tarief");
  EXPECT_EQ(text("SELECT rate FROM vat_codes WHERE id = 'VX'"), "21.5");
  // An account column with an empty cell clears the account.
  run(CsvImportKind::VatCodes, "code;omschrijving;percentage;rekening_te_betalen\nV21;Hoog;21;\n");
  // The file names just the account to pay, so 1500 is cleared while the account to claim, whose
  // column is absent, stays 1510. COALESCE is needed because the NULL would otherwise swallow the
  // joined text.
  EXPECT_EQ(text("SELECT COALESCE(to_pay_account_id, 'NULL') || '|' || to_claim_account_id "
                 "FROM vat_codes WHERE id = 'V21'"),
            "NULL|1510");
}

TEST_F(MasterImportTest, BadRatesDatesAndCodesAreRowErrors) {
  // The byte-order mark stands in a literal of its own because "datum" begins with hex digits:
  // written together, the last escape would take in the "d" and "a" too.
  const ImportResult result = run(CsvImportKind::ExchangeRates,
                                  "\xEF\xBB\xBF"
                                  "datum;van;naar;koers\r\n"
                                  "2025-03-10;USD;EUR;1,0850\r\n"
                                  "2025-03-11;GBP;EUR;0.85\r\n"
                                  "2025-03-10;USD;EUR;0\r\n"
                                  "2025-03-10;USD;EUR;-1,5\r\n"
                                  "2025-03-10;USD;EUR;een\r\n"
                                  "2025-02-30;USD;EUR;1\r\n"
                                  "10-03-2025;USD;EUR;1\r\n"
                                  "2025-3-10;USD;EUR;1\r\n"
                                  "2025-03-10;usd;EUR;1\r\n"
                                  "2025-03-10;USD;EURO;1\r\n"
                                  "2025-03-10;USD;;1\r\n"
                                  ";;EUR;1\r\n");
  // Rows 2 and 3 are imported, one with a decimal comma and one with a point. The last row, which
  // lacks both date and source currency, is skipped, while row 12, which lacks just the target, is
  // an error.
  EXPECT_EQ(result.imported, 2U);
  EXPECT_EQ(result.skipped, 1U);
  const std::string code = "valutacode moet uit drie hoofdletters A-Z bestaan";
  // The messages repeat the cells as typed, so "-1,5" keeps its comma. Lower-case "usd" is refused
  // here and not raised to capitals, unlike the code in a currencies file.
  EXPECT_EQ(errors_of(result),
            (std::vector<ExpectedError>{
                {4, "koers USD/EUR op 2025-03-10: koers '0' is geen getal groter dan 0"},
                {5, "koers USD/EUR op 2025-03-10: koers '-1,5' is geen getal groter dan 0"},
                {6, "koers USD/EUR op 2025-03-10: koers 'een' is geen getal groter dan 0"},
                {7,
                 "koers USD/EUR op 2025-02-30: datum '2025-02-30' is geen bestaande dag in de vorm "
                 "JJJJ-MM-DD"},
                {8,
                 "koers USD/EUR op 10-03-2025: datum '10-03-2025' is geen bestaande dag in de vorm "
                 "JJJJ-MM-DD"},
                {9,
                 "koers USD/EUR op 2025-3-10: datum '2025-3-10' is geen bestaande dag in de vorm "
                 "JJJJ-MM-DD"},
                {10, "koers usd/EUR op 2025-03-10: " + code},
                {11, "koers USD/EURO op 2025-03-10: " + code},
                {12, "datum/van/naar/koers leeg"}}));
  // Rows 4 to 6 have the same day and pair as row 2, so the stored 1.0850 also shows that a
  // refused row overwrites nothing. The inner query sorts the rows before they are joined.
  EXPECT_EQ(text("SELECT group_concat(from_currency || '>' || rate || '@' || date, ' ') FROM "
                 "(SELECT * FROM exchange_rates ORDER BY from_currency)"),
            "GBP>0.85@2025-03-11 USD>1.0850@2025-03-10");
}

TEST_F(MasterImportTest, AQuoteLeftOpenIsQuotedInTheRowErrorAtMostTwoHundredCharacters) {
  // The rate's quote never closes: the rest of the file is that one cell.
  std::string rest;
  while (rest.size() < 1'500'000) rest += "2025-03-11;GBP;EUR;0,85\r\n";
  const ImportResult result = run(CsvImportKind::ExchangeRates,
                                  "datum;van;naar;koers\r\n"
                                  "2025-03-10;USD;EUR;\"1,0850\r\n" +
                                      rest);
  // One error in all: the lines after the open quote are not read as rows of their own. It is an
  // assert because front() below needs an element.
  ASSERT_EQ(errors_of(result).size(), 1U);
  const std::string cell = "1,0850\r\n" + rest;
  // The expected excerpt is built with the same character-wise cut, followed by an ellipsis. It
  // starts with "1,0850", a line break and the first of the repeated lines.
  const std::string quoted = std::string(core::truncate_chars(cell, 200)) + "\u2026";
  EXPECT_EQ(errors_of(result).front(),
            (ExpectedError{2, "koers USD/EUR op 2025-03-10: koers '" + quoted +
                                  "' is geen getal groter dan 0"}));
  // A cell of 200 characters or fewer is quoted whole, as before.
  EXPECT_EQ(import_export::csv_excerpt(std::string(200, 'x')), std::string(200, 'x'));
  // The limit counts characters, not bytes. The text has 201 characters in 203 bytes: the first
  // "é" is number 200 and stays whole, and the second gives way to the ellipsis. A cut at 200
  // bytes would split the first one.
  EXPECT_EQ(import_export::csv_excerpt(std::string(199, 'x') + "\u00e9\u00e9"),
            std::string(199, 'x') + "\u00e9\u2026");
}

TEST_F(MasterImportTest, CurrenciesKeepToTheCurrencyRules) {
  const ImportResult result = run(CsvImportKind::Currencies,
                                  "code;naam;symbool;decimalen;actief\n"
                                  "xts;Test; T;0;JA\n"
                                  "XAU;Goud;;+4;nee\n"
                                  "XAG;Zilver;;;\n"
                                  "XPT;Platina;;5;\n"
                                  "XPD;Palladium;;-1;\n"
                                  "XBA;Fonds;;2.5;\n"
                                  "E1$;Fout;;2;\n"
                                  "USD;;;2;\n");
  // The rows for XTS, XAU and XAG go in. USD has a code but no name, which is an error and does
  // not blank the name.
  EXPECT_EQ(result.imported, 3U);
  EXPECT_EQ(errors_of(result),
            (std::vector<ExpectedError>{
                {5, "valuta XPT: decimalen '5' is geen geheel getal van 0 tot en met 4"},
                {6, "valuta XPD: decimalen '-1' is geen geheel getal van 0 tot en met 4"},
                {7, "valuta XBA: decimalen '2.5' is geen geheel getal van 0 tot en met 4"},
                {8, "valuta E1$: valutacode moet uit drie hoofdletters A-Z bestaan"},
                {9, "valuta USD: naam leeg"}}));
  // XAG shows what empty cells become: an empty symbol, 2 decimals and active. "+4" is read as 4,
  // "nee" as 0 and "JA" as 1, "xts" is stored in capitals, and the symbol " T" keeps its leading
  // space.
  EXPECT_EQ(text("SELECT group_concat(code || '|' || symbol || '|' || decimals || '|' || active, "
                 "' ') FROM (SELECT * FROM currencies WHERE code IN ('XTS', 'XAU', 'XAG') "
                 "ORDER BY code)"),
            "XAG||2|1 XAU||4|0 XTS| T|0|1");
}

TEST_F(MasterImportTest, ADryRunCountsAsTheImportWouldAndChangesNothing) {
  stored_relation_with_fax_postal_and_bank();
  // Each file mixes rows that can be imported with at least one that can't, so that the comparison
  // covers more than the imported count.
  struct Case {
    CsvImportKind kind;
    std::string file;
  } cases[] = {
      {CsvImportKind::Relations,
       std::string(kRelationHeader) + "R1;Nieuw;;;;;;;;;;;\r\nR9;Negen\r\nR8;\r\n"},
      {CsvImportKind::VatCodes, "code;omschrijving;percentage\nV21;Hoog;21\nV0;Nul;x\n"},
      {CsvImportKind::ExchangeRates, "datum;van;naar;koers\n2025-01-02;USD;EUR;0.9\n;;;\n"},
      {CsvImportKind::Currencies, "code;naam\nXTS;Test\nXAU;\n"},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, since the real import of the case before has changed the tables.
    const std::string before = tables();
    // The dry run has to come first, so that both runs start from the same tables; after the real
    // import its rows would be changes of stored ones.
    const ImportResult dry = run(c.kind, c.file, true);
    EXPECT_TRUE(dry.dry_run);
    EXPECT_EQ(tables(), before) << c.file;
    const ImportResult real = run(c.kind, c.file);
    // Shows that the file does change something when imported for real. Without this, the
    // unchanged tables after the dry run would prove little.
    EXPECT_NE(tables(), before) << c.file;
    EXPECT_EQ(dry.imported, real.imported) << c.file;
    EXPECT_EQ(dry.skipped, real.skipped) << c.file;
    EXPECT_EQ(errors_of(dry), errors_of(real)) << c.file;
    // Each row lands in exactly one of the three counts. The relations file has three data rows
    // and the others two, and the comparison adds that one as a bool.
    EXPECT_EQ(dry.imported + dry.skipped + dry.errors.size(),
              2U + (c.kind == CsvImportKind::Relations))
        << c.file;
  }
}

TEST_F(MasterImportTest, AHeldRelationIsARowErrorNamingItsChange) {
  stored_relation_with_fax_postal_and_bank();
  hold_relation_updates();
  // Without the rule nothing would be held, and the failures below would point at the import
  // instead of at the setup.
  ASSERT_EQ(count("SELECT COUNT(*) FROM approval_rules"), 1);
  const std::string file = "id;naam\nR1;Jansen BV\nR5;Nieuw\n";
  const std::string before = tables();
  // The dry run can't name a change, because it stores none; its message says that the row would
  // wait. The real run's message carries the id of the stored change.
  const ImportResult dry = run(CsvImportKind::Relations, file, true);
  EXPECT_EQ(errors_of(dry),
            (std::vector<ExpectedError>{{2, "relatie R1: zou op goedkeuring wachten"}}));
  EXPECT_EQ(tables(), before);

  const ImportResult result = run(CsvImportKind::Relations, file);
  EXPECT_EQ(result.imported, 1U);
  // Reading the id without a condition works because there is one pending change: R1 is an update
  // and held, while R5 is new and goes straight in.
  const std::string change = text("SELECT id FROM pending_changes");
  EXPECT_EQ(text("SELECT status || '|' || entity_id || '|' || requested_by FROM pending_changes"),
            "pending|R1|tester");
  EXPECT_EQ(errors_of(result), (std::vector<ExpectedError>{{2, "relatie R1: wijziging " + change +
                                                                   " wacht op goedkeuring"}}));
  // The held name waits in the pending change, so the stored relation still has the old one.
  EXPECT_EQ(relation("R1").name, "Jansen");
  EXPECT_EQ(relation("R5").name, "Nieuw");
  // The held change carries the stored bank account along.
  EXPECT_NE(text("SELECT payload_json FROM pending_changes").find("NL91ABNA0417164300"),
            std::string::npos);
}

// While another writer holds the write turn: a dry run judges a row that
// changes a relation the file made a row before as the import would (an
// update, held), and the import after it writes the real tables.
TEST_F(MasterImportTest, ADryRunSeesItsOwnEarlierRowsWithoutTheWriteTurn) {
  // The second R5 row is an update only if the first has been seen. Judged against the stored
  // tables alone it would look new, and the count would be 3 with no error.
  hold_relation_updates();
  const std::string file = "id;naam\nR5;Nieuw\nR5;Nieuw BV\nR6;Zes\n";
  const std::string before = tables();
  {
    auto writer = pool()->acquire();
    ASSERT_TRUE(writer);
    // Immediate mode takes SQLite's write lock at the start and not at the first write. The
    // transaction is declared after its connection, so at the end of the block it is destroyed
    // first, and the real import below finds the turn free.
    auto turn = storage::Tx::begin(**writer, storage::Tx::Mode::Immediate);
    ASSERT_TRUE(turn) << turn.error().display();
    // Waiting for the turn, it would fail after the writers' time-out.
    const ImportResult dry = run(CsvImportKind::Relations, file, true);
    EXPECT_EQ(dry.imported, 2U);
    EXPECT_EQ(errors_of(dry),
              (std::vector<ExpectedError>{{3, "relatie R5: zou op goedkeuring wachten"}}));
  }
  EXPECT_EQ(tables(), before);

  const ImportResult real = run(CsvImportKind::Relations, file);
  EXPECT_EQ(real.imported, 2U);
  ASSERT_EQ(real.errors.size(), 1U);
  EXPECT_EQ(real.errors.front().row, 3U);
  // The first R5 row was written and the second is waiting, so the name is that of the first.
  EXPECT_EQ(relation("R5").name, "Nieuw");
  EXPECT_EQ(relation("R6").name, "Zes");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes WHERE status = 'pending'"), 1);
}

TEST_F(MasterImportTest, AFileWithoutRowsOrRequiredColumnsOrWithTooManyIsRefusedWhole) {
  struct Case {
    CsvImportKind kind;
    std::string file;
    std::string error;
  };
  // Column names must match exactly: a leading space, capitals or a comma as separator leave a
  // required column unfound. The message lists all the required columns of the kind and not just
  // the absent ones, as the VAT case shows. Lines with nothing but spaces don't count as data.
  std::vector<Case> cases = {
      {CsvImportKind::Relations, "id;naam\r\n\r\n  \r\n", "error.csv_no_data_rows"},
      {CsvImportKind::Relations, "", "error.csv_no_data_rows"},
      {CsvImportKind::Relations, " id;naam\nR1;J\n",
       "error.csv_missing_required_columns|cols=id naam"},
      {CsvImportKind::Relations, "id,naam\nR1,J\n",
       "error.csv_missing_required_columns|cols=id naam"},
      {CsvImportKind::VatCodes, "code;omschrijving;btw_percentage\nV;x;1\n",
       "error.csv_missing_required_columns|cols=code omschrijving percentage"},
      {CsvImportKind::ExchangeRates, "datum;van;koers\nx;y;z\n",
       "error.csv_missing_required_columns|cols=datum van naar koers"},
      {CsvImportKind::Currencies, "CODE\nUSD\n",
       "error.csv_missing_required_columns|cols=code naam"},
  };
  std::string too_many = "code;naam\n";
  // The "<=" makes one data row more than the limit, the smallest file that must be refused for
  // its length.
  for (std::size_t i = 0; i <= kMaxImportRows; ++i) too_many += "X;Y\n";
  cases.push_back({CsvImportKind::Currencies, std::move(too_many),
                   "error.csv_too_many_rows|max=" + std::to_string(kMaxImportRows)});
  for (const Case& c : cases) {
    // Called directly because run() treats a refusal as a failure.
    auto result = import_csv(*pool(), {c.kind, "default", false, std::nullopt}, c.file);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().kind, storage::DomainError::Kind::Validation);
    EXPECT_EQ(result.error().message, c.error);
  }
}

using tallvane::testing::SliceScope;
using tallvane::testing::StopHere;

// A file of each kind with enough rows for several slices, changing a stored
// row (a relation with its bank account, a VAT code, a rate and a currency
// replaced whole) besides the new ones.
std::vector<std::pair<CsvImportKind, std::string>> long_files() {
  // The first data row of each file changes a stored row and the loop adds 600 new ones, so each
  // file has 601.
  std::string relations = std::string(kRelationHeader) + "R1;Nieuw;;;;;;;;;;;\r\n";
  std::string vat_codes = "code;omschrijving;percentage\nH21;Hoog nieuw;21\n";
  std::string rates = "datum;van;naar;koers\n2025-01-02;USD;EUR;0,95\n";
  std::string currencies = "code;naam\nEUR;Euro nieuw\n";
  for (int n = 0; n < 600; ++n) {
    relations += fmt::format("N{};Relatie {}\r\n", n, n);
    vat_codes += fmt::format("V{};Code {};9\n", n, n);
    // Gives each n its own date: 25 days a month, 12 months, 300 to a year. For n = 310 that is
    // 2001-01-11. Days stop at 25, so each date exists in any month.
    rates += fmt::format("{}-{:02}-{:02};USD;EUR;1,{}\n", 2000 + n / 300, n / 25 % 12 + 1,
                         n % 25 + 1, n);
    // Counts in base 26 after the X, from XAA for 0 to XXB for 599, which keeps the codes unique
    // and in three capitals. The casts are needed because a char plus an int is an int, which
    // would print as a number.
    currencies += fmt::format("X{}{};Munt {}\n", static_cast<char>('A' + n / 26),
                              static_cast<char>('A' + n % 26), n);
  }
  return {{CsvImportKind::Relations, relations},
          {CsvImportKind::VatCodes, vat_codes},
          {CsvImportKind::ExchangeRates, rates},
          {CsvImportKind::Currencies, currencies}};
}

// Stores the relation, VAT code and rate that the first data rows of long_files() change, so
// setting an import back must restore old values as well as remove new rows.
class MasterImportInSlicesTest : public MasterImportTest {
 protected:
  void SetUp() override {
    MasterImportTest::SetUp();
    stored_relation_with_fax_postal_and_bank();
    exec(
        "INSERT INTO vat_codes (company_id, id, description, rate) VALUES "
        "('default', 'H21', 'Hoog', '21')");
    exec(
        "INSERT INTO exchange_rates (from_currency, to_currency, rate, date) VALUES "
        "('USD', 'EUR', '0.9', '2025-01-02')");
  }

  // Zero means that neither the record of a long write nor any of its undo rows is left. tables()
  // does not cover these two tables.
  std::int64_t long_write_rows() {
    return count(
        "SELECT (SELECT COUNT(*) FROM long_writes) + (SELECT COUNT(*) FROM long_write_undo)");
  }
};

// An import whose last transaction fails after its slices committed (another
// connection, writing between the slices, arms the failure) leaves every
// table as it was.
TEST_F(MasterImportInSlicesTest, AFailureAfterCommittedSlicesSetsTheWholeImportBack) {
  for (const auto& [kind, file] : long_files()) {
    SCOPED_TRACE(file.substr(0, 40));
    const std::string before = tables();
    int slices = 0;
    std::vector<std::string> faults;
    {
      // The callback runs between slices and acts on the second call alone, when earlier slices
      // are already committed. Its own errors are gathered and checked after the import, since an
      // assert inside it would merely leave the callback.
      const SliceScope scope([&] {
        if (++slices != 2) return;
        auto other = pool()->acquire();
        if (!other) return faults.push_back(other.error().display());
        // The trigger refuses to delete a long write's record while undo rows for it exist, which
        // makes the finishing step fail. Setting back still works with the trigger in place, as
        // the zero count below shows, so there the undo rows go first.
        auto armed = (*other)->execute(
            "CREATE TRIGGER fail_reveal BEFORE DELETE ON long_writes WHEN EXISTS (SELECT 1 FROM "
            "long_write_undo WHERE write_id = OLD.id) BEGIN SELECT RAISE(ABORT, 'injected "
            "failure'); END");
        if (!armed) faults.push_back(armed.error().display());
      });
      auto failed = import_csv(*pool(), {kind, "default", false, "tester"}, file);
      ASSERT_FALSE(failed);
      EXPECT_NE(failed.error().display().find("injected failure"), std::string::npos)
          << failed.error().display();
    }
    // At least one more slice ran after the failure was armed, so it was not the arming itself
    // that ended the import.
    EXPECT_GE(slices, 3);
    EXPECT_TRUE(faults.empty()) << faults.front();
    EXPECT_EQ(tables(), before);
    EXPECT_EQ(long_write_rows(), 0);
    // Dropped before the next kind, whose own callback creates a trigger of the same name.
    exec("DROP TRIGGER fail_reveal");
  }
}

// An import stopped half-way (as by a crash) shows its first slices until the
// sweep, as at a restart, sets them back; run again it imports whole.
TEST_F(MasterImportInSlicesTest, AStoppedImportIsSetBackByTheSweep) {
  for (const auto& [kind, file] : long_files()) {
    SCOPED_TRACE(file.substr(0, 40));
    const std::string before = tables();
    int slices = 0;
    {
      const SliceScope scope([&] {
        // The exception leaves import_csv half-way, with the first slices committed and the record
        // of the long write still there.
        if (++slices == 2) throw StopHere{};
      });
      EXPECT_THROW((void)import_csv(*pool(), {kind, "default", false, "tester"}, file), StopHere);
    }
    EXPECT_NE(tables(), before) << "stopped half-way";
    EXPECT_EQ(count("SELECT COUNT(*) FROM long_writes"), 1);
    // As long as the stopped import's record stands, a new import is refused with the error for
    // long writes and not mixed with the half-written rows.
    auto refused = import_csv(*pool(), {kind, "default", false, "tester"}, file);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(storage::is_long_write_refusal(refused.error())) << refused.error().debug();

    // The sweep reports one write set back. After it the old values are in place again and the
    // same file can be imported.
    EXPECT_EQ(storage::sweep_long_writes(*pool()), 1u);
    EXPECT_EQ(tables(), before);
    EXPECT_EQ(long_write_rows(), 0);

    const ImportResult whole = run(kind, file);
    // The one changed row and the 600 new ones; the earlier attempt left nothing that gets in the
    // way.
    EXPECT_EQ(whole.imported, 601U);
    EXPECT_TRUE(whole.errors.empty());
    EXPECT_EQ(long_write_rows(), 0);
  }
}

}  // namespace
}  // namespace tallvane::master_import
