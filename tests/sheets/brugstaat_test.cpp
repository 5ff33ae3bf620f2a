// The trial-balance reader and the opening-balance proposal, on workbooks
// built in the test.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sheets/brugstaat.hpp"
#include "xlsx_builder.hpp"

namespace tallvane::sheets {
namespace {

using testing::make_xlsx;
using testing::TestRow;
using json = nlohmann::ordered_json;
using S = std::string;
using I = long long;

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
  EXPECT_EQ(m.header_row, 1U);
  EXPECT_EQ(m.account_col, 0U);
  EXPECT_EQ(m.interne_col, 1U);
  EXPECT_EQ(m.correctie_begin_col, 2U);
  EXPECT_EQ(m.vjp_col, 3U);
  EXPECT_EQ(m.jaarrekening_col, 4U);
  ASSERT_EQ(parsed->rows.size(), 3U);
  const AccountRow& kas = parsed->rows[0];
  EXPECT_EQ(kas.source_row, 4U);
  EXPECT_EQ(kas.account_id, "1000");
  EXPECT_EQ(kas.description, "Kas");
  EXPECT_EQ(kas.correctie_begin, "100");
  EXPECT_EQ(kas.vjp, "1234.50");
  EXPECT_EQ(kas.jaarrekening, "1234.56");
  EXPECT_EQ(parsed->rows[1].description, "Crediteuren");
  EXPECT_EQ(parsed->rows[1].vjp, std::nullopt);
  EXPECT_EQ(parsed->rows[1].jaarrekening, "-1234.56");
  EXPECT_EQ(parsed->rows[2].account_id, "0100");
  EXPECT_EQ(parsed->rows[2].vjp, "0.13");
}

TEST(Brugstaat, ProposesBalancedCorrectionsWithAClosingLine) {
  auto parsed = read_brugstaat_workbook(make_xlsx(example_sheet()));
  ASSERT_TRUE(parsed) << parsed.error();
  ProposalConfig config;
  config.fiscal_year = 2024;
  config.include_vjp = false;
  Proposal p = build_brugstaat_proposal(*parsed, config);
  json j;
  serialize_proposal(j, p);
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
  config.tegen_rek_correctie = "1000";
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
  EXPECT_EQ(p.entries[1].lines.back().account_id, "99998");
  config.vjp_col_override = 4;  // the annual-accounts figures
  p = build_brugstaat_proposal(*parsed, config);
  EXPECT_EQ(p.entries[1].lines[0].debit, "1234.56");
  config.vjp_col_override = 9;  // no recognised column: no entry
  EXPECT_EQ(build_brugstaat_proposal(*parsed, config).entries.size(), 1U);
}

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
    EXPECT_EQ(parsed.error().substr(0, c.error_start.size()), c.error_start);
  }
}

TEST(Brugstaat, CellRules) {
  struct Amount {
    Cell cell;
    std::optional<std::string> expected;
  } amounts[] = {{S("1.234,56"), "1234.56"}, {S("1,234.56"), "1234.56"},
                 {S("1 234,5"), "1234.5"},   {S("12,5"), "12.5"},
                 {S("1,234"), "1.234"},      {S("1,234,567"), {}},
                 {S("(12,50)"), {}},         {1.005, "1.00"},
                 {std::int64_t{-7}, "-7"},   {EmptyCell{}, {}}};
  for (const Amount& a : amounts) EXPECT_EQ(parse_amount_cell(&a.cell), a.expected);
  EXPECT_EQ(parse_amount_cell(nullptr), std::nullopt);
  EXPECT_FALSE(parse_account_cell("1000"));
  EXPECT_FALSE(parse_account_cell("1000A Kas"));
  EXPECT_FALSE(parse_account_cell("7 Kas"));
  EXPECT_FALSE(parse_account_cell("123456789 Kas"));
  EXPECT_EQ(parse_account_cell(" 0100  Goodwill BV ")->description, "Goodwill BV");
  EXPECT_EQ(match_brugstaat_header("correctie"), std::nullopt);
  EXPECT_EQ(match_brugstaat_header("saldi jaarrekening"), "jaarrekening");
  EXPECT_EQ(match_brugstaat_header("interne saldi"), "interne");
  EXPECT_EQ(cell_text(Cell{2024.0}), "2024");
  EXPECT_EQ(cell_text(Cell{1234.5}), "1234.5");
}

}  // namespace
}  // namespace tallvane::sheets
