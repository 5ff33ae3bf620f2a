// The annual report printed as an A4 PDF: a title page, the balance sheet,
// the profit and loss account, the notes, the fixed-asset schedule, the
// partners' capital and the other information, laid out from the report
// document (read by key, every member optional) with a top-down cursor on
// fixed millimetre positions: no table engine and no text measuring. Amounts
// start at two fixed columns; long texts wrap by counting UTF-8 bytes.
// The render computes the document itself, so the route and the accountant's
// workbench print the same report from the same arguments.
// Thread-safety: stateless functions; a ReportCanvas belongs to one render.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "annual_report/report_data.hpp"
#include "core/clock.hpp"
#include "core/decimal.hpp"
#include "core/json_write.hpp"
#include "pdf/pdf_document.hpp"
#include "storage/db.hpp"

namespace tallvane::annual_report {

// An amount as the report prints it: "-" for zero; otherwise the absolute
// value cut (not rounded) to two decimals, thousands grouped with "." and
// "," before the decimals, in parentheses when negative: -1234.5 gives
// "(1.234,50)", 1234567.891 gives "1.234.567,89".
std::string format_report_amount(const core::Decimal& value);

// The drawing state of one report: the finished pages, the page being drawn
// and the writing position in millimetres above the bottom edge. Every page
// carries the header line, a rule under it and "Pagina n". Writing happens
// between 280 mm and 25 mm: `need` and `advance` open a new page when a step
// would go below that.
class ReportCanvas {
 public:
  // Starts page 1, decorated, with the cursor at 280.
  explicit ReportCanvas(std::string header);

  float cursor() const { return cursor_; }
  std::uint32_t page_number() const { return page_number_; }

  void draw_text(std::string_view text, float x, float y, float size, bool bold);
  // A rule across the writing width (20 to 190 mm) at height y.
  void draw_rule(float y);
  // Opens a new page first when fewer than `mm` remain above the bottom limit.
  void need(float mm);
  // Moves the cursor down; opens a new page when it passes the bottom limit.
  void advance(float mm);
  void start_new_page();

  void draw_section_heading(std::string_view title);
  // The two year columns: the fiscal year and the year before it, as named.
  void draw_year_header(std::string_view year, std::string_view previous_year);
  void draw_amount_row(std::string_view label, std::string_view current, std::string_view previous,
                       bool bold);
  // The text in lines of at most 95 bytes, words kept whole; a line feed
  // starts a new piece, a blank piece leaves a 3 mm gap.
  void draw_paragraph(std::string_view text);

  // Closes the page being drawn; the canvas is spent afterwards.
  std::vector<pdf::Page> finish();

 private:
  void draw_page_decorations();

  std::string header_;
  std::vector<pdf::Page> pages_;
  pdf::Page current_;
  float cursor_ = 280.0F;
  std::uint32_t page_number_ = 1;
};

// The pages of the report document for `fiscal_year`; `company_id` stands in
// for a missing company name, `generated_on` is the date printed on the
// title page ("%d-%m-%Y"). Dates are the fiscal year's own days from the
// document ("Balans per 31 maart 2026", "Stand per 1 april"), 1 January to
// 31 December when it gives none; a year that is not a calendar year is
// named by the two calendar years it spans ("Winst- en verliesrekening over
// 2025/2026", the columns "2025/2026" and "2024/2025") with its days beneath
// ("Boekjaar 1 april 2025 tot en met 31 maart 2026"). A year whose balance
// check failed is named on the title page with its difference.
std::vector<pdf::Page> annual_report_pdf_pages(const core::json::Json& document,
                                               std::string_view company_id,
                                               std::int32_t fiscal_year,
                                               std::string_view generated_on);

// "Jaarrekening {year} — {company name}", the title stored in the PDF; the
// year named as the pages name it.
std::string annual_report_pdf_title(const core::json::Json& document, std::string_view company_id,
                                    std::int32_t fiscal_year);

// "jaarrekening-{year}-{company id}.pdf". The company id is passed on as it
// is: whoever puts the name in a header must make it safe there.
std::string annual_report_pdf_file_name(std::int32_t fiscal_year, std::string_view company_id);

struct AnnualReportPdf {
  std::string bytes;
  std::string file_name;
};

// Computes the company's report with the options and prints it; the title
// page is dated today by `clock`'s local time. A failure of the computation
// comes back unchanged; Internal when the PDF cannot be written.
// Prints a report document computed by compute_annual_report_data: no
// database, so a caller that read the document can give its connection back
// first. Internal when the PDF cannot be written.
storage::Result<AnnualReportPdf> print_annual_report_pdf(const core::json::Json& document,
                                                         const core::Clock& clock,
                                                         std::string_view company_id,
                                                         const AnnualReportOptions& options);

storage::Result<AnnualReportPdf> render_annual_report_pdf(storage::Connection& conn,
                                                          const core::Clock& clock,
                                                          std::string_view company_id,
                                                          const AnnualReportOptions& options);

}  // namespace tallvane::annual_report
