// The reader of master-data CSV files: splitting, quoting, byte-order marks,
// line ends, blank lines, header look-up and the undoing of the exports'
// formula guard.
#include "import_export/csv_import.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallvane::import_export {
namespace {

using CsvRows = std::vector<CsvRow>;

// Whole row lists are compared, so a stray blank row or an extra cell fails the case. Rows are not
// fitted to the heading: under the two names "id" and "naam", the line with "abcd" keeps its three
// cells.
TEST(CsvImportReader, SplitsRowsAsTheExportsWriteThem) {
  struct Case {
    const char* name;
    // A hex escape takes in every hex digit behind it. A mark can stand directly before "id", but
    // before a digit or a letter from a to f the literal must be split.
    std::string text;
    CsvRows rows;
  } cases[] = {
      {"plain", "id;naam\nR1;Jansen\n", {{"id", "naam"}, {"R1", "Jansen"}}},
      {"byte-order marks and CR LF",
       "\xEF\xBB\xBF\xEF\xBB\xBFid;naam\r\nR1;Jansen\r\n",
       {{"id", "naam"}, {"R1", "Jansen"}}},
      {"a byte-order mark after blank lines", "\n \r\n\xEF\xBB\xBFid;naam\nR1;Jansen\n",
       {{"id", "naam"}, {"R1", "Jansen"}}},
      {"a line of nothing but a mark is blank", "\n\xEF\xBB\xBF\nid\n", {{"id"}}},
      {"quoted separator, quote and line break",
       "id;naam\nR1;\"A;\"\"B\"\"\r\nC\"\n",
       {{"id", "naam"}, {"R1", "A;\"B\"\r\nC"}}},
      {"blank lines go, a line of separators stays",
       "id;naam\n\n  \nR1;J\n;\nR2;K",
       {{"id", "naam"}, {"R1", "J"}, {"", ""}, {"R2", "K"}}},
      {"a quote inside an unquoted cell is text",
       "id;naam\nR\"1;a\"b\"c\n",
       {{"id", "naam"}, {"R\"1", "a\"b\"c"}}},
      {"text after a closing quote joins the cell",
       "id;naam\n\"ab\"cd;\"a;b\";c\n",
       {{"id", "naam"}, {"abcd", "a;b", "c"}}},
      {"a quoted section open at the end", "id;naam\nR1;\"J;\n", {{"id", "naam"}, {"R1", "J;\n"}}},
      {"a comma is no separator", "id,naam\nR1,J\n", {{"id,naam"}, {"R1,J"}}},
      {"ill-formed UTF-8", "id;naam\nR1;\xFFx\n", {{"id", "naam"}, {"R1", "\xEF\xBF\xBDx"}}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_csv_rows(c.text), c.rows);
  }
}

TEST(CsvImportReader, FindsColumnsAndUndoesTheFormulaGuard) {
  const CsvRow header{" naam", "ID", "Naam", "naam", "email"};
  // The look-up ignores case, so "id" finds "ID" at index 1.
  EXPECT_EQ(find_csv_column(header, "id"), 1U);
  // Index 0 does not match because its leading space counts. Index 2 wins over the exactly spelled
  // "naam" at 3, since the first match is taken.
  EXPECT_EQ(find_csv_column(header, "naam"), 2U);
  EXPECT_EQ(find_csv_column(header, "kvk"), std::nullopt);

  // At most one apostrophe goes, and only where a formula sign follows the apostrophes: "'''+1"
  // becomes "''+1", while "'x" and a lone "'-" stay as they are.
  struct Guarded {
    std::string cell;
    std::string value;
  } guarded[] = {
      {"'=SOM(A1)", "=SOM(A1)"}, {"'+31 20", "+31 20"}, {"'-5", "-5"}, {"'@x", "@x"},
      {"'\tx", "\tx"},           {"'\rx", "\rx"},       {"'x", "'x"},  {"'", "'"},
      {"''=x", "'=x"},           {"=x", "=x"},          {"", ""},
      {"'-", "'-"},              {"'''+1", "''+1"},
  };
  for (const Guarded& g : guarded) EXPECT_EQ(unguard_csv_cell(g.cell), g.value) << g.cell;

  // A name missing from the header, here "kvk", is no error: has() tells it apart, and value()
  // gives an empty text.
  const CsvColumns columns(header, {"id", "email", "kvk"});
  EXPECT_TRUE(columns.has("email"));
  EXPECT_FALSE(columns.has("kvk"));
  const CsvRow row{"x", "R1", "y", "z", "'=a@b"};
  EXPECT_EQ(columns.value(row, "id"), "R1");
  // value() also removes the guard, so callers must not unguard the cell a second time.
  EXPECT_EQ(columns.value(row, "email"), "=a@b");
  EXPECT_EQ(columns.value(row, "kvk"), "");
  // "id" is column 1 and this row ends at column 0. A short row reads as empty there.
  EXPECT_EQ(columns.value(CsvRow{"x"}, "id"), "");
}

}  // namespace
}  // namespace tallvane::import_export
