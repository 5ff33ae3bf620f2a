// The printed annual report: the amount form, the byte-counted wrap, the page
// breaks of the cursor and the whole layout read back with poppler's tools.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "annual_report/report_pdf.hpp"
#include "core/json_write.hpp"
#include "pdf/pdf_document.hpp"
#include "support/ledger_fixture.hpp"
#include "support/pdf_tools.hpp"

namespace tallvane::annual_report {
namespace {

using core::json::Json;
using tallvane::testing::dec;

// The texts a page carries besides its header line and page number.
std::vector<pdf::TextItem> report_pdf_body_texts(const pdf::Page& page) {
  std::vector<pdf::TextItem> out;
  for (const auto& t : page.texts) {
    // The header is recognised by its height, 287 mm, which lies above the 280 mm where the body
    // starts. The page number is recognised by its wording alone, so a paragraph that begins with
    // "Pagina " would be dropped here too. The remaining texts keep their page order, which the
    // index checks below rely on.
    if (t.y_mm == 287 || t.text.starts_with("Pagina ")) continue;
    out.push_back(t);
  }
  return out;
}

// Cutting is not rounding: 999.999 prints as 999,99 and does not become 1.000,00. The sign is
// taken before the cut, so -0.004 still gets its parentheses although only zeros remain, while a
// value that is exactly zero, in any spelling, prints as a single dash. The last row has 29
// digits, more than a 64-bit integer can hold, so the grouping may not pass through one.
TEST(ReportPdf, AmountsPrintCutToCentsGroupedAndNegativesInParentheses) {
  const struct {
    const char* value;
    const char* printed;
  } cases[] = {{"1234567.891", "1.234.567,89"},
               {"-1234.5", "(1.234,50)"},
               {"12", "12,00"},
               {"999.999", "999,99"},
               {"0.004", "0,00"},
               {"-0.004", "(0,00)"},
               {"100", "100,00"},
               {"-999999.5", "(999.999,50)"},
               {"0", "-"},
               {"0.00", "-"},
               {"-0", "-"},
               {"79228162514264337593543950335", "79.228.162.514.264.337.593.543.950.335,00"}};
  for (const auto& c : cases) {
    EXPECT_EQ(format_report_amount(dec(c.value)), c.printed) << c.value;
  }
}

TEST(ReportPdf, ParagraphsWrapAtNinetyFiveBytesCountingMultiByteLetters) {
  // "naïeve" is 6 letters but 7 bytes: twelve of them with single spaces fill
  // exactly 95 bytes (83 letters).
  std::string line95;
  // The literal is split after \xAF because a hex escape takes in every hex digit that follows it,
  // and the "e" of "eve" is one. Twelve words of 7 bytes and eleven spaces make 84 + 11 = 95.
  for (int i = 0; i < 12; ++i)
    line95 += (i ? " " : "") + std::string(
                                   "na\xC3\xAF"
                                   "eve");
  // Guards the set-up: if the line were not exactly 95 bytes, the next two cases would no longer
  // sit on either side of the limit.
  ASSERT_EQ(line95.size(), 95U);
  const std::string line96 = line95 + "r";  // the last word one byte longer
  const std::string long_word(120, 'x');
  // In the 96-byte case the first eleven words take 11 * 7 + 10 = 87 bytes, byte 87 is the space
  // that the break swallows, and the last word starts at byte 88. The word of 120 bytes is longer
  // than a line and is still kept whole on a line of its own. A line feed in the text forces a
  // break, while tabs and runs of spaces count as one space.
  const struct {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {line95, {line95}},
      {line96, {line95.substr(0, 87), line96.substr(88)}},
      {"kort\n" + long_word + " eind", {"kort", long_word, "eind"}},
      {"een\ttwee\r\ndrie   vier", {"een twee", "drie vier"}},
  };
  // Each case gets a fresh canvas, so its first line is written at the top of a page.
  for (const auto& c : cases) {
    ReportCanvas canvas("kop");
    canvas.draw_paragraph(c.text);
    const auto pages = canvas.finish();
    ASSERT_EQ(pages.size(), 1U);
    const auto texts = report_pdf_body_texts(pages[0]);
    ASSERT_EQ(texts.size(), c.lines.size()) << c.text;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(texts[i].text, c.lines[i]) << c.text;
      // Lines are 4.5 mm apart, at 280, 275.5, 271 and so on, whether the break came from the wrap
      // or from a line feed in the text.
      EXPECT_FLOAT_EQ(texts[i].y_mm, 280.0F - 4.5F * static_cast<float>(i)) << c.text;
      EXPECT_EQ(texts[i].x_mm, 20);
    }
  }
}

TEST(ReportPdf, ALineDueBelowThirtyMillimetresGoesToTheTopOfANewPage) {
  const struct {
    float down;         // how far the cursor moved before the line
    std::size_t page;   // the page (0-based) the line lands on
    float y;            // where it is written
    std::size_t pages;  // pages in the end
  } cases[] = {
      {250.0F, 0, 30.0F, 1},   // 30 - 5 is not below 25: stays, then 25.5
      {250.5F, 1, 280.0F, 2},  // 29.5 - 5 is below 25: next page, at the top
      {245.0F, 0, 35.0F, 1},
      {251.0F, 1, 280.0F, 2},  // advancing 4.5 after 30 reaches 25.5 only
  };
  for (const auto& c : cases) {
    ReportCanvas canvas("kop");
    // The cursor starts at 280, so moving 250.5 down leaves 29.5. That is not yet below 25, so
    // this step opens no page; the break comes from the paragraph, which looks 5 mm ahead before
    // it writes its line.
    canvas.advance(c.down);
    canvas.draw_paragraph("regel");
    const auto pages = canvas.finish();
    // Has to be an assertion that stops the test, since the page index used next would otherwise
    // run past the end.
    ASSERT_EQ(pages.size(), c.pages) << c.down;
    const auto texts = report_pdf_body_texts(pages[c.page]);
    ASSERT_EQ(texts.size(), 1U) << c.down;
    EXPECT_EQ(texts[0].text, "regel");
    EXPECT_FLOAT_EQ(texts[0].y_mm, c.y) << c.down;
  }
  // A step that leaves the cursor below 25 opens a page even with nothing to
  // follow; the new page carries its header, rule and number.
  ReportCanvas canvas("kop");
  // 280 - 256 = 24, which is below 25. The excess is not carried over: the cursor starts at 280
  // again on the new page.
  canvas.advance(256);
  EXPECT_EQ(canvas.page_number(), 2U);
  EXPECT_FLOAT_EQ(canvas.cursor(), 280.0F);
  const auto pages = canvas.finish();
  ASSERT_EQ(pages.size(), 2U);
  // The order matters for the indexes below: the header is added to a page before its number.
  ASSERT_EQ(pages[1].texts.size(), 2U);
  EXPECT_EQ(pages[1].texts[0].text, "kop");
  EXPECT_EQ(pages[1].texts[1].text, "Pagina 2");
  EXPECT_EQ(pages[1].lines.size(), 1U);
}

// Amounts are passed as strings, so that digits such as those of 1234567.891 reach the formatter
// unchanged. Detail is always switched on here; a section loses its account lines only through an
// empty account list or the calculated flag.
Json report_pdf_section(const char* label, const char* current, const char* previous, Json accounts,
                        bool calculated = false) {
  Json s = Json::object();
  s["label"] = label;
  s["current_total"] = current;
  s["previous_total"] = previous;
  s["calculated"] = calculated;
  s["show_detail"] = true;
  s["accounts"] = std::move(accounts);
  return s;
}

Json report_pdf_account(const char* id, const char* description, const char* current,
                        const char* previous) {
  Json a = Json::object();
  a["account_id"] = id;
  a["description"] = description;
  a["current"] = current;
  a["previous"] = previous;
  return a;
}

// The totals are given by the caller and not added up from the sections, so sample data has to be
// kept consistent by hand.
Json report_pdf_block(Json sections, const char* current, const char* previous) {
  Json b = Json::object();
  b["sections"] = std::move(sections);
  b["total_current"] = current;
  b["total_previous"] = previous;
  return b;
}

// For the lines of the profit and loss account that have two figures but no sections under them,
// such as the gross margin.
Json report_pdf_pair(const char* current, const char* previous) {
  Json p = Json::object();
  p["current"] = current;
  p["previous"] = previous;
  return p;
}

// A small BV's report as the computation writes it.
Json report_pdf_sample_document() {
  Json doc = Json::object();
  doc["company_id"] = "smit";
  doc["company_name"] = "Bakkerij Smit B.V.";
  doc["company_city"] = "Utrecht";
  doc["legal_form"] = "Besloten vennootschap";
  doc["company_size"] = "middelgroot";
  Json assets = Json::array();
  assets.push_back(
      report_pdf_section("Materiele vaste activa", "7600", "10000",
                         Json::array({report_pdf_account("0200", "Inventaris", "7600", "10000")})));
  // 250.125 has half a cent too many on purpose: the layout test expects 250,12, which a rounded
  // amount could miss.
  assets.push_back(
      report_pdf_section("Liquide middelen", "1234.5", "250.125",
                         Json::array({report_pdf_account("1100", "Bank", "1234.5", "250.125")})));
  Json liabilities = Json::array();
  liabilities.push_back(report_pdf_section(
      "Eigen vermogen", "-1165.5", "10250.12",
      Json::array({report_pdf_account("0500", "Geplaatst kapitaal", "-1165.5", "10250.12")})));
  liabilities.push_back(
      report_pdf_section("Kortlopende schulden", "10000", "0",
                         Json::array({report_pdf_account("1600", "Crediteuren", "10000", "0")})));
  Json balance = Json::object();
  // Both sides come to the same current total: 7600 + 1234.5 and -1165.5 + 10000 are each 8834.5.
  // The previous totals differ by half a cent, which disappears once the amounts are cut to cents.
  balance["assets"] = report_pdf_block(assets, "8834.5", "10250.125");
  balance["liabilities"] = report_pdf_block(liabilities, "8834.5", "10250.12");
  doc["balance"] = balance;
  Json pl = Json::object();
  pl["revenue"] = report_pdf_block(
      Json::array({report_pdf_section(
          "Netto-omzet", "1234567.891", "1000",
          Json::array({report_pdf_account("8000", "Omzet hoog", "1234567.891", "1000")}))}),
      "1234567.891", "1000");
  // Has a total but no accounts, the case in which no detail lines and no "Totaal" line may
  // follow.
  pl["cost_of_sales"] = report_pdf_block(
      Json::array({report_pdf_section("Kostprijs", "500", "0", Json::array())}), "500", "0");
  // The results follow from the blocks: 1234567.891 - 500 gives 1234067.89 after the cut, and less
  // 2400 of expenses that is 1231667.89. For the previous year 1000 - 0 - 2000 gives -1000, which
  // supplies a negative amount in the second column.
  pl["gross_margin"] = report_pdf_pair("1234067.89", "1000");
  pl["expenses"] = report_pdf_block(
      Json::array({report_pdf_section("Afschrijvingen", "2400", "2000",
                                      Json::array({report_pdf_account(
                                          "4800", "Afschrijving inventaris", "2400", "2000")})),
                   report_pdf_section("Bruto resultaat", "0", "0", Json::array(), true)}),
      "2400", "2000");
  pl["operating_result"] = report_pdf_pair("1231667.89", "-1000");
  // No sections and zero totals: the heading line is still expected, with a dash in both columns.
  pl["financial"] = report_pdf_block(Json::array(), "0", "0");
  pl["result_before_tax"] = report_pdf_pair("1231667.89", "-1000");
  doc["profit_loss"] = pl;
  Json texts = Json::object();
  texts["business_activity"] = "Het bakken en verkopen van brood.";
  // Holds only spaces, so the note is present in the document but has nothing to print.
  texts["valuation_principles"] = "   ";
  texts["off_balance_obligations"] = "Huur van het pand tot 2030.";
  texts["profit_destination"] = "De winst wordt toegevoegd aan de overige reserves.";
  texts["continuity_statement"] = "Er is geen twijfel over de continuiteit.";
  doc["texts"] = texts;
  // Withdrawals are stored as a positive amount although they lower the capital: 10000 - 2500 + 0
  // + 500 - 1234.5 = 6765.5.
  Json mutation = Json::object();
  mutation["opening_balance"] = "10000";
  mutation["withdrawals"] = "2500";
  mutation["deposits"] = "0";
  mutation["interest"] = "500";
  mutation["share_of_result"] = "-1234.5";
  mutation["closing_balance"] = "6765.5";
  Json partner = Json::object();
  partner["name"] = "J. Smit";
  partner["capital_mutation"] = mutation;
  doc["stakeholders"] = Json::array({partner});
  // Disposals are stored positive and have to be subtracted, whereas depreciation is stored
  // negative. Cost: 17000 + 3000 - 5000 = 15000. Depreciation: -5000 + 3000 - 2400 = -4400. Book
  // value: 15000 - 4400 = 10600. Changing one figure means changing the closing figures with it,
  // or the schedule test fails.
  Json category = Json::object();
  category["name"] = "Inventaris";
  category["opening_cost"] = "17000";
  category["opening_depreciation"] = "-5000";
  category["opening_book_value"] = "12000";
  category["additions"] = "3000";
  category["disposals"] = "5000";
  category["disposals_depreciation"] = "3000";
  category["depreciation_this_year"] = "-2400";
  category["closing_cost"] = "15000";
  category["closing_depreciation"] = "-4400";
  category["closing_book_value"] = "10600";
  category["depreciation_pct"] = "20";
  Json fixed_assets = Json::object();
  fixed_assets["categories"] = Json::array({category});
  // Left empty while there is a category: the schedule has to be printed from the categories
  // alone.
  fixed_assets["assets"] = Json::array();
  doc["fixed_assets"] = fixed_assets;
  return doc;
}

// Year and print date are fixed, so the expected texts do not depend on the day the tests run. A
// failed rendering comes back as an empty string, which callers can test for before they hand the
// bytes to poppler.
std::string report_pdf_bytes(const Json& doc, std::string_view company_id) {
  auto bytes = pdf::render_a4(annual_report_pdf_title(doc, company_id, 2024),
                              annual_report_pdf_pages(doc, company_id, 2024, "01-03-2025"));
  return bytes.value_or("");
}

// Splits at line feeds only. A form feed between two pages stays at the front of the line after
// it, which does not disturb the searches, as they look for a label anywhere in the line.
std::vector<std::string> report_pdf_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The line that holds `label`, or nothing.
std::optional<std::string> report_pdf_line_with(const std::string& text, std::string_view label) {
  // The first match from the top wins, so a label that also occurs earlier in the report needs a
  // longer spelling or a text that starts further on.
  for (const auto& line : report_pdf_lines(text)) {
    if (line.find(label) != std::string::npos) return line;
  }
  return std::nullopt;
}

// A printed amount back in cents: "(1.234,50)" is -123450, "-" is 0.
std::int64_t report_pdf_cents(std::string printed) {
  if (printed == "-") return 0;
  // The text may not be empty here. Points, comma and parentheses are skipped below, so the digits
  // read directly as cents because the report prints two decimals: "(1.234,50)" leaves 123450, and
  // the parenthesis makes it negative.
  const bool negative = printed.front() == '(';
  std::int64_t cents = 0;
  for (char c : printed) {
    if (c >= '0' && c <= '9') cents = cents * 10 + (c - '0');
  }
  return negative ? -cents : cents;
}

// The last word of the line that holds `label`.
std::int64_t report_pdf_row_cents(const std::string& text, std::string_view label) {
  const auto line = report_pdf_line_with(text, label);
  // A missing line must stay distinct from a printed dash, which counts as 0.
  if (!line) return INT64_MIN;
  // Trailing spaces are passed over first. In "a 12,00 " the end is 6 and the space before the
  // word is 1, so 5 characters from position 2 give "12,00". With several columns this is the
  // rightmost one.
  const auto end = line->find_last_not_of(' ');
  const auto start = line->find_last_of(' ', end);
  return report_pdf_cents(line->substr(start + 1, end - start));
}

TEST(ReportPdf, TheLayoutPrintsHeadingsAmountsAndPageNumbersOfAHandMadeReport) {
  const std::string bytes = report_pdf_bytes(report_pdf_sample_document(), "smit");
  ASSERT_FALSE(bytes.empty());
  const std::string text = testing::poppler_output("pdftotext -layout", bytes, " -");

  // The position only moves forward, so the list checks the order of the headings as well as their
  // presence; one that is found only before its predecessor fails.
  std::size_t at = 0;
  for (const char* heading : {"Bakkerij Smit B.V.",
                              "Utrecht",
                              "Besloten vennootschap",
                              "Jaarrekening 2024",
                              "Gegenereerd op 01-03-2025",
                              "Balans per 31 december 2024",
                              "Activa",
                              "Totaal activa",
                              "Passiva",
                              "Totaal passiva",
                              "Winst- en verliesrekening over 2024",
                              "Som der bedrijfsopbrengsten",
                              "Bruto-marge",
                              "Bedrijfsresultaat",
                              "Resultaat voor belastingen",
                              "Algemene toelichting",
                              "Aard van de bedrijfsactiviteiten",
                              "Grondslagen van waardering",
                              "Grondslagen van resultaatbepaling",
                              "Toelichting op de balans per 31 december 2024",
                              "Mutatie-overzicht materiele vaste activa",
                              "Kapitaal-mutaties per belanghebbende",
                              "Niet in de balans opgenomen verplichtingen",
                              "Toelichting op de winst- en verliesrekening over 2024",
                              "Overige gegevens",
                              "Bestemming van het resultaat",
                              "Continu\xC3\xAFteitsverklaring"}) {
    const auto found = text.find(heading, at);
    ASSERT_NE(found, std::string::npos) << heading << " after offset " << at << "\n" << text;
    at = found + 1;
  }

  const struct {
    const char* label;
    const char* current;
    const char* previous;
  } rows[] = {{"Materiele vaste activa", "7.600,00", "10.000,00"},
              {"Liquide middelen", "1.234,50", "250,12"},
              {"Totaal activa", "8.834,50", "10.250,12"},
              {"Eigen vermogen", "(1.165,50)", "10.250,12"},
              {"Netto-omzet", "1.234.567,89", "1.000,00"},
              {"Bedrijfsresultaat", "1.231.667,89", "(1.000,00)"},
              {"Som van de financiele baten en lasten", "-", "-"},
              {"0200 Inventaris", "7.600,00", "10.000,00"},
              {"Totaal Afschrijvingen", "2.400,00", "2.000,00"}};
  for (const auto& row : rows) {
    const auto line = report_pdf_line_with(text, row.label);
    ASSERT_TRUE(line.has_value()) << row.label << "\n" << text;
    // The search starts after the label has begun, and the previous year's amount is sought behind
    // the current one. That fixes the order of the columns and makes a row of two dashes need two
    // separate dashes.
    const auto current = line->find(row.current, line->find(row.label) + 1);
    ASSERT_NE(current, std::string::npos) << *line;
    EXPECT_NE(line->find(row.previous, current + std::string(row.current).size()),
              std::string::npos)
        << *line;
  }
  // The account line is id, two spaces and description, indented.
  bool account_line_seen = false;
  // The extracted text was searched with a single space between id and description, so the exact
  // spacing, the indent and the weight are checked on the page items themselves. The x of 24 lies
  // 4 mm to the right of the paragraphs at 20.
  for (const auto& page :
       annual_report_pdf_pages(report_pdf_sample_document(), "smit", 2024, "01-03-2025")) {
    for (const auto& t : page.texts) {
      if (t.text == "0200  Inventaris" && t.x_mm == 24 && !t.bold) account_line_seen = true;
    }
  }
  EXPECT_TRUE(account_line_seen);
  // The year heads the columns; a blank note shows the dash; a section
  // without accounts and a calculated one print no details.
  EXPECT_NE(text.find("2024"), std::string::npos);
  EXPECT_NE(text.find("2023"), std::string::npos);
  EXPECT_NE(text.find("\xE2\x80\x94"), std::string::npos);
  EXPECT_EQ(text.find("Totaal Kostprijs"), std::string::npos);
  EXPECT_EQ(text.find("Totaal Bruto resultaat"), std::string::npos);

  // Every page carries its header and its own number, and poppler renders as
  // many pages as there are numbers.
  std::vector<std::string> pages;
  // pdftotext ends every page with a form feed. What follows the last one is blank and is skipped,
  // so that index i in the list belongs to page number i + 1.
  std::istringstream split(text);
  for (std::string page; std::getline(split, page, '\f');) {
    if (page.find_first_not_of(" \n") != std::string::npos) pages.push_back(page);
  }
  // Only a lower limit, as the exact number depends on how the content flows; the rendered page
  // count below has to match the number found here.
  ASSERT_GE(pages.size(), 8U);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    EXPECT_NE(pages[i].find("Pagina " + std::to_string(i + 1)), std::string::npos) << pages[i];
    EXPECT_NE(
        pages[i].find("Bakkerij Smit B.V. \xE2\x80\x94 Utrecht \xE2\x80\x94 Jaarrekening 2024"),
        std::string::npos)
        << pages[i];
  }
  EXPECT_EQ(testing::rendered_page_count(bytes), static_cast<int>(pages.size()));
  // The document title goes its own way, through the title function and not the pages, and names
  // the year before the company, the reverse of the page header.
  const std::string info = testing::poppler_output("pdfinfo", bytes);
  EXPECT_NE(info.find("Jaarrekening 2024 \xE2\x80\x94 Bakkerij Smit B.V."), std::string::npos)
      << info;
}

TEST(ReportPdf, TheAssetScheduleAddsUpFromTheFirstToTheLastDayWithItsDisposals) {
  const std::string whole = testing::poppler_output(
      "pdftotext -layout", report_pdf_bytes(report_pdf_sample_document(), "smit"), " -");
  const auto schedule = whole.find("Mutatie-overzicht");
  ASSERT_NE(schedule, std::string::npos) << whole;
  // From the schedule on: the expenses hold a section of the same name.
  const std::string text = whole.substr(schedule);
  const std::int64_t opening = report_pdf_row_cents(text, "Boekwaarde per 1 januari");
  const std::int64_t closing = report_pdf_row_cents(text, "Boekwaarde per 31 december");
  std::int64_t movements = 0;
  // The two spaces behind the last label demand that it ends there, so a longer label starting
  // with the same word is not taken for it.
  for (const char* row : {"(Des)investeringen/correcties", "Desinvesteringen aanschafwaarde",
                          "Desinvesteringen afschrijvingen", "Afschrijvingen  "}) {
    const std::int64_t cents = report_pdf_row_cents(text, row);
    // Stops before the sum: adding the marker for a missing line to a negative amount would
    // overflow.
    ASSERT_NE(cents, INT64_MIN) << row << "\n" << text;
    movements += cents;
  }
  EXPECT_EQ(opening, 1200000);
  EXPECT_EQ(closing, 1060000);
  // In cents: 1200000 + 300000 - 500000 + 300000 - 240000 = 1060000. This holds only if the
  // disposals, stored positive, are printed as a negative amount at cost and a positive one at
  // depreciation.
  EXPECT_EQ(opening + movements, closing) << text;
  // The cost column adds up the same way.
  EXPECT_EQ(report_pdf_row_cents(text, "Aanschafwaarde per 1 januari") +
                report_pdf_row_cents(text, "(Des)investeringen/correcties") +
                report_pdf_row_cents(text, "Desinvesteringen aanschafwaarde"),
            report_pdf_row_cents(text, "Aanschafwaarde per 31 december"));
  EXPECT_NE(text.find("20%"), std::string::npos);
}

// Without a name the company id takes its place in the header, and the absent city disappears
// together with its dash. Parts that have nothing to show are left out, but the balance and its
// totals remain.
TEST(ReportPdf, AnEmptyDocumentStillGivesTheWholeReportUnderTheCompanyId) {
  const std::string bytes = report_pdf_bytes(Json::object(), "leeg");
  const std::string text = testing::poppler_output("pdftotext -layout", bytes, " -");
  EXPECT_EQ(testing::rendered_page_count(bytes), 6);
  EXPECT_NE(text.find("Pagina 6"), std::string::npos);
  EXPECT_NE(text.find("leeg \xE2\x80\x94 Jaarrekening 2024"), std::string::npos) << text;
  EXPECT_EQ(text.find("Overige gegevens"), std::string::npos);
  EXPECT_EQ(text.find("Mutatie-overzicht"), std::string::npos);
  const auto total = report_pdf_line_with(text, "Totaal activa");
  ASSERT_TRUE(total.has_value());
  // Zero could also come from "0,00"; the search for a dash in the same line settles which form
  // was printed.
  EXPECT_EQ(report_pdf_row_cents(text, "Totaal activa"), 0);
  EXPECT_NE(total->find("-"), std::string::npos);
  EXPECT_EQ(annual_report_pdf_file_name(2024, "default"), "jaarrekening-2024-default.pdf");
}

}  // namespace
}  // namespace tallvane::annual_report
