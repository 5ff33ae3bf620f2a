/*
 * Lays the annual-report document out as A4 pages with Dutch headings and wraps the rendered bytes
 * with a file name. Rendering computes the document, printing turns it into a page list, and small
 * readers fetch each value by key, so a gap in the document prints as a dash or blank instead of
 * stopping the report. The draw functions share one canvas whose cursor runs down the page in
 * millimetres; they depend on call order, because some leave a fresh page behind and others open
 * their own. Totals and results are printed as the document gives them, never summed again here.
 */
#include "annual_report/report_pdf.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "core/date.hpp"

#include "core/timestamp.hpp"

namespace tallvane::annual_report {

namespace {

using core::json::Json;

// Heights count upward from the foot of the page, so the cursor falls from 280 to 25: 255 mm of
// body text per page.
constexpr float kReportPdfBottomMm = 25.0F;
constexpr float kReportPdfTopMm = 280.0F;
constexpr float kReportPdfLabelX = 20.0F;
constexpr float kReportPdfAccountX = 24.0F;
constexpr float kReportPdfCurrentX = 145.0F;
constexpr float kReportPdfPreviousX = 175.0F;
// Counted in bytes, not characters: an accented letter takes two in UTF-8, so a line with many of
// them wraps a little earlier.
constexpr std::size_t kReportPdfLineBytes = 95;
// One category of the asset schedule, kept together on a page.
constexpr float kReportPdfCategoryRoom = 70.0F;
// One stakeholder takes 3 + 6 mm of heading, six rows of 5 mm and 4 mm of space after, 43 mm in
// all, so the block fits once this room is there.
constexpr float kReportPdfStakeholderRoom = 45.0F;

// The document is read by key: a member that is missing or of another JSON
// type falls back to empty text, zero, false or an empty list.
const Json& report_member(const Json& object, std::string_view key) {
  // Static, so the returned reference stays valid after the call. Being null and not an object, it
  // can be passed in again: a chain such as balance, then check, ends in null when either step is
  // missing.
  static const Json kAbsent;
  if (!object.is_object()) return kAbsent;
  auto it = object.find(std::string(key));
  return it == object.end() ? kAbsent : *it;
}

// The fallback stands in for a missing or non-text member only; a member that holds empty text is
// returned empty.
std::string report_text(const Json& object, std::string_view key, std::string_view fallback = "") {
  const Json& v = report_member(object, key);
  return v.is_string() ? v.get<std::string>() : std::string(fallback);
}

// Amounts are decimal texts; a number, null or unreadable text counts as zero.
core::Decimal report_amount(const Json& object, std::string_view key) {
  const Json& v = report_member(object, key);
  if (!v.is_string()) return core::Decimal();
  auto parsed = core::Decimal::parse(v.get<std::string>());
  return parsed ? *parsed : core::Decimal();
}

// A missing or unreadable amount becomes zero and so prints as "-", just like a real zero.
std::string pdf_printed_amount(const Json& object, std::string_view key) {
  return format_report_amount(report_amount(object, key));
}

bool report_flag(const Json& object, std::string_view key) {
  const Json& v = report_member(object, key);
  return v.is_boolean() && v.get<bool>();
}

const Json& report_list(const Json& object, std::string_view key) {
  // Shared and static for the same reason as the absent member: callers loop over the returned
  // reference, and an empty array makes that loop do nothing.
  static const Json kEmptyList = Json::array();
  const Json& v = report_member(object, key);
  return v.is_array() ? v : kEmptyList;
}

// The Dutch names of the months, as the report prints dates ("31 maart 2026").
constexpr std::array<std::string_view, 12> kReportMonthNames = {
    "januari", "februari", "maart",     "april",   "mei",      "juni",
    "juli",    "augustus", "september", "oktober", "november", "december"};

std::string report_day_month(const core::Date& date) {
  // Months count from 1 and the array from 0, so month 3 reads index 2, "maart". The day gets no
  // leading zero.
  return std::to_string(date.day()) + " " + std::string(kReportMonthNames[date.month() - 1]);
}

std::string report_full_date(const core::Date& date) {
  return report_day_month(date) + " " + std::to_string(date.year());
}

// The fiscal year's days as the report prints them, from the first and the
// last day the document gives; a document without them (or with unreadable
// ones) is read as a calendar year, 1 January to 31 December. A year that
// is not a calendar year is named by both calendar years it spans.
struct ReportYearDays {
  std::string first;           // "1 april"
  std::string last;            // "31 maart"
  std::string last_full;       // "31 maart 2026"
  std::string previous_full;   // the day before the first: "31 maart 2025"
  std::string year;            // "2025", or "2025/2026" for a year from April
  std::string previous_year;   // "2024", or "2024/2025"
  std::string span;            // "1 april 2025 tot en met 31 maart 2026"; "" for a calendar year
};

// Starts from the calendar-year wording and replaces it only when all the dates are usable, so
// calendar-year and fiscal-calendar wording for the days never mix in one report.
ReportYearDays report_year_days(const Json& document, std::int32_t fiscal_year) {
  const auto first = core::Date::parse(report_text(document, "fiscal_year_first_day"));
  const auto last = core::Date::parse(report_text(document, "fiscal_year_last_day"));
  // The balance date of the year before is the day before this year starts: 2025-04-01 gives
  // 2025-03-31. Stepping back a day can fail too, hence the third test below.
  const auto before = first ? first->add_days(-1) : std::nullopt;
  // Widened to 64 bits so that subtracting one cannot overflow, whatever 32-bit year the caller
  // passes.
  const std::int64_t year = fiscal_year;
  // The values follow the order of the struct's fields; reordering the fields without this list
  // would swap texts silently, since they are all strings.
  ReportYearDays days{"1 januari",
                      "31 december",
                      "31 december " + std::to_string(year),
                      "31 december " + std::to_string(year - 1),
                      std::to_string(year),
                      std::to_string(year - 1),
                      ""};
  if (!first || !last || !before) return days;
  days.first = report_day_month(*first);
  days.last = report_day_month(*last);
  days.last_full = report_full_date(*last);
  days.previous_full = report_full_date(*before);
  // Only a year that crosses New Year gets the double name: 2025-04-01 to 2026-03-31 becomes
  // "2025/2026", with "2024/2025" before it. Otherwise the name stays the fiscal year's number and
  // the span stays empty, which also leaves out the "Boekjaar" lines.
  if (first->year() != last->year()) {
    days.year = std::to_string(first->year()) + "/" + std::to_string(last->year());
    days.previous_year =
        std::to_string(first->year() - 1) + "/" + std::to_string(last->year() - 1);
    days.span = report_full_date(*first) + " tot en met " + days.last_full;
  }
  return days;
}

// Empty text is blank as well: nothing is found, so the search returns npos.
bool is_report_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// The words of one piece, split at runs of white space (ASCII white space and
// the Unicode spaces a note typed in an editor may hold).
std::size_t report_space_length(std::string_view s, std::size_t at) {
  // A plain char may be signed, and then a byte such as 0xC2 would be negative and match none of
  // the comparisons below.
  const auto b = static_cast<unsigned char>(s[at]);
  if (b == ' ' || (b >= '\t' && b <= '\r')) return 1;
  if (b == 0xC2 && at + 1 < s.size()) {
    const auto c = static_cast<unsigned char>(s[at + 1]);
    if (c == 0x85 || c == 0xA0) return 2;
  }
  // Near the end of the text substr returns fewer than three bytes, so the comparison simply fails
  // and needs no length test of its own.
  if (b == 0xE1 && s.substr(at, 3) == "\xE1\x9A\x80") return 3;
  if (b == 0xE3 && s.substr(at, 3) == "\xE3\x80\x80") return 3;
  if (b == 0xE2 && at + 2 < s.size() && static_cast<unsigned char>(s[at + 1]) == 0x80) {
    const auto c = static_cast<unsigned char>(s[at + 2]);
    // With the two bytes before it this covers U+2000 to U+200A, the line and paragraph separators
    // and the narrow no-break space. The zero-width space, U+200B, falls just outside, so it does
    // not split a word.
    if ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) return 3;
  }
  if (b == 0xE2 && s.substr(at, 3) == "\xE2\x81\x9F") return 3;
  return 0;
}

// The words are views into the piece, not copies, so the text behind it must outlive them.
// Leading, trailing and repeated spaces yield no empty words.
std::vector<std::string_view> report_words(std::string_view piece) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  // Holds npos while between words, and the index of the first byte while inside one.
  std::size_t start = std::string_view::npos;
  while (i < piece.size()) {
    const std::size_t space = report_space_length(piece, i);
    if (space > 0) {
      if (start != std::string_view::npos) words.push_back(piece.substr(start, i - start));
      start = std::string_view::npos;
      i += space;
    } else {
      if (start == std::string_view::npos) start = i;
      // Moving one byte at a time is enough for UTF-8: the bytes inside a multi-byte character
      // never equal the lead bytes tested for a space, so no character is cut in two.
      ++i;
    }
  }
  // A piece that ends in a word has no space after it to close that word, so it is added here.
  if (start != std::string_view::npos) words.push_back(piece.substr(start));
  return words;
}

// Prints one row per section and then the block's own total in bold below a rule. Calculated
// sections are bold too, which sets subtotals apart from plain sections.
void draw_section_list(ReportCanvas& canvas, const Json& block, std::string_view total_label) {
  for (const Json& section : report_list(block, "sections")) {
    canvas.draw_amount_row(
        report_text(section, "label"), pdf_printed_amount(section, "current_total"),
        pdf_printed_amount(section, "previous_total"), report_flag(section, "calculated"));
  }
  canvas.advance(1);
  // The cursor is read after the advance, which may have started a new page; the rule then lands
  // at the top of that page, still above the total.
  canvas.draw_rule(canvas.cursor());
  canvas.advance(4);
  canvas.draw_amount_row(total_label, pdf_printed_amount(block, "total_current"),
                         pdf_printed_amount(block, "total_previous"), true);
  canvas.advance(2);
}

// Goes through the same blocks as the section list but prints the accounts behind each section,
// closed by the section's total. A section without the detail flag, a calculated one or one
// without accounts is skipped, heading included.
void draw_account_details(ReportCanvas& canvas, const Json& block) {
  for (const Json& section : report_list(block, "sections")) {
    const Json& accounts = report_list(section, "accounts");
    if (!report_flag(section, "show_detail") || report_flag(section, "calculated") ||
        accounts.empty()) {
      continue;
    }
    const std::string label = report_text(section, "label");
    canvas.need(10);
    canvas.advance(2);
    canvas.draw_text(label, kReportPdfLabelX, canvas.cursor(), 10, true);
    canvas.advance(5);
    for (const Json& account : accounts) {
      canvas.need(6);
      // Read after the room test, since that may move to a new page, and kept for all three texts
      // so that they share one line.
      const float y = canvas.cursor();
      canvas.draw_text(
          report_text(account, "account_id") + "  " + report_text(account, "description"),
          kReportPdfAccountX, y, 9, false);
      canvas.draw_text(pdf_printed_amount(account, "current"), kReportPdfCurrentX, y, 9, false);
      canvas.draw_text(pdf_printed_amount(account, "previous"), kReportPdfPreviousX, y, 9, false);
      canvas.advance(5);
    }
    canvas.advance(1);
    canvas.draw_rule(canvas.cursor());
    canvas.advance(4);
    canvas.draw_amount_row("Totaal " + label, pdf_printed_amount(section, "current_total"),
                           pdf_printed_amount(section, "previous_total"), true);
    canvas.advance(3);
  }
}

// Expects an object with a current and a previous amount; when the whole object is missing, the
// row still prints, with two dashes.
void draw_result_row(ReportCanvas& canvas, std::string_view label, const Json& result) {
  canvas.draw_amount_row(label, pdf_printed_amount(result, "current"),
                         pdf_printed_amount(result, "previous"), true);
}

// Leaves the cursor where it was, so the caller must advance before drawing more or the next text
// lands on the heading.
void draw_sub_heading(ReportCanvas& canvas, std::string_view title) {
  canvas.draw_text(title, kReportPdfLabelX, canvas.cursor(), 11, true);
}

// A balance sheet that does not balance says so before anyone reads on: one
// line per year whose check the document marks as failed, with the
// difference, or the accounts left out of every section when the totals agree.
void draw_balance_warnings(ReportCanvas& canvas, const Json& document, const ReportYearDays& days) {
  const Json& check = report_member(report_member(document, "balance"), "check");
  const struct {
    std::string_view balanced;
    std::string_view diff;
    const std::string& day;
  } years[] = {{"balanced_current", "diff_current", days.last_full},
               {"balanced_previous", "diff_previous", days.previous_full}};
  bool first = true;
  for (const auto& year : years) {
    const Json& balanced = report_member(check, year.balanced);
    // Only an explicit false gives a warning; a missing flag or one of another type counts as
    // nothing to report.
    if (!balanced.is_boolean() || balanced.get<bool>()) continue;
    // The line before the warnings leaves the cursor on itself, so the first warning needs this
    // gap. Later ones follow 6 mm apart, and without a warning nothing moves.
    if (first) canvas.advance(14);
    first = false;
    const core::Decimal diff = report_amount(check, year.diff);
    std::string text = "Let op: de balans per " + year.day + " sluit niet";
    // A failed check with a zero difference points to accounts outside the sections. With a
    // difference of 12.50 the line ends in "(verschil activa en passiva 12,50)".
    text += diff.is_zero() ? ": rekeningen met een saldo buiten de rubrieken"
                           : " (verschil activa en passiva " + format_report_amount(diff) + ")";
    canvas.draw_text(text, kReportPdfLabelX, canvas.cursor(), 10, true);
    canvas.advance(6);
  }
}

// City and legal form are left out when empty, without leaving a hole, and the page ends by
// opening the next one for the balance sheet.
void draw_title_page(ReportCanvas& canvas, const Json& document, std::string_view company_name,
                     std::string_view generated_on, const ReportYearDays& days) {
  canvas.advance(40);
  canvas.draw_text(company_name, kReportPdfLabelX, canvas.cursor(), 22, true);
  canvas.advance(10);
  const std::string city = report_text(document, "company_city");
  if (!city.empty()) {
    canvas.draw_text(city, kReportPdfLabelX, canvas.cursor(), 14, false);
    canvas.advance(8);
  }
  const std::string legal_form = report_text(document, "legal_form");
  if (!legal_form.empty()) {
    canvas.draw_text(legal_form, kReportPdfLabelX, canvas.cursor(), 12, false);
    canvas.advance(20);
  } else {
    // A smaller gap than after a legal form, because there is no line above to stand clear of.
    canvas.advance(12);
  }
  canvas.draw_text("Jaarrekening " + days.year, kReportPdfLabelX, canvas.cursor(), 18, true);
  canvas.advance(12);
  if (!days.span.empty()) {
    canvas.draw_text("Boekjaar " + days.span, kReportPdfLabelX, canvas.cursor(), 10, false);
    canvas.advance(6);
  }
  canvas.draw_text("Gegenereerd op " + std::string(generated_on), kReportPdfLabelX, canvas.cursor(),
                   10, false);
  draw_balance_warnings(canvas, document, days);
  canvas.start_new_page();
}

// The accounts with an amount that sit in no section: their amounts are in
// neither the balance sheet nor the profit and loss account, so the reader
// sees which ones before signing.
void draw_unmapped_accounts(ReportCanvas& canvas, const Json& unmapped,
                            const ReportYearDays& days) {
  // Returns before any spacing, so a report without such accounts keeps its balance page
  // unchanged.
  if (!unmapped.is_array() || unmapped.empty()) return;
  canvas.advance(4);
  canvas.need(20);
  draw_sub_heading(canvas, "Niet in een rubriek opgenomen rekeningen");
  canvas.advance(6);
  canvas.draw_year_header(days.year, days.previous_year);
  for (const Json& account : unmapped) {
    canvas.draw_amount_row(
        report_text(account, "account_id") + " " + report_text(account, "description"),
        pdf_printed_amount(account, "current"), pdf_printed_amount(account, "previous"), false);
  }
}

// Expects to start on a fresh page and leaves one behind. The unmapped accounts come right after
// both sides, where a reader comparing the totals will meet them.
void draw_balance_sheet(ReportCanvas& canvas, const Json& balance, const Json& unmapped,
                        const ReportYearDays& days) {
  canvas.draw_section_heading("Balans per " + days.last_full);
  draw_sub_heading(canvas, "Activa");
  canvas.advance(6);
  canvas.draw_year_header(days.year, days.previous_year);
  draw_section_list(canvas, report_member(balance, "assets"), "Totaal activa");
  canvas.advance(4);
  // The sub-heading and the year header below it take 6 + 9 mm, so this room keeps them together
  // on one page.
  canvas.need(20);
  draw_sub_heading(canvas, "Passiva");
  canvas.advance(6);
  canvas.draw_year_header(days.year, days.previous_year);
  draw_section_list(canvas, report_member(balance, "liabilities"), "Totaal passiva");
  draw_unmapped_accounts(canvas, unmapped, days);
  canvas.start_new_page();
}

// Runs from revenue to the result before tax, each result row directly after the blocks it follows
// from. The results come from the document, so changing the order here changes the layout, not the
// figures.
void draw_profit_and_loss(ReportCanvas& canvas, const Json& pl, const ReportYearDays& days) {
  canvas.draw_section_heading("Winst- en verliesrekening over " + days.year);
  if (!days.span.empty()) {
    canvas.draw_text("Boekjaar " + days.span, kReportPdfLabelX, canvas.cursor(), 9, false);
    canvas.advance(6);
  }
  canvas.draw_year_header(days.year, days.previous_year);
  draw_section_list(canvas, report_member(pl, "revenue"), "Som der bedrijfsopbrengsten");
  draw_section_list(canvas, report_member(pl, "cost_of_sales"), "Inkoopwaarde van de omzet");
  draw_result_row(canvas, "Bruto-marge", report_member(pl, "gross_margin"));
  canvas.advance(3);
  draw_section_list(canvas, report_member(pl, "expenses"), "Som van de bedrijfskosten");
  draw_result_row(canvas, "Bedrijfsresultaat", report_member(pl, "operating_result"));
  canvas.advance(3);
  draw_section_list(canvas, report_member(pl, "financial"),
                    "Som van de financiele baten en lasten");
  draw_result_row(canvas, "Resultaat voor belastingen", report_member(pl, "result_before_tax"));
  canvas.start_new_page();
}

// All three headings are printed even without text, with a dash in place of a blank note. The page
// break at the end is what the notes to the balance sheet start on.
void draw_general_notes(ReportCanvas& canvas, const Json& texts) {
  canvas.draw_section_heading("Algemene toelichting");
  static constexpr std::pair<std::string_view, std::string_view> kNoteBlocks[] = {
      {"Aard van de bedrijfsactiviteiten", "business_activity"},
      {"Grondslagen van waardering", "valuation_principles"},
      {"Grondslagen van resultaatbepaling", "result_principles"}};
  for (const auto& [title, key] : kNoteBlocks) {
    canvas.need(15);
    canvas.advance(3);
    draw_sub_heading(canvas, title);
    canvas.advance(6);
    const std::string text = report_text(texts, key);
    if (!is_report_blank(text)) {
      canvas.draw_paragraph(text);
    } else {
      canvas.draw_text("\xE2\x80\x94", kReportPdfLabelX, canvas.cursor(), 9, false);
      canvas.advance(5);
    }
    canvas.advance(3);
  }
  canvas.start_new_page();
}

// A row with its amount in the current column only.
void draw_schedule_row(ReportCanvas& canvas, std::string_view label, const core::Decimal& amount,
                       bool bold = false) {
  // The previous column gets empty text, not a zero amount, which would print as "-".
  canvas.draw_amount_row(label, format_report_amount(amount), "", bold);
}

// The movements of each category from the first to the last day of the year:
// the book value at the start, purchases, disposals (their cost and the
// depreciation they carried leave together), the year's depreciation, and the
// book value at the end, so the column adds up.
void draw_asset_schedule(ReportCanvas& canvas, const Json& categories, const ReportYearDays& days) {
  // Only day and month, as in "Boekwaarde per 1 april"; the same suffix serves the cost,
  // depreciation and book-value rows.
  const std::string opening = " per " + days.first;
  const std::string closing = " per " + days.last;
  canvas.start_new_page();
  canvas.draw_section_heading("Mutatie-overzicht materiele vaste activa");
  for (const Json& category : categories) {
    // The last row starts 63 mm below this point and asks for 6 mm, so with 70 mm free all rows of
    // a category stay on one page.
    canvas.need(kReportPdfCategoryRoom);
    canvas.advance(3);
    draw_sub_heading(canvas, report_text(category, "name"));
    canvas.advance(6);
    draw_schedule_row(canvas, "Aanschafwaarde" + opening, report_amount(category, "opening_cost"));
    draw_schedule_row(canvas, "Afschrijvingen" + opening,
                      report_amount(category, "opening_depreciation"));
    draw_schedule_row(canvas, "Boekwaarde" + opening, report_amount(category, "opening_book_value"),
                      true);
    canvas.advance(2);
    draw_schedule_row(canvas, "(Des)investeringen/correcties",
                      report_amount(category, "additions"));
    // The document gives the disposed cost as a positive sum; it leaves the
    // book value, so it prints as a decrease.
    draw_schedule_row(canvas, "Desinvesteringen aanschafwaarde",
                      -report_amount(category, "disposals"));
    draw_schedule_row(canvas, "Desinvesteringen afschrijvingen",
                      report_amount(category, "disposals_depreciation"));
    // Printed with the sign the document gives; among the movements only the disposed cost is
    // turned round here.
    draw_schedule_row(canvas, "Afschrijvingen", report_amount(category, "depreciation_this_year"));
    canvas.advance(2);
    draw_schedule_row(canvas, "Aanschafwaarde" + closing, report_amount(category, "closing_cost"));
    draw_schedule_row(canvas, "Afschrijvingen" + closing,
                      report_amount(category, "closing_depreciation"));
    draw_schedule_row(canvas, "Boekwaarde" + closing, report_amount(category, "closing_book_value"),
                      true);
    // A text taken over as it stands, not run through the amount format; when it is missing the
    // row reads "0%".
    canvas.draw_amount_row("Afschrijvingspercentage",
                           report_text(category, "depreciation_pct", "0") + "%", "", false);
    canvas.advance(4);
  }
}

// Opens its own page and prints one block per stakeholder, from opening to closing balance. Signs
// are kept as the document has them; the "Af" and "Bij" labels change nothing in the amounts.
void draw_partner_capital(ReportCanvas& canvas, const Json& stakeholders,
                          const ReportYearDays& days) {
  canvas.start_new_page();
  canvas.draw_section_heading("Kapitaal-mutaties per belanghebbende");
  for (const Json& stakeholder : stakeholders) {
    canvas.need(kReportPdfStakeholderRoom);
    canvas.advance(3);
    draw_sub_heading(canvas, report_text(stakeholder, "name"));
    canvas.advance(6);
    // Without this member each amount reads as zero, so the stakeholder still appears, with a
    // column of dashes.
    const Json& m = report_member(stakeholder, "capital_mutation");
    draw_schedule_row(canvas, "Stand per " + days.first, report_amount(m, "opening_balance"));
    draw_schedule_row(canvas, "Af: opnamen", report_amount(m, "withdrawals"));
    draw_schedule_row(canvas, "Bij: stortingen", report_amount(m, "deposits"));
    draw_schedule_row(canvas, "Bij: rentevergoeding over boekjaar", report_amount(m, "interest"));
    draw_schedule_row(canvas, "Aandeel in resultaat over boekjaar",
                      report_amount(m, "share_of_result"));
    draw_schedule_row(canvas, "Stand per " + days.last, report_amount(m, "closing_balance"), true);
    canvas.advance(4);
  }
}

void draw_other_information(ReportCanvas& canvas, const Json& document, const Json& texts) {
  const Json& size = report_member(document, "company_size");
  // The continuity statement is printed only for the size classes "groot" and "middelgroot"; for
  // another or a missing class it stays out even when the text is filled in.
  const bool large = size.is_string() && (size.get<std::string>() == "groot" ||
                                          size.get<std::string>() == "middelgroot");
  const std::string destination = report_text(texts, "profit_destination");
  const std::string continuity = report_text(texts, "continuity_statement");
  const bool show_destination = !is_report_blank(destination);
  const bool show_continuity = large && !is_report_blank(continuity);
  // Must come before the page break, otherwise a report with neither text would end in a page
  // holding only its header and footer.
  if (!show_destination && !show_continuity) return;
  canvas.start_new_page();
  canvas.draw_section_heading("Overige gegevens");
  if (show_destination) {
    draw_sub_heading(canvas, "Bestemming van het resultaat");
    canvas.advance(6);
    canvas.draw_paragraph(destination);
  }
  if (show_continuity) {
    if (show_destination) canvas.advance(8);
    draw_sub_heading(canvas, "Continu\xC3\xAFteitsverklaring");
    canvas.advance(6);
    canvas.draw_paragraph(continuity);
  }
}

// The id stands in when the document has no name text, so title and page headers still identify
// the company.
std::string report_company_name(const Json& document, std::string_view company_id) {
  return report_text(document, "company_name", company_id);
}

}  // namespace

// Dutch notation with negatives in parentheses: -1234567.5 becomes "(1.234.567,50)". Only an exact
// zero prints "-". Further decimals are cut, not rounded, so 0.019 prints "0,01".
std::string format_report_amount(const core::Decimal& value) {
  if (value.is_zero()) return "-";
  // The canonical text of the cut value, padded to two decimals here: padding
  // by rescaling could leave the range for the largest values.
  const std::string plain = value.abs().trunc_dp(2).to_string();
  // A whole amount has no point: the search gives npos, the whole text is the integer part, and
  // the empty fraction is filled up to "00".
  const auto point = plain.find('.');
  const std::string whole = plain.substr(0, point);
  std::string fraction = point == std::string::npos ? "" : plain.substr(point + 1);
  fraction.resize(2, '0');
  std::string grouped;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // A dot goes in wherever the digits still to come are a multiple of three: in "1234567" before
    // the 2 and before the 5. The test on i keeps "123" from starting with a dot.
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped.push_back('.');
    grouped.push_back(whole[i]);
  }
  std::string text = grouped + "," + fraction;
  return value.is_negative() ? "(" + text + ")" : text;
}

// The first page gets its header and footer here, which also puts the cursor at the top; drawing
// can start at once without opening a page.
ReportCanvas::ReportCanvas(std::string header) : header_(std::move(header)) {
  draw_page_decorations();
}

// Places text at a given point without moving the cursor or checking for room; both are left to
// the caller.
void ReportCanvas::draw_text(std::string_view text, float x, float y, float size, bool bold) {
  current_.text(x, y, bold, size, std::string(text));
}

void ReportCanvas::draw_rule(float y) { current_.line(20, y, 190, y); }

// Starts a new page when the coming block would not fit and otherwise changes nothing. With the
// cursor at 31, a need of 6 ends exactly on 25 and stays; at 30 it breaks. It runs before drawing,
// because text already placed stays on its page.
void ReportCanvas::need(float mm) {
  if (cursor_ - mm < kReportPdfBottomMm) start_new_page();
}

void ReportCanvas::advance(float mm) {
  cursor_ -= mm;
  // The rest of the distance is dropped at a break: from 27, an advance of 4 gives 23, so the
  // cursor goes to the top of the next page, not 2 mm below it. Callers must therefore read the
  // cursor again after each advance.
  if (cursor_ < kReportPdfBottomMm) start_new_page();
}

// Breaks unconditionally, also on a page with no body text yet, so calling it twice in a row
// leaves a page with only header and footer.
void ReportCanvas::start_new_page() {
  pages_.push_back(std::move(current_));
  current_ = pdf::Page();
  // Raised before the decorations are drawn, since the footer prints this number.
  ++page_number_;
  draw_page_decorations();
}

// Header and footer lie outside the 280 to 25 range of the cursor, so body text placed at the
// cursor does not run into them. It also resets the cursor, which each new page relies on.
void ReportCanvas::draw_page_decorations() {
  draw_text(header_, kReportPdfLabelX, 287, 8, false);
  draw_rule(285);
  draw_text("Pagina " + std::to_string(page_number_), 175, 15, 8, false);
  cursor_ = kReportPdfTopMm;
}

void ReportCanvas::draw_section_heading(std::string_view title) {
  // The three advances below add up to 11.5 mm, so after this test none of them breaks the page
  // and the title keeps its rule.
  need(12);
  advance(4);
  draw_text(title, kReportPdfLabelX, cursor_, 13, true);
  advance(1.5F);
  draw_rule(cursor_);
  advance(6);
}

// Takes 9 mm and does not test for room itself; callers use it close below a heading or after
// asking for room.
void ReportCanvas::draw_year_header(std::string_view year, std::string_view previous_year) {
  draw_text(year, kReportPdfCurrentX, cursor_, 9, true);
  draw_text(previous_year, kReportPdfPreviousX, cursor_, 9, true);
  advance(5);
  draw_rule(cursor_);
  advance(4);
}

void ReportCanvas::draw_amount_row(std::string_view label, std::string_view current,
                                   std::string_view previous, bool bold) {
  // One more than the 5 mm the row uses, so the advance at its end does not itself start a page
  // and the three texts stay on one line.
  need(6);
  draw_text(label, kReportPdfLabelX, cursor_, 9, bold);
  draw_text(current, kReportPdfCurrentX, cursor_, 9, bold);
  draw_text(previous, kReportPdfPreviousX, cursor_, 9, bold);
  advance(5);
}

// Fills each line with as many words as fit and keeps the line breaks of the text; an empty line
// becomes a 3 mm gap. Other white space collapses to single spaces, and a long text runs on over
// as many pages as it needs.
void ReportCanvas::draw_paragraph(std::string_view text) {
  const auto write_line = [this](const std::string& line) {
    need(5);
    draw_text(line, kReportPdfLabelX, cursor_, 9, false);
    advance(4.5F);
  };
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    const std::string_view piece =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const auto words = report_words(piece);
    if (words.empty()) {
      advance(3);
    } else {
      std::string line(words.front());
      for (std::size_t i = 1; i < words.size(); ++i) {
        // The 1 is the joining space: a line of 90 bytes takes a word of 4 (95) but not one of 5
        // (96). A single word longer than the limit gets a line of its own and is not cut.
        if (line.size() + 1 + words[i].size() > kReportPdfLineBytes) {
          write_line(line);
          line.assign(words[i]);
        } else {
          line.push_back(' ');
          line.append(words[i]);
        }
      }
      write_line(line);
    }
    // Tested after the piece is written, so the text behind the last line break is printed too.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

// Ends the canvas: the page in progress is added, as no page break will do it, and the whole list
// is moved out. Nothing should be drawn afterwards.
std::vector<pdf::Page> ReportCanvas::finish() {
  pages_.push_back(std::move(current_));
  current_ = pdf::Page();
  return std::move(pages_);
}

// Sets the order of the report. Optional parts open their own page, so leaving one out leaves no
// empty page behind.
std::vector<pdf::Page> annual_report_pdf_pages(const Json& document, std::string_view company_id,
                                               std::int32_t fiscal_year,
                                               std::string_view generated_on) {
  const std::string name = report_company_name(document, company_id);
  const std::string city = report_text(document, "company_city");
  constexpr std::string_view kDash = " \xE2\x80\x94 ";
  const ReportYearDays days = report_year_days(document, fiscal_year);
  std::string header = name;
  if (!city.empty()) header.append(kDash).append(city);
  // The finished header reads "name — city — Jaarrekening 2025", without the city part when there
  // is none. It must be complete before the canvas is made, as the first page is decorated at
  // once.
  header.append(kDash).append("Jaarrekening ").append(days.year);
  ReportCanvas canvas(header);
  const Json& balance = report_member(document, "balance");
  const Json& pl = report_member(document, "profit_loss");
  const Json& texts = report_member(document, "texts");

  draw_title_page(canvas, document, name, generated_on, days);
  draw_balance_sheet(canvas, balance, report_member(document, "unmapped_accounts"), days);
  draw_profit_and_loss(canvas, pl, days);
  draw_general_notes(canvas, texts);

  // No page break here: the general notes have just left a fresh page.
  canvas.draw_section_heading("Toelichting op de balans per " + days.last_full);
  draw_account_details(canvas, report_member(balance, "assets"));
  draw_account_details(canvas, report_member(balance, "liabilities"));

  const Json& categories = report_list(report_member(document, "fixed_assets"), "categories");
  if (!categories.empty()) draw_asset_schedule(canvas, categories, days);
  const Json& stakeholders = report_list(document, "stakeholders");
  if (!stakeholders.empty()) draw_partner_capital(canvas, stakeholders, days);

  const std::string obligations = report_text(texts, "off_balance_obligations");
  if (!is_report_blank(obligations)) {
    canvas.start_new_page();
    canvas.draw_section_heading("Niet in de balans opgenomen verplichtingen");
    canvas.draw_paragraph(obligations);
  }

  canvas.start_new_page();
  canvas.draw_section_heading("Toelichting op de winst- en verliesrekening over " + days.year);
  // The same order as in the account itself; the result rows have no sections and so no details.
  for (std::string_view key : {"revenue", "cost_of_sales", "expenses", "financial"}) {
    draw_account_details(canvas, report_member(pl, key));
  }
  draw_other_information(canvas, document, texts);
  return canvas.finish();
}

std::string annual_report_pdf_title(const Json& document, std::string_view company_id,
                                    std::int32_t fiscal_year) {
  return "Jaarrekening " + report_year_days(document, fiscal_year).year + " \xE2\x80\x94 " +
         report_company_name(document, company_id);
}

// Uses the plain fiscal year, not the printed name of the year: "2025/2026" would bring a slash
// into the file name.
std::string annual_report_pdf_file_name(std::int32_t fiscal_year, std::string_view company_id) {
  return "jaarrekening-" + std::to_string(fiscal_year) + "-" + std::string(company_id) + ".pdf";
}

// Works from a document already computed and needs no connection. Only the fiscal year is read
// from the options; the two switches matter when the document is computed.
storage::Result<AnnualReportPdf> print_annual_report_pdf(const core::json::Json& document,
                                                         const core::Clock& clock,
                                                         std::string_view company_id,
                                                         const AnnualReportOptions& options) {
  // The printed date comes from the clock at the time of printing, not from the document's
  // generated_at.
  const std::string generated_on = core::format_civil(clock.local_now(), "%d-%m-%Y");
  auto bytes = pdf::render_a4(
      annual_report_pdf_title(document, company_id, options.fiscal_year),
      annual_report_pdf_pages(document, company_id, options.fiscal_year, generated_on));
  if (!bytes) return std::unexpected(storage::DomainError::internal(bytes.error()));
  return AnnualReportPdf{std::move(*bytes),
                         annual_report_pdf_file_name(options.fiscal_year, company_id)};
}

storage::Result<AnnualReportPdf> render_annual_report_pdf(storage::Connection& conn,
                                                          const core::Clock& clock,
                                                          std::string_view company_id,
                                                          const AnnualReportOptions& options) {
  // The same options serve both steps, so the year in title and file name is the year of the
  // figures. A failure here is handed on unchanged and nothing is rendered.
  auto document = compute_annual_report_data(conn, clock, company_id, options);
  if (!document) return std::unexpected(std::move(document.error()));
  return print_annual_report_pdf(*document, clock, company_id, options);
}

}  // namespace tallvane::annual_report
