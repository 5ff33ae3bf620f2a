// The ICP statement from its lines, without a database: the cut to cents,
// the totals that add up, the classification of lines and the warnings, and
// the CSV file.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "vat/icp.hpp"

namespace tallvane::vat {
namespace {

using json = nlohmann::ordered_json;

// The name is the last parameter but goes into the fifth field, ahead of country and VAT number,
// so most calls can leave it out. The defaults describe a German customer with a VAT number, and a
// test passes std::nullopt to take one of them away.
IcpLine icp_line(std::string account, std::optional<std::string> relation, std::string side,
                 std::string amount, std::optional<std::string> country = "DE",
                 std::optional<std::string> vat = "DE111",
                 std::optional<std::string> name = std::nullopt) {
  return {std::move(account), std::move(relation), std::move(side), std::move(amount),
          std::move(name),    std::move(country),  std::move(vat)};
}

TEST(IcpStatement, AmountsAreCutToCentsAndTheTotalsAddUp) {
  struct Case {
    const char* value;
    const char* text;
  } cases[] = {{"12.345", "12.34"}, {"-12.345", "-12.34"}, {"7", "7.00"},
               {"-0.004", "0.00"},  {"0", "0.00"},         {"1234.5", "1234.50"}};
  // The cut goes toward zero: -12.345 gives -12.34, where rounding down would give -12.35. A value
  // that vanishes in the cut loses its sign too, so -0.004 reads 0.00 and not -0.00.
  for (const Case& c : cases) {
    EXPECT_EQ(icp_amount_text(*core::Decimal::parse(c.value)), c.text) << c.value;
  }
  // The lines of a relation are summed first and cut afterwards: B has 10.009 + 10.009 = 20.018,
  // cut to 20.01, while a cut per line would give 20.00. A has 0.005 of goods and 0.005 of
  // services; each is cut to 0.00 before they are added, so its total is 0.00 and not 0.01.
  const json st =
      build_icp_statement(2024, 1, {"80003"}, {"80004"},
                          {icp_line("80003", "A", "Credit", "0.005", "DE", "DE1", "Alfa"),
                           icp_line("80004", "A", "Credit", "0.005", "DE", "DE1", "Alfa"),
                           icp_line("80003", "B", "Credit", "10.009", "DE", "DE2", "Beta"),
                           icp_line("80003", "B", "Credit", "10.009", "DE", "DE2", "Beta")});
  ASSERT_EQ(st["items"].size(), 2U);
  EXPECT_EQ(st["items"][0]["total"], "0.00");
  EXPECT_EQ(st["items"][1]["amount_goods"], "20.01");
  // The statement total is the sum of the cut amounts, 0.00 + 20.01. Cutting the raw sum of 20.023
  // would give 20.02, which no longer matches the rows above it.
  EXPECT_EQ(st["total_goods"], "20.01");
  EXPECT_EQ(st["total_services"], "0.00");
  EXPECT_EQ(st["grand_total"], "20.01");
}

TEST(IcpStatement, ClassifiesLinesAndWarnsAboutWhatItCannotList) {
  // Account 80009 stands in both account lists, and its line is expected under goods. NL1, US1 and
  // Z1 disappear without a warning: the home country, a country outside the EU, and a relation
  // whose credit and debit of 2.00 cancel out.
  const json st = build_icp_statement(
      2024, 2, {"80003", "80009"}, {"80004", "80009"},
      {icp_line("80003", "DE1", "Credit", "1000.00", "DE", "de 123 456 789", "Müller"),
       icp_line("80003", "DE1", "Debit", "200.00", "DE", "de 123 456 789", "Müller"),
       icp_line("80009", "BE1", "Credit", "5.00", " be ", "be0123.456.789", "alpha"),
       icp_line("80004", "BE2", "Credit", "7.00", "BE", "BE999", "Zeta"),
       icp_line("80003", std::nullopt, "Credit", "1.00"),
       icp_line("80003", "X1", "Credit", "1.00", std::nullopt, std::nullopt),
       icp_line("80003", "GR1", "Credit", "3.00", "GR", "GR123", "Gyros"),
       icp_line("80003", "GR2", "Credit", "4.00", "GR", "EL 123 456 789", "Olympos"),
       icp_line("80003", "FR1", "Credit", "9.00", "FR", "", "Sans"),
       icp_line("80003", "EL1", "Credit", "9.00", "EL", "EL1", "Hellas"),
       icp_line("80003", "NL1", "Credit", "9.00", "NL", "NL1", "Thuis"),
       icp_line("80003", "US1", "Credit", "9.00", "US", "", "Export"),
       icp_line("80003", "Z1", "Credit", "2.00", "DE", "DE2", "Nul"),
       icp_line("80003", "Z1", "Debit", "2.00", "DE", "DE2", "Nul")});
  EXPECT_EQ(st["period_from"], "2024-04-01");
  EXPECT_EQ(st["period_to"], "2024-06-30");
  std::string order;
  for (const json& item : st["items"]) order += item["relation_id"].get<std::string>() + ",";
  // Countries come first, then names in byte order, so "Zeta" precedes "alpha" because capitals
  // sort before small letters. GR1 is listed although its VAT prefix draws a warning.
  EXPECT_EQ(order, "BE2,BE1,DE1,GR1,GR2,");
  // Comparing the dumped text also fixes the order of the keys, which ordered_json keeps. The
  // country " be " is trimmed and put in capitals; the VAT number gets capitals but keeps its
  // dots.
  EXPECT_EQ(st["items"][1].dump(),
            R"({"relation_id":"BE1","relation_name":"alpha","country_code":"BE",)"
            R"("vat_number":"BE0123.456.789","amount_goods":"5.00","amount_services":"0.00",)"
            R"("total":"5.00"})");
  EXPECT_EQ(st["items"][0]["amount_services"], "7.00");
  // A debit lowers the amount: 1000.00 - 200.00 = 800.00.
  EXPECT_EQ(st["items"][2]["amount_goods"], "800.00");
  EXPECT_EQ(st["items"][2]["vat_number"], "DE123456789");
  // Greece is the odd one out: its country code is GR but its VAT numbers start with EL. Spaces
  // inside the number are dropped.
  EXPECT_EQ(st["items"][4]["vat_number"], "EL123456789");
  // A line without a relation can only be reported by its account. EL is a VAT prefix and no
  // country code, so as a country it is unrecognised.
  EXPECT_EQ(st["warnings"].dump(),
            R"([{"account_id":"80003","issue":"no_relation"},)"
            R"({"relation_id":"X1","issue":"missing_country"},)"
            R"({"relation_id":"GR1","issue":"vat_prefix_mismatch","expected":"EL","got":"GR123"},)"
            R"({"relation_id":"FR1","issue":"missing_vat_number"},)"
            R"({"relation_id":"EL1","issue":"unrecognised_country","got":"EL"}])");
  // 800.00 + 5.00 + 3.00 + 4.00 = 812.00. The mismatched GR1 counts, while the lines that were
  // warned about and left out, such as the 9.00 of FR1, do not.
  EXPECT_EQ(st["total_goods"], "812.00");
  EXPECT_EQ(st["total_services"], "7.00");
  EXPECT_EQ(st["grand_total"], "819.00");

  // Without accounts or lines the statement keeps its full shape: empty arrays instead of null,
  // and totals of 0.00.
  const json empty = build_icp_statement(2024, 4, {}, {}, {});
  EXPECT_EQ(empty.dump(),
            R"({"year":2024,"quarter":4,"period_from":"2024-10-01","period_to":"2024-12-31",)"
            R"("items":[],"warnings":[],"total_goods":"0.00","total_services":"0.00",)"
            R"("grand_total":"0.00"})");
  // Only the comma separates; spaces around an entry are trimmed and empty entries dropped. A
  // semicolon stays part of the entry.
  EXPECT_EQ(split_account_list(" 80003 ,, 80004,"), (std::vector<std::string>{"80003", "80004"}));
  EXPECT_EQ(split_account_list("80003;80004"), (std::vector<std::string>{"80003;80004"}));
}

TEST(IcpStatement, CsvQuotesFieldsAndGuardsFormulas) {
  const json st = {{"year", 2024},
                   {"quarter", 3},
                   {"items",
                    {{{"relation_id", "1"},
                      {"relation_name", "Noord; \"Zuid\""},
                      {"country_code", "DE"},
                      {"vat_number", "DE1"},
                      {"amount_goods", "-150.00"},
                      {"amount_services", "0.00"},
                      {"total", "-150.00"}},
                     {{"relation_id", "2"},
                      {"relation_name", "=HYPERLINK(\"x\")"},
                      {"country_code", "BE"},
                      {"vat_number", "+BE2"},
                      {"amount_goods", "1234.50"},
                      {"amount_services", "0.00"},
                      {"total", "1234.50"}},
                     // A lone "-" is a placeholder, no formula: it stays as it is.
                     {{"relation_id", "3"},
                      {"relation_name", "-"},
                      {"country_code", "FR"},
                      {"vat_number", "-"},
                      {"amount_goods", "0.00"},
                      {"amount_services", "0.00"},
                      {"total", "0.00"}}}},
                   {"total_goods", "1084.50"},
                   {"total_services", "0.00"},
                   {"grand_total", "1084.50"}};
  // Amounts get a decimal comma, which is why the fields are separated by semicolons. The relation
  // name is quoted in each item row, with inner quotes doubled. A leading = or + in a text field
  // gets an apostrophe in front, so that a spreadsheet shows it as text, but the negative amount
  // -150,00 must stay a number.
  EXPECT_EQ(icp_csv(st),
            "Land;BTW-nummer;Relatie;Leveringen (EUR);Diensten (EUR);Totaal (EUR)\n"
            "DE;DE1;\"Noord, \"\"Zuid\"\"\";-150,00;0,00;-150,00\n"
            "BE;'+BE2;\"'=HYPERLINK(\"\"x\"\")\";1234,50;0,00;1234,50\n"
            "FR;-;\"-\";0,00;0,00;0,00\n"
            "TOTAAL;;;1084,50;0,00;1084,50\n");
  EXPECT_EQ(icp_csv_file_name(st), "icp-2024-Q3.csv");
}

}  // namespace
}  // namespace tallvane::vat
