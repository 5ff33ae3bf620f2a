// The trial-balance reader and the opening-balance proposal, on workbooks
// built in the test.
#include <gtest/gtest.h>

#include <functional>

#include "core/json.hpp"
#include "sheets/brugstaat.hpp"
#include "xlsx_builder.hpp"

namespace tallvane::sheets {
namespace {

using testing::make_xlsx;
using testing::TestRow;
using json = nlohmann::ordered_json;
using S = std::string;
using I = long long;

// Row 0 holds the year, rows 1 and 2 form a header over two lines, and accounts start at row 3.
// The subtotal carries no account number and must drop out, while the account after it must still
// be read. Other tests rely on these positions: rows[3][3] is the year-end cell of Kas.
std::vector<TestRow> example_sheet() {
  return {
      {S("Brugstaat boekjaar 2024")},
      {S("Rekening"), S("Interne saldi"), S("Correctie"), S("VJP's"), S("Jaarrekening")},
      {S(""), S(""), S("beginbalans"), S(""), S("")},
      {S("1000 Kas"), I(500), I(100), 1234.5, S("1.234,56")},
      {S("2000\tCrediteuren"), I(0), I(-40), S("n.v.t."), S("-1.234,56")},
      {S("Subtotaal"), I(1), I(1), I(1), I(1)},
      {S("0100 Goodwill"), I(0), I(0), 0.125, I(7)},
  };
}

TEST(Brugstaat, ReadsYearHeaderAccountsAndAmounts) {
  auto parsed = read_brugstaat_workbook(make_xlsx(example_sheet()));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->detected_year, 2024);
  const ColumnMapping& m = parsed->mapping;
  // Header row and columns count from 0, so the title is row 0 and the header row 1. The
  // source_row below counts from 1, as a spreadsheet shows it: Kas stands at index 3 and reports
  // 4.
  EXPECT_EQ(m.header_row, 1U);
  EXPECT_EQ(m.account_col, 0U);
  EXPECT_EQ(m.interne_col, 1U);
  // "Correctie" alone is not a recognised header; the column is found because the line beneath
  // adds "beginbalans" in the same column.
  EXPECT_EQ(m.correctie_begin_col, 2U);
  EXPECT_EQ(m.vjp_col, 3U);
  EXPECT_EQ(m.jaarrekening_col, 4U);
  // An ASSERT, because the lines below index rows 0 to 2; an EXPECT would carry on after a failure
  // and read past the end.
  ASSERT_EQ(parsed->rows.size(), 3U);
  const AccountRow& kas = parsed->rows[0];
  EXPECT_EQ(kas.source_row, 4U);
  EXPECT_EQ(kas.account_id, "1000");
  EXPECT_EQ(kas.description, "Kas");
  // The notation depends on the cell's type: the whole number 100 stays "100", the floating-point
  // 1234.5 gets two decimals, and the text "1.234,56" is rewritten with a decimal point.
  EXPECT_EQ(kas.correctie_begin, "100");
  EXPECT_EQ(kas.vjp, "1234.50");
  EXPECT_EQ(kas.jaarrekening, "1234.56");
  EXPECT_EQ(parsed->rows[1].description, "Crediteuren");
  // The text "n.v.t." is no amount. It leaves this one field empty and does not cost the row or
  // refuse the sheet.
  EXPECT_EQ(parsed->rows[1].vjp, std::nullopt);
  EXPECT_EQ(parsed->rows[1].jaarrekening, "-1234.56");
  EXPECT_EQ(parsed->rows[2].account_id, "0100");
  // 0.125 is exact in binary, so this is a true tie and it rounds up to 0.13. Rounding halves to
  // the even digit would give 0.12.
  EXPECT_EQ(parsed->rows[2].vjp, "0.13");
}

// The corrections are 100, -40 and 0. A positive amount becomes a debit, a negative one a credit
// without its sign, and zero gives no line. The sum of 60 is closed by a credit of 60 on 99997, so
// debit 100 equals credit 40 + 60.
TEST(Brugstaat, ProposesBalancedCorrectionsWithAClosingLine) {
  auto parsed = read_brugstaat_workbook(make_xlsx(example_sheet()));
  ASSERT_TRUE(parsed) << parsed.error();
  ProposalConfig config;
  config.fiscal_year = 2024;
  config.include_vjp = false;
  Proposal p = build_brugstaat_proposal(*parsed, config);
  json j;
  serialize_proposal(j, p);
  // The whole text is compared, so key order counts as well as values: ordered_json keeps keys in
  // the order they were written. The unused side of a line is written as null, not left out.
  EXPECT_EQ(j.dump(),
            R"x({"entries":[{"journal_id":"MEMO","date":"2024-01-01","description":)x"
            R"x("Correctie beginbalans 2024","lines":[{"account_id":"1000","debit":"100",)x"
            R"x("credit":null,"description":"Correctie beginbalans 2024 (Kas)"},)x"
            R"x({"account_id":"2000","debit":null,"credit":"40","description":)x"
            R"x("Correctie beginbalans 2024 (Crediteuren)"},{"account_id":"99997","debit":null,)x"
            R"x("credit":"60","description":"Correctie beginbalans 2024 (sluitpost)"}]}],)x"
            R"x("warnings":["Kolom 'correctie beginbalans' had een delta van 60; automatisch )x"
            R"x(sluitpost toegevoegd op 99997."]})x");
  config.include_vjp = true;
  // Account 1000 already has a line of its own in the correction entry. No closing line is added
  // then, the entry stays 60 out of balance, and the warning says so.
  config.tegen_rek_correctie = "1000";
  // A journal of spaces alone counts as not given, which is why the entry further down still
  // carries MEMO.
  config.journal_id = "   ";
  p = build_brugstaat_proposal(*parsed, config);
  ASSERT_EQ(p.entries.size(), 2U);
  EXPECT_EQ(p.entries[0].lines.size(), 2U);  // the counter account is already a line
  EXPECT_EQ(p.warnings[0],
            "Kolom 'correctie beginbalans' is niet in balans (delta: 60) ondanks dat "
            "sluitrekening 1000 al voorkomt \xE2\x80\x94 controleer de bron.");
  EXPECT_EQ(p.entries[1].description, "VJP's 2024");
  EXPECT_EQ(p.entries[1].date, "2024-12-31");
  EXPECT_EQ(p.entries[1].journal_id, "MEMO");
  // The year-end amounts are 1234.50 and 0.13, with none for Crediteuren, so the entry does not
  // balance and ends in a closing line. Its default counter account is 99998, not the 99997 of the
  // correction entry.
  EXPECT_EQ(p.entries[1].lines.back().account_id, "99998");
  config.vjp_col_override = 4;  // the annual-accounts figures
  p = build_brugstaat_proposal(*parsed, config);
  EXPECT_EQ(p.entries[1].lines[0].debit, "1234.56");
  config.vjp_col_override = 9;  // no recognised column: no entry
  // The entry left is the correction entry. A column number that matches no recognised column
  // drops the year-end entry and does not fall back to the detected column.
  EXPECT_EQ(build_brugstaat_proposal(*parsed, config).entries.size(), 1U);
}

// The cases fail at successive stages: opening the archive, finding a header, finding the account
// column. The last sheet has a valid VJP header but a single account row, which is not enough to
// settle on an account column.
TEST(Brugstaat, RefusesWhatIsNoTrialBalance) {
  struct Case {
    std::string bytes;
    std::string error_start;
  } cases[] = {
      {"not a zip", "kan xlsx niet openen: "},
      {make_xlsx({{S("Rekening"), S("Saldo")}, {S("1000 Kas"), I(1)}, {S("1100 Bank"), I(2)}}),
       "geen 'correctie beginbalans' of 'vjp's' kolom gevonden \xE2\x80\x94 is dit echt een "
       "brugstaat?"},
      {make_xlsx({{S("Rek"), S("VJP")}, {S(""), S("")}, {S("1000 Kas"), I(1)}, {S("x"), I(2)}}),
       "geen kolom met rekeningnummers gevonden"},
  };
  for (const Case& c : cases) {
    auto parsed = read_brugstaat_workbook(c.bytes);
    ASSERT_FALSE(parsed);
    // Just the start is compared, because the first message goes on after its colon with a detail
    // this test leaves open. For the other two the expected start is the full sentence.
    EXPECT_EQ(parsed.error().substr(0, c.error_start.size()), c.error_start);
  }
}

// The row under the header is the header's second line unless it holds an
// account: then the header has one line and that row is the first data row.
TEST(Brugstaat, AHeaderOfOneOrTwoLines) {
  struct Case {
    const char* name;
    std::vector<TestRow> sheet;
    // Counted from 1. With a one-line header in row 1 the first account is in row 2; a second
    // header line moves it to row 3. Taking the account row for a header line would lose Kas and
    // report the next row instead.
    std::uint32_t first_source_row;
    std::string first_correction;
  } cases[] = {
      {"one line",
       {{S("Rekening"), S("Correctie beginbalans"), S("VJP's")},
        {S("1000 Kas"), I(1), I(2)},
        {S("1100 Bank"), I(3), I(4)}},
       2,
       "1"},
      {"two lines",
       {{S("Rekening"), S("Correctie"), S("VJP's")},
        {S(""), S("beginbalans"), S("")},
        {S("1000 Kas"), I(5), I(6)},
        {S("1100 Bank"), I(7), I(8)}},
       3,
       "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = read_brugstaat_workbook(make_xlsx(c.sheet));
    ASSERT_TRUE(parsed) << parsed.error();
    // With two header lines the mapping still points at the upper one, so the first data row
    // cannot be worked out from header_row alone.
    EXPECT_EQ(parsed->mapping.header_row, 0U);
    EXPECT_EQ(parsed->mapping.correctie_begin_col, 1U);
    EXPECT_EQ(parsed->mapping.vjp_col, 2U);
    ASSERT_EQ(parsed->rows.size(), 2U);
    EXPECT_EQ(parsed->rows[0].account_id, "1000");
    EXPECT_EQ(parsed->rows[0].source_row, c.first_source_row);
    EXPECT_EQ(parsed->rows[0].correctie_begin, c.first_correction);
    EXPECT_EQ(parsed->rows[1].account_id, "1100");
  }
}

// Styles: 0 General, 1 built-in date 14, 2 custom "dd-mm-yyyy", 3 a custom
// number with quoted and escaped letters, 4 built-in #,##0.00, 5 built-in
// date-time 22, 6 custom "[$-413]d mmmm yyyy;@", 7 built-in time 46.
const char* const kStyles =
    R"(<?xml version="1.0"?><styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<numFmts count="3"><numFmt numFmtId="164" formatCode="dd\-mm\-yyyy"/>)"
    R"(<numFmt numFmtId="165" formatCode="#,##0.00 &quot;mdy&quot;_m\d*y"/>)"
    R"(<numFmt numFmtId="166" formatCode="[$-413]d\ mmmm\ yyyy;@"/></numFmts>)"
    R"(<cellXfs count="8"><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="164"/>)"
    R"(<xf numFmtId="165"/><xf numFmtId="4"/><xf numFmtId="22"/><xf numFmtId="166"/>)"
    R"(<xf numFmtId="46"/></cellXfs></styleSheet>)";

// The second value of a StyledNumber is a position in the cellXfs list above, not a number format
// id. Style 3 is the trap: its m, d and y stand in quotes or right after an underscore, backslash
// or asterisk, where a format takes them literally or as spacing, so the cell stays a number.
TEST(XlsxReader, NumbersInADateStyleAreDates) {
  using testing::StyledNumber;
  auto workbook = Workbook::open(make_xlsx(
      {{StyledNumber{"45292", 1}, StyledNumber{"45292", 2}, StyledNumber{"1234.5", 3},
        StyledNumber{"1234.5", 4}, StyledNumber{"45292.5", 5}, StyledNumber{"45292", 6},
        StyledNumber{"1.25", 7}, StyledNumber{"45292", 0}, I(45292), StyledNumber{"7", 99}}},
      kStyles));
  ASSERT_TRUE(workbook) << workbook.error();
  auto rows = workbook->read_sheet("Brugstaat");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1U);
  const Row& r = rows->front();
  // The type is asserted for these five columns first, because std::get throws when the variant
  // holds something else. They carry styles 1, 2, 5, 6 and 7.
  for (std::size_t c : {0U, 1U, 4U, 5U, 6U}) {
    ASSERT_TRUE(std::holds_alternative<DateTime>(r[c])) << c;
  }
  EXPECT_EQ(std::get<DateTime>(r[0]).serial, 45292.0);
  // The serial keeps its fraction, which is the time of day: .5 is noon.
  EXPECT_EQ(std::get<DateTime>(r[4]).serial, 45292.5);
  EXPECT_EQ(std::get<double>(r[2]), 1234.5);
  EXPECT_EQ(std::get<double>(r[3]), 1234.5);
  // A number without a fraction comes back as an integer and one with a fraction as a double, so
  // the two kinds need different std::get types here.
  EXPECT_EQ(std::get<std::int64_t>(r[7]), 45292);
  EXPECT_EQ(std::get<std::int64_t>(r[8]), 45292);
  EXPECT_EQ(std::get<std::int64_t>(r[9]), 7);  // a style that does not exist
  // A workbook without a styles part reads its numbers as numbers.
  auto plain = Workbook::open(make_xlsx({{StyledNumber{"45292", 1}}}));
  ASSERT_TRUE(plain);
  // The same cell with style 1 was a date above. With no styles to look the index up in, it is
  // read as a plain integer and the workbook still opens.
  EXPECT_EQ(std::get<std::int64_t>(plain->read_sheet("Brugstaat")->front()[0]), 45292);
}

// An archive whose directory claims a part far larger than what unpacks (a
// small upload that would have the reader set aside 16 MB) is refused as
// unreadable; the part is read as far as it unpacks, never to the claim.
TEST(XlsxReader, APartSmallerThanItsClaimedSizeIsRefused) {
  std::string bytes = make_xlsx({{S("Rekening"), I(1)}});
  const std::string name = "xl/workbook.xml";
  // The central directory entry: signature PK\1\2, the uncompressed size at
  // byte 24, the name at byte 46.
  std::size_t at = 0;
  // The bound keeps both comparisons inside the buffer: the name ends at i + 46 + name.size().
  // Searching for the name alone could stop at the local header, which also holds it but starts
  // with PK\3\4.
  for (std::size_t i = 0; i + 46 + name.size() <= bytes.size(); ++i) {
    if (bytes.compare(i, 4, "PK\x01\x02") == 0 && bytes.compare(i + 46, name.size(), name) == 0) {
      at = i;
      break;
    }
  }
  // Zero can stand for "not found" because an archive with parts begins with a local header, so no
  // directory entry lies at offset 0. Without this check a failed search would patch the wrong
  // bytes.
  ASSERT_NE(at, 0U);
  const std::uint32_t claimed = 16U * 1024 * 1024;
  // Zip fields are little-endian, lowest byte first. 16 MB is 0x01000000, so the four bytes
  // written are 00 00 00 01.
  for (int b = 0; b < 4; ++b) bytes[at + 24 + b] = static_cast<char>((claimed >> (8 * b)) & 0xFF);
  auto workbook = Workbook::open(bytes);
  // The refusal comes from open itself, before any sheet is asked for, since the damaged part is
  // the workbook's own list of sheets.
  ASSERT_FALSE(workbook);
  EXPECT_NE(workbook.error().find("onderdeel niet leesbaar: xl/workbook.xml"), std::string::npos)
      << workbook.error();
}

// One cell far down and to the right would make every row as wide: the block
// is capped in cells as well as in rows and columns, whether the wide cell
// comes last or rows without cells follow it.
TEST(XlsxReader, ABlockOfTooManyCellsIsRefused) {
  // Only 1299 + 200 cells exist at most, but every row is padded to the widest, so the block
  // counts as 1300 x 200 = 260,000 cells. That is over the default limit although neither side is
  // extreme by itself.
  std::vector<TestRow> wide_last(1300, TestRow{S("x")});
  wide_last.back().resize(200);
  wide_last.back().back() = I(1);
  // Here the wide row comes first and the others have no cells at all, so a check made just when a
  // cell is read would not see the block grow.
  std::vector<TestRow> wide_first(1300, TestRow{});
  wide_first.front().resize(200);
  wide_first.front().back() = I(1);
  for (const auto& rows : {wide_last, wide_first}) {
    const std::string bytes = make_xlsx(rows);
    auto sheet = Workbook::open(bytes)->read_sheet("Brugstaat");
    ASSERT_FALSE(sheet);
    EXPECT_EQ(sheet.error(), "te veel cellen in de sheet");

    XlsxLimits roomy;
    // Set to exactly the size of the block: the limit itself is still allowed, and one cell fewer
    // would refuse it.
    roomy.max_cells = 1300 * 200;
    auto fits = Workbook::open(bytes, roomy)->read_sheet("Brugstaat");
    ASSERT_TRUE(fits) << fits.error();
    EXPECT_EQ(fits->size(), 1300U);
    // In the first workbook this row holds a single cell, so a width of 200 shows that short rows
    // are padded to the widest one.
    EXPECT_EQ(fits->front().size(), 200U);
  }
}

// A date in an amount column is no amount: the cell is absent, not 45292.
TEST(Brugstaat, ADateInAnAmountColumnIsAbsent) {
  std::vector<TestRow> rows = example_sheet();
  rows[3][3] = testing::StyledNumber{"45292", 1};  // Kas, VJP's: 1 January 2024
  // Style 4 is a plain number format, so this cell shows that having a style does not by itself
  // cost a cell its amount.
  rows[3][4] = testing::StyledNumber{"1234.56", 4};
  auto parsed = read_brugstaat_workbook(make_xlsx(rows, kStyles));
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->rows.size(), 3U);
  EXPECT_EQ(parsed->rows[0].account_id, "1000");
  EXPECT_EQ(parsed->rows[0].vjp, std::nullopt);
  EXPECT_EQ(parsed->rows[0].jaarrekening, "1234.56");
  const Cell date = DateTime{45292};
  // The parser takes a pointer, so the cell needs a name. Both the amount and the text reading of
  // a date are empty, so its serial cannot slip through as "45292" by either route.
  EXPECT_EQ(parse_amount_cell(&date), std::nullopt);
  EXPECT_EQ(cell_text(date), std::nullopt);
}

TEST(Brugstaat, CellRules) {
  // In text with both separators the last one is the decimal sign. A lone comma is decimal too, so
  // "1,234" is 1.234 and not a thousand; two commas without a point are refused, as are brackets.
  // Text keeps its own decimals, while doubles get two: 1.005 is stored slightly below that value
  // and becomes "1.00". A double of 1e17 still fits, -1e30 does not.
  struct Amount {
    Cell cell;
    std::optional<std::string> expected;
  } amounts[] = {{S("1.234,56"), "1234.56"},
                 {S("1,234.56"), "1234.56"},
                 {S("1 234,5"), "1234.5"},
                 {S("12,5"), "12.5"},
                 {S("1,234"), "1.234"},
                 {S("1,234,567"), {}},
                 {S("(12,50)"), {}},
                 {1.005, "1.00"},
                 {1e17, "100000000000000000.00"},
                 {-1e30, {}},
                 {std::int64_t{-7}, "-7"},
                 {EmptyCell{}, {}}};
  for (const Amount& a : amounts) EXPECT_EQ(parse_amount_cell(&a.cell), a.expected);
  // A null pointer means there is no cell, and gives no amount just as an empty cell does.
  EXPECT_EQ(parse_amount_cell(nullptr), std::nullopt);
  // An account cell is a number, white space and a description. Refused are a number alone, a
  // letter stuck to the number, one digit and nine digits.
  EXPECT_FALSE(parse_account_cell("1000"));
  EXPECT_FALSE(parse_account_cell("1000A Kas"));
  EXPECT_FALSE(parse_account_cell("7 Kas"));
  EXPECT_FALSE(parse_account_cell("123456789 Kas"));
  // Outer and separating spaces go, the space inside the description stays.
  EXPECT_EQ(parse_account_cell(" 0100  Goodwill BV ")->description, "Goodwill BV");
  // This word alone must not match. Headers split over two lines depend on it being joined with
  // the cell below.
  EXPECT_EQ(match_brugstaat_header("correctie"), std::nullopt);
  EXPECT_EQ(match_brugstaat_header("saldi jaarrekening"), "jaarrekening");
  EXPECT_EQ(match_brugstaat_header("interne saldi"), "interne");
  // A whole double is written without a decimal part, which lets a year stored as 2024.0 be read
  // as a year. Unlike an amount, 1234.5 is not padded to two decimals here.
  EXPECT_EQ(cell_text(Cell{2024.0}), "2024");
  EXPECT_EQ(cell_text(Cell{1234.5}), "1234.5");
}

namespace detect_cases {

Cell T(const char* s) { return std::string(s); }
Cell N(std::int64_t i) { return i; }

// The columns of a mapping, in the record's order, for one comparison.
std::vector<std::optional<std::uint32_t>> columns_of(const ColumnMapping& m) {
  return {m.account_col, m.interne_col,      m.correctie_begin_col,
          m.vjp_col,     m.jaarrekening_col, m.header_row};
}

constexpr std::optional<std::uint32_t> kNo = std::nullopt;
// The dash is written as its three UTF-8 bytes, so the comparison does not depend on how the
// compiler reads this source file.
const char* const kNoHeader =
    "geen 'correctie beginbalans' of 'vjp's' kolom gevonden \xE2\x80\x94 is dit echt een "
    "brugstaat?";
const char* const kNoAccounts = "geen kolom met rekeningnummers gevonden";

}  // namespace detect_cases

// The year, the header row and its columns, the account column and the first
// account row found in sheets laid out in the ways accountants write them.
TEST(Brugstaat, DetectsTheLayoutOfASheet) {
  using detect_cases::kNo;
  using detect_cases::kNoAccounts;
  using detect_cases::kNoHeader;
  using detect_cases::N;
  using detect_cases::T;
  // Two account rows, because a column with a single one is not accepted as the account column;
  // the last case checks that.
  const Row kas = {T("1000 Kas"), N(1), N(2)};
  const Row bank = {T("1100 Bank"), N(3), N(4)};
  // A row becomes the header when one of its own cells names the correction or year-end column;
  // after that the row beneath may complete other headers. So "Correctie" over "beginbalans" is
  // found next to a VJP cell but not without one, and a row naming just the annual accounts is
  // skipped.
  struct Case {
    const char* name;
    std::vector<Row> sheet;
    std::string error;  // empty when the sheet reads
    // A year may have letters or punctuation around it, as in "FY2023:", but "31-12-2024" does not
    // count, and neither do 1989 and 2101. The first hit wins: 2050 is taken before the "FY2024:"
    // to its right. The ninth row is past the search.
    std::optional<std::int32_t> year;
    // account, interne, correctie, vjp, jaarrekening, header row
    std::vector<std::optional<std::uint32_t>> columns;
    // Counted from 1, unlike the header row in columns. In the first case the header is row 1 and
    // Kas has index 3, which gives 4 here.
    std::uint32_t first_source_row = 0;
  } cases[] = {
      {"title, then a header over two lines",
       {{T("Brugstaat 2024")},
        {T("Rekening"), T("Correctie"), T("VJP's")},
        {T(""), T("beginbalans"), T("")},
        kas,
        bank},
       "",
       2024,
       {0, kNo, 1, 2, kNo, 1},
       4},
      {"split correction header with no cell matching on its own",
       {{T("Rekening"), T("Correctie")}, {T(""), T("beginbalans")}, kas, bank},
       kNoHeader,
       std::nullopt,
       {},
       0},
      {"a row with only an annual-accounts header is passed over",
       {{T("Saldi jaarrekening")},
        {T("")},
        {T("Rekening"), T("Correctie beginbalans"), T("VJP")},
        {T("")},
        kas,
        bank},
       "",
       std::nullopt,
       {0, kNo, 1, 2, kNo, 2},
       5},
      {"two year-end columns: the left one",
       {{T("Rekening"), T("Interne saldi"), T("VJP"), T("VJP"), T("Jaarrekening")}, {}, kas, bank},
       "",
       std::nullopt,
       {0, 1, kNo, 2, 4, 0},
       3},
      {"the column with the most account cells",
       {{N(7), T("x"), T("Correctie beginbalans")},
        {},
        {N(100), T("1000 Kas"), N(1)},
        {N(200), T("1100 Bank"), N(2)},
        {T("10 Rest"), T("Subtotaal"), N(3)}},
       "",
       std::nullopt,
       {1, kNo, 2, kNo, kNo, 0},
       3},
      {"a number in the fifth row before any year text",
       {{T("31-12-2024")},
        {T("1989 2101")},
        {T("FY")},
        {},
        {N(2050), T("FY2024:")},
        {T("Rekening"), T("VJP")},
        {},
        kas,
        bank},
       "",
       2050,
       {0, kNo, kNo, 1, kNo, 5},
       8},
      {"a year in the ninth row is not looked at",
       {{}, {}, {}, {}, {}, {}, {}, {T("Rekening"), T("VJP")}, {T("boekjaar 2024")}, kas, bank},
       "",
       std::nullopt,
       {0, kNo, kNo, 1, kNo, 7},
       10},
      {"a year as a floating-point number",
       {{2024.0}, {T("Rekening"), T("VJP")}, {}, kas, bank},
       "",
       2024,
       {0, kNo, kNo, 1, kNo, 1},
       4},
      {"a year with letters and punctuation around it",
       {{T("Brugstaat FY2023:")}, {T("Rekening"), T("VJP")}, {}, kas, bank},
       "",
       2023,
       {0, kNo, kNo, 1, kNo, 1},
       4},
      {"header in the twentieth row",
       [&] {
         // Nineteen filler rows put the header at index 19, the last row searched. The blank row
         // after it takes the place of a second header line, so Kas is at index 21 and reports row
         // 22.
         std::vector<Row> s(19, Row{T("-")});
         s.push_back({T("Rekening"), T("VJP")});
         s.push_back({});
         s.push_back(kas);
         s.push_back(bank);
         return s;
       }(),
       "",
       std::nullopt,
       {0, kNo, kNo, 1, kNo, 19},
       22},
      {"header in the twenty-first row",
       [&] {
         // One filler row more puts the header at index 20, past the search, and the sheet is
         // refused although its content is otherwise complete.
         std::vector<Row> s(20, Row{T("-")});
         s.push_back({T("Rekening"), T("VJP")});
         s.push_back(kas);
         s.push_back(bank);
         return s;
       }(),
       kNoHeader,
       std::nullopt,
       {},
       0},
      {"an empty sheet", {}, kNoHeader, std::nullopt, {}, 0},
      {"one account row only",
       {{T("Rekening"), T("VJP")}, {}, kas, {T("1000"), N(5)}, {T("Totaal"), N(6)}},
       kNoAccounts,
       std::nullopt,
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = detect_brugstaat_columns(c.sheet);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->detected_year, c.year);
    EXPECT_EQ(detect_cases::columns_of(parsed->mapping), c.columns);
    ASSERT_FALSE(parsed->rows.empty());
    EXPECT_EQ(parsed->rows.front().source_row, c.first_source_row);
    // Detection adds no warnings for these layouts, not even when it finds no year.
    EXPECT_TRUE(parsed->warnings.empty());
  }
}

namespace proposal_cases {

AccountRow account(const char* id, const char* name, std::optional<std::string> correctie,
                   std::optional<std::string> vjp, std::optional<std::string> jaarrekening) {
  return AccountRow{
      0, id, name, std::nullopt, std::move(correctie), std::move(vjp), std::move(jaarrekening)};
}

// Columns: accounts 0, internal 1, correction 2, year-end 3, annual accounts 4.
ParsedSheet sheet() {
  // The totals are chosen per column: corrections 100 - 40 = 60, year-end 10 - 10 = 0, annual
  // accounts 7. So the first needs a closing line, the second balances by itself, and the third
  // closes when chosen by override. Debiteuren and Bank carry absent, unreadable and zero amounts,
  // none of which may give a line.
  ParsedSheet s;
  s.mapping = ColumnMapping{0, 1, 2, 3, 4, 0};
  s.rows = {account("1000", "Kas", "100", "10", "7"),
            account("2000", "Crediteuren", "-40", "-10", std::nullopt),
            account("3000", "Debiteuren", std::nullopt, std::nullopt, "n.v.t."),
            account("4000", "Bank", "0", "0.00", "0")};
  s.warnings = {"van de sheet"};
  return s;
}

// One entry on one line: journal, date, description, then per line the
// account, D or C with the amount and what the line adds to the entry's
// description.
std::string render(const ProposedEntry& e) {
  std::string out = e.journal_id + "|" + e.date + "|" + e.description + "|";
  for (const ProposedLine& l : e.lines) {
    out += l.account_id + (l.debit ? " D" + *l.debit : "") + (l.credit ? " C" + *l.credit : "");
    const std::string prefix = e.description + " ";
    // A description that does not start with the entry's own is shown whole, so a wrong prefix
    // fails the comparison and is not cut away unseen.
    out += " " + (l.description.starts_with(prefix) ? l.description.substr(prefix.size())
                                                    : l.description);
    out += ";";
  }
  return out;
}

}  // namespace proposal_cases

TEST(Brugstaat, ProposalEntriesLinesAndWarnings) {
  using proposal_cases::account;
  const std::string closed = "Kolom 'correctie beginbalans' had een delta van ";
  struct Case {
    const char* name;
    // Changes a fresh sheet and a fresh configuration for fiscal year 2024, so a case states just
    // what differs from the defaults and cannot affect the next one.
    std::function<void(ParsedSheet&, ProposalConfig&)> change;
    std::vector<std::string> entries;
    std::vector<std::string> warnings;  // after the sheet's own
  } cases[] = {
      {"defaults",
       [](ParsedSheet&, ProposalConfig&) {},
       {"MEMO|2024-01-01|Correctie beginbalans 2024|1000 D100 (Kas);2000 C40 (Crediteuren);"
        "99997 C60 (sluitpost);",
        "MEMO|2024-12-31|VJP's 2024|1000 D10 (Kas);2000 C10 (Crediteuren);"},
       {closed + "60; automatisch sluitpost toegevoegd op 99997."}},
      {"the counter account already among the lines",
       [](ParsedSheet& s, ProposalConfig& c) {
         // The extra 5 brings the sum to 100 - 40 + 5 = 65. As 99997 now has a line, nothing is
         // added and the warning names 65.
         s.rows.push_back(account("99997", "Tussenrekening", "5", std::nullopt, std::nullopt));
         c.include_vjp = false;
       },
       {"MEMO|2024-01-01|Correctie beginbalans 2024|1000 D100 (Kas);2000 C40 (Crediteuren);"
        "99997 D5 (Tussenrekening);"},
       {"Kolom 'correctie beginbalans' is niet in balans (delta: 65) ondanks dat sluitrekening "
        "99997 al voorkomt \xE2\x80\x94 controleer de bron."}},
      {"a credit total closes on the debit side",
       [](ParsedSheet& s, ProposalConfig& c) {
         // 10.25 - 40 = -29.75, so the closing line moves to the debit side. The line shows the
         // amount without a sign, the warning keeps it.
         s.rows[0].correctie_begin = "10.25";
         c.include_vjp = false;
         c.journal_id = "KAS";
         c.date_correctie = "2024-02-01";
       },
       {"KAS|2024-02-01|Correctie beginbalans 2024|1000 D10.25 (Kas);2000 C40 (Crediteuren);"
        "99997 D29.75 (sluitpost);"},
       {closed + "-29.75; automatisch sluitpost toegevoegd op 99997."}},
      {"the year-end entry from the annual-accounts column",
       [](ParsedSheet&, ProposalConfig& c) {
         c.include_correctie = false;
         c.vjp_col_override = 4;
         // Blank texts are not treated alike: a journal of spaces falls back to MEMO, but the date
         // " " and the account "X1 " with its trailing space are used as given.
         c.journal_id = "   ";
         c.date_vjp = " ";
         c.tegen_rek_vjp = "X1 ";
       },
       {"MEMO| |VJP's 2024|1000 D7 (Kas);X1  C7 (sluitpost);"},
       {"Kolom 'vjp's' had een delta van 7; automatisch sluitpost toegevoegd op X1 ."}},
      {"empty texts fall back to the defaults",
       [](ParsedSheet&, ProposalConfig& c) {
         c.include_correctie = false;
         c.vjp_col_override = 4;
         c.date_vjp = "";
         c.tegen_rek_vjp = "";
         // A year other than the usual 2024 shows that both the default date and the description
         // follow the configured year.
         c.fiscal_year = 2023;
       },
       {"MEMO|2023-12-31|VJP's 2023|1000 D7 (Kas);99998 C7 (sluitpost);"},
       {"Kolom 'vjp's' had een delta van 7; automatisch sluitpost toegevoegd op 99998."}},
      {"an unrecognised column and a switched-off entry",
       [](ParsedSheet&, ProposalConfig& c) {
         c.include_correctie = false;
         c.vjp_col_override = 9;
       },
       {},
       {}},
      {"a sheet without a year-end column",
       [](ParsedSheet& s, ProposalConfig& c) {
         // Without this column, number 3 is unknown to the mapping. The correction override below
         // then points nowhere, so both entries vanish, without a warning.
         s.mapping.vjp_col.reset();
         c.correctie_col_override = 3;  // no longer a recognised column
       },
       {},
       {}},
      {"no usable amounts",
       [](ParsedSheet& s, ProposalConfig&) {
         // Zero and unreadable amounts leave both entries without lines, and an entry without
         // lines is left out altogether.
         for (AccountRow& r : s.rows) {
           r.correctie_begin = "0.00";
           r.vjp = "twaalf";
         }
       },
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedSheet s = proposal_cases::sheet();
    ProposalConfig config;
    config.fiscal_year = 2024;
    c.change(s, config);
    const Proposal p = build_brugstaat_proposal(s, config);
    std::vector<std::string> entries;
    for (const ProposedEntry& e : p.entries) entries.push_back(proposal_cases::render(e));
    EXPECT_EQ(entries, c.entries);
    // The sheet's own warnings come first and the proposal's follow, in that order.
    std::vector<std::string> warnings = {"van de sheet"};
    warnings.insert(warnings.end(), c.warnings.begin(), c.warnings.end());
    EXPECT_EQ(p.warnings, warnings);
    for (const ProposedEntry& e : p.entries) {
      // Comparing the two flags for inequality demands exactly one side: a line with both amounts,
      // or with neither, fails.
      for (const ProposedLine& l : e.lines) EXPECT_NE(l.debit.has_value(), l.credit.has_value());
    }
  }
}

// The options come from a JSON object: the year is required, other keys are
// ignored, a repeated key or a value of the wrong kind refuses the text.
TEST(Brugstaat, ReadsTheProposalOptions) {
  // null is accepted for journal_id and means not given, but not for include_vjp, which must be
  // true or false. Numbers out of range are refused, not wrapped: -1 as a column, and 3000000000,
  // which exceeds the signed 32-bit maximum of 2147483647.
  struct Case {
    const char* text;
    std::string error_part;  // empty when the text reads
  } cases[] = {
      {R"({"fiscal_year":2023,"journal_id":null,"onbekend":[1],"include_vjp":false,)"
       R"("vjp_col_override":4,"date_vjp":" "})",
       ""},
      {R"({"journal_id":"MEMO"})", "missing field `fiscal_year`"},
      {R"({"fiscal_year":2023,"fiscal_year":2024})", "duplicate field `fiscal_year`"},
      {R"({"fiscal_year":"2024"})", "invalid type"},
      {R"({"fiscal_year":2024,"include_vjp":null})", "invalid type"},
      {R"({"fiscal_year":2024,"vjp_col_override":-1})", "invalid value"},
      {R"({"fiscal_year":3000000000})", "invalid value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = core::json::read_text(c.text, read_proposal_config);
    if (!c.error_part.empty()) {
      ASSERT_FALSE(config);
      EXPECT_NE(config.error().message.find(c.error_part), std::string::npos)
          << config.error().message;
      continue;
    }
    ASSERT_TRUE(config) << config.error().message;
    // These expectations belong to the one text that reads. Another accepted text in the table
    // would have to give the same values, or bring its own.
    EXPECT_EQ(config->fiscal_year, 2023);
    EXPECT_EQ(config->journal_id, std::nullopt);
    EXPECT_FALSE(config->include_vjp);
    // The key is absent from the text, so this is the default: entries are on unless switched off.
    EXPECT_TRUE(config->include_correctie);
    EXPECT_EQ(config->vjp_col_override, 4U);
    EXPECT_EQ(config->correctie_col_override, std::nullopt);
    EXPECT_EQ(config->date_vjp, " ");
  }
}

// The first sheet in workbook order is the statement, hidden or not, even when
// it cannot be read and a later sheet could.
TEST(Brugstaat, ReadsTheFirstSheetOnly) {
  using testing::TestSheet;
  // Its first year-end amount is 11 against 1234.50 in the example sheet, so the result alone
  // tells which sheet was read.
  const std::vector<TestRow> hidden_statement = {
      {S("Rekening"), S("VJP")}, {}, {S("1000 Kas"), I(11)}, {S("1100 Bank"), I(12)}};
  struct Case {
    const char* name;
    // A sheet given as nullopt is listed in the workbook but has no part behind it, which makes it
    // unreadable. The error must surface; moving on to the good second sheet would present the
    // wrong data as the statement.
    std::vector<TestSheet> sheets;
    std::string result;  // the error, or the year-end amount of the first row
  } cases[] = {
      {"no sheets", {}, "geen sheets in xlsx"},
      {"first sheet unreadable",
       {{"Leeg", std::nullopt}, {"Brugstaat", example_sheet()}},
       "kan sheet niet lezen: onderdeel ontbreekt: xl/worksheets/sheet1.xml"},
      {"first sheet hidden",
       {{"Oud", hidden_statement, true}, {"Brugstaat", example_sheet()}},
       "11"},
      {"second sheet not looked at",
       {{"Brugstaat", example_sheet()}, {"Oud", hidden_statement}},
       "1234.50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = read_brugstaat_workbook(testing::make_workbook(c.sheets));
    // Error and amount share one string, so an unexpected failure shows its message in the
    // comparison. Taking the first row is allowed on success, because a sheet without account rows
    // is refused earlier.
    EXPECT_EQ(parsed ? parsed->rows.front().vjp.value_or("-") : parsed.error(), c.result);
  }
}

}  // namespace
}  // namespace tallvane::sheets
