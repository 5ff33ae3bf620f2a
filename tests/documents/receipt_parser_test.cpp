// The receipt text parser on the cases it must read: amounts, percentages,
// dates, VAT tables from OCR boxes, whole receipts with the VAT check and its
// Dutch warnings, and amounts at the edge of the decimal range.
#include <gtest/gtest.h>

#include "documents/receipt_parser.hpp"

namespace tallvane::documents {
namespace {

using core::Decimal;

// Drives the parser from its small finders up to whole receipts, mostly through tables of input
// and expected result. Amounts are compared as text, so the sign and the number of decimals count
// as well as the value. The VAT table tests build boxes with coordinates, since rows and columns
// are found by position; the receipt tests pass plain text and, in one case, boxes beside it. For
// a whole receipt, total, VAT and rate are read first, and the subtotal and the VAT check follow
// from them.
std::optional<std::string> amount_text(std::string_view line) {
  auto a = find_last_amount(line);
  if (!a) return std::nullopt;
  return a->to_string();
}

std::string opt(const std::optional<Decimal>& d) { return d ? d->to_string() : "-"; }

TEST(ReceiptParserTest, Amounts) {
  // An amount needs two decimals and must stand as its own token: "Totaal:12,50" fails on the
  // glued label, "12,50-" on the trailing minus, "1-2,50" on the inner one. Both Dutch and English
  // grouping give 1234.56. With more than one amount on a line the last wins, so "Totaal 12,10 en
  // 3,00" gives 3.00.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"€ 1.234,56", "1234.56"},
      {"1,234.56", "1234.56"},
      {"1234,56", "1234.56"},
      {"-12,50", "-12.50"},
      {"12,5", std::nullopt},
      {"12,-", std::nullopt},
      {"1250", std::nullopt},
      {"12,50-", std::nullopt},
      {"Tijd: 12:30", std::nullopt},
      {"Totaal:12,50", std::nullopt},
      {"Totaal 12,10 en 3,00", "3.00"},
      {"1-2,50", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(amount_text(line), want) << line;
}

TEST(ReceiptParserTest, Percentages) {
  // Decimals are cut off, not rounded: 5,5% gives 5. A percentage out of range does not end the
  // search, so 300% is passed over for 21%, and a number too long for the integer type gives
  // nothing instead of wrapping.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"BTW 21%", 21},
      {"21 %", 21},
      {"5,5%", 5},
      {"9.00 %", 9},
      {"0%", 0},
      {"BTW 300% 21%", 21},
      {"geen", std::nullopt},
      {"21", std::nullopt},
      {"99999999999999999999%", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(find_vat_percentage(line), want) << line;
}

TEST(ReceiptParserTest, Dates) {
  // Day comes before month, so 03/12/2024 is 3 December. Both separators must be the same, and a
  // two-digit year 24 means 2024. An impossible date such as 31 April is skipped and the search
  // goes on to 1-5-2024. 29 February is accepted in 2024 and refused in 2023.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"12-03-2024", "2024-03-12"},
      {"12.03.24", "2024-03-12"},
      {"12/3/2024", "2024-03-12"},
      {"2024-03-12", "2024-03-12"},
      {"03/12/2024", "2024-12-03"},
      {"12-03/2024", std::nullopt},
      {"31-02-2024", std::nullopt},
      {"12.03.1969", std::nullopt},
      {"1-2-2024", "2024-02-01"},
      {"2024-2-1", "2024-02-01"},
      {"31-04-2024 en 1-5-2024", "2024-05-01"},
      {"29-02-2023", std::nullopt},
      {"29-02-2024", "2024-02-29"},
      {"Datum: 12-03-2024 14:30", "2024-03-12"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(find_receipt_date(text), want) << text;
  // The last two arguments are the least and the most digits to take: reading stops at 12 although
  // more digits follow, and a single digit fails when two are required.
  EXPECT_EQ(read_digits("12345", 0, 1, 2), std::make_pair(12u, std::size_t{2}));
  EXPECT_EQ(read_digits("1x", 0, 2, 4), std::nullopt);
}

// The width is fixed at 60; x sets the column and y the row.
OcrLine box(std::string text, int x, int y, int h = 20) { return OcrLine{text, x, y, 60, h}; }

TEST(ReceiptParserTest, VatTableBoxes) {
  const OcrLine header = box("BTW", 0, 100);
  const OcrLine netto = box("Netto", 100, 102);
  // Puts the two header boxes before the given row. Their y differs by 2, as in a slightly skewed
  // scan.
  auto table = [&](std::vector<OcrLine> row) {
    std::vector<OcrLine> all = {header, netto};
    for (auto& l : row) all.push_back(l);
    return parse_vat_table(all);
  };
  // Boxes at y 119 to 121 still form one row. Of its three amounts the VAT is 2.10, not the net
  // 10.00 or the gross 12.10.
  auto four = table(
      {box("21%", 0, 120), box("10,00", 100, 120), box("2,10", 200, 121), box("12,10", 300, 119)});
  ASSERT_EQ(four.size(), 1u);
  EXPECT_EQ(four[0].rate, 21);
  EXPECT_EQ(four[0].amount.to_string(), "2.10");
  // The boxes arrive with the rightmost first, so cells have to be ordered by x before the VAT
  // amount can be picked.
  auto three = table({box("12,10", 300, 120), box("21%", 0, 120), box("2,10", 200, 120)});
  ASSERT_EQ(three.size(), 1u);
  EXPECT_EQ(three[0].amount.to_string(), "2.10");
  // A rate with one amount is too little to tell VAT from net or gross.
  EXPECT_TRUE(table({box("21%", 0, 120), box("2,10", 200, 120)}).empty());
  // At y 351 the row lies 251 below the BTW header at 100, too far to belong to its table.
  EXPECT_TRUE(table({box("21%", 0, 351), box("10,00", 100, 351), box("2,10", 200, 351)}).empty());
  // The cells must be separate boxes; a whole row inside one box is not split.
  EXPECT_TRUE(table({box("21% 10,00 2,10 12,10", 0, 120)}).empty());
  EXPECT_TRUE(parse_vat_table({}).empty());
  // No header row: nothing.
  EXPECT_TRUE(
      parse_vat_table({box("21%", 0, 120), box("10,00", 100, 120), box("2,10", 200, 120)}).empty());
}

TEST(ReceiptParserTest, WholeReceipts) {
  // A dash in total, vat or subtotal stands for no value, as opt writes it. An absent consistent
  // means the VAT check gave no verdict, which differs from false.
  struct Case {
    std::string text;
    std::string total, vat, subtotal;
    std::optional<int> rate;
    std::optional<bool> consistent;
    std::vector<std::string> warnings;
  };
  // The first receipt fits: 12.10 - 2.10 = 10.00, and 21% of that is 2.10. In the second, the 2.10
  // in the warning equals 12.10 × 21 / 121, the VAT inside the total. For 100.00 that gives
  // 17.355, and 17.36 passes. Two VAT lines leave the check without a verdict, while the first
  // still supplies rate and amount. "Te betalen" overrides an earlier "Totaal", and without a
  // recognised total line a bare amount is used: 40,00 printed twice beats a later 80,00.
  const std::vector<Case> cases = {
      {"Bakkerij Centrum\nTotaal 12,10\nBTW 21% 2,10\nPin 12,10",
       "12.10",
       "2.10",
       "10.00",
       21,
       true,
       {}},
      {"Bakkerij Centrum\nTotaal 12,10\nBTW 21% 3,00\nPin 12,10",
       "12.10",
       "3.00",
       "9.10",
       21,
       false,
       {"BTW 21% × subtotaal zou 2.10 geven, bon vermeldt 3.00 (verschil 0.90)"}},
      {"Winkel\nTotaal 100,00\nBTW 21% 17,36", "100.00", "17.36", "82.64", 21, true, {}},
      {"Winkel\nTotaal 10,00\nBTW 0% 0,00", "10.00", "0.00", "10.00", 0, true, {}},
      {"Winkel\nTotaal 10,00\nBTW 0% 1,50",
       "10.00",
       "1.50",
       "8.50",
       0,
       false,
       {"BTW-tarief 0% maar bon vermeldt BTW-bedrag 1.50; mogelijk verkeerd tarief gelezen"}},
      {"Winkel\nBTW 21% 2,10\nBTW 9% 0,50\nTotaal 20,00",
       "20.00",
       "2.10",
       "17.90",
       21,
       std::nullopt,
       {}},
      {"Winkel\nSubtotaal 10,00\nTotaal excl. BTW 10,00\nTOTAL 5,00",
       "5.00",
       "10.00",
       "-",
       std::nullopt,
       std::nullopt,
       {}},
      {"Winkel\nGrand total 5,00\n3,00", "3.00", "-", "-", std::nullopt, std::nullopt, {}},
      {"Winkel\nTotaal 12,10\nTe betalen 15,00", "15.00", "-", "-", std::nullopt, std::nullopt, {}},
      {"Winkel\n5,00\n5,00\n2,50\n40,00", "40.00", "-", "-", std::nullopt, std::nullopt, {}},
      {"Winkel\n40,00\n40,00\n80,00", "40.00", "-", "-", std::nullopt, std::nullopt, {}},
      {"Winkel\nBTW 2,10\n2,10\n2,10\n1,00", "1.00", "2.10", "-", std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ParsedReceipt r = parse_receipt_text(c.text);
    EXPECT_EQ(opt(r.total), c.total);
    EXPECT_EQ(opt(r.vat_amount), c.vat);
    EXPECT_EQ(opt(r.subtotal), c.subtotal);
    EXPECT_EQ(r.vat_rate ? std::optional<int>(*r.vat_rate) : std::nullopt, c.rate);
    EXPECT_EQ(r.validation.vat_consistent, c.consistent);
    EXPECT_EQ(r.validation.warnings, c.warnings);
    EXPECT_EQ(r.raw_text, c.text);
  }
  ParsedReceipt first = parse_receipt_text(cases[0].text);
  ASSERT_EQ(first.vat_lines.size(), 1u);
  EXPECT_EQ(first.vat_lines[0].rate, 21);
  EXPECT_EQ(first.supplier_guess, "Bakkerij Centrum");
}

TEST(ReceiptParserTest, EmptyTextGivesNothing) {
  ParsedReceipt r = parse_receipt_text("");
  EXPECT_FALSE(r.date || r.total || r.vat_amount || r.vat_rate || r.subtotal || r.supplier_guess);
  EXPECT_TRUE(r.vat_lines.empty());
  EXPECT_FALSE(r.validation.vat_consistent.has_value());
  EXPECT_TRUE(r.validation.warnings.empty());
  EXPECT_EQ(r.raw_text, "");
}

TEST(ReceiptParserTest, SupplierGuess) {
  // Lines holding just a word like Bon, Datum or KASSA, or a date and time, are passed over, but
  // "Bon 123" is taken. "ab 12345" has too little text to be a name, while "Bakkerij Centrum 1234"
  // may keep its digits. Outer blanks are removed.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Bon 123\nx", "Bon 123"},
      {"Bon\nDatum\nKASSA\n  Bakkerij  ", "Bakkerij"},
      {"Datum:\nWinkel", "Winkel"},
      {"12-03-2024 14:30\nBakkerij Centrum", "Bakkerij Centrum"},
      {"Bakkerij Centrum 1234", "Bakkerij Centrum 1234"},
      {"ab 12345\n", std::nullopt},
      {"Hoofdstraat 12, Utrecht:\n", "Hoofdstraat 12, Utrecht:"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(parse_receipt_text(text).supplier_guess, want) << text;
  }
}

TEST(ReceiptParserTest, OcrLinesGiveTheTableFirst) {
  std::vector<OcrLine> lines = {box("BTW", 0, 100),    box("Netto", 100, 100),
                                box("9%", 0, 120),     box("10,00", 100, 120),
                                box("0,90", 200, 120), box("10,90", 300, 120)};
  // The text claims 21% and 5,00, the boxes 9% and 0,90. The boxes win for the VAT, the total
  // still comes from the text, and 10.90 × 9 / 109 = 0.90 makes the check pass.
  ParsedReceipt r = parse_receipt_text("Markt\nTotaal 10,90\nBTW 21% 5,00", lines);
  ASSERT_EQ(r.vat_lines.size(), 1u);
  EXPECT_EQ(r.vat_rate, 9);
  EXPECT_EQ(opt(r.vat_amount), "0.90");
  EXPECT_EQ(r.validation.vat_consistent, true);
}

TEST(ReceiptParserTest, AmountsNearTheDecimalLimitDoNotAbort) {
  // The largest amount with two decimals: the subtotal and the check are
  // computed at the edge of the range without aborting; a longer token is no amount.
  const std::string top = "792281625142643375935439503,35";
  // The negative VAT makes the subtraction an addition, so the subtotal is twice the top value and
  // needs one decimal less to fit: it ends in 6.7 instead of 6.70.
  ParsedReceipt r = parse_receipt_text("Winkel\nTotaal " + top + "\nBTW 21% -" + top);
  EXPECT_EQ(opt(r.total), "792281625142643375935439503.35");
  EXPECT_EQ(opt(r.vat_amount), "-792281625142643375935439503.35");
  EXPECT_TRUE(opt(r.subtotal).starts_with("1584563250285286751870879006.7")) << opt(r.subtotal);
  EXPECT_EQ(r.validation.vat_consistent, false);
  EXPECT_FALSE(find_last_amount("79228162514264337593543950335000,00"));
  // VAT equal to the total leaves a subtotal of zero, and at a 0% rate such an amount must be
  // reported as inconsistent.
  ParsedReceipt zero_rate = parse_receipt_text("Winkel\nTotaal " + top + "\nBTW 0% " + top);
  EXPECT_EQ(zero_rate.validation.vat_consistent, false);
}

}  // namespace
}  // namespace tallvane::documents
