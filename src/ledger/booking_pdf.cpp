/*
 * Lays out a stored booking on A4 pages and renders them to PDF bytes. booking_pdf loads the
 * booking and the company name, booking_pdf_pages places the texts, and pdf::render_a4 makes the
 * document. Heights count from the bottom of the page, so the layout moves down by subtracting
 * from y. The totals are summed while the lines are placed and printed after the last one.
 */
#include "ledger/booking_pdf.hpp"

#include <utility>

#include "storage/companies.hpp"
#include "storage/transactions_repo.hpp"

namespace tallvane::ledger {

namespace {

using core::Decimal;
using storage::DebitCredit;

// From 223 in steps of 5 the first page holds 39 lines, the last at 33, because 28 is below the
// limit of 30. A continuation page starts at 259 and holds 46, the last at 34.
constexpr double kFirstRowY = 223;
constexpr double kRowStep = 5;
constexpr double kLowestRowY = 30;
// Continuation pages start their table higher up.
constexpr double kNextPageFirstRowY = 259;

// The x positions must match those of the rows and totals in booking_pdf_pages. The heads stand 8
// above the first row: 231 over 223, and 267 over 259.
void column_heads(pdf::Page& page, double y) {
  page.text(20, y, true, 9, "#");
  page.text(30, y, true, 9, "Rekening");
  page.text(65, y, true, 9, "Omschrijving");
  page.text(140, y, true, 9, "Debet");
  page.text(165, y, true, 9, "Credit");
  page.line(20, y - 3, 190, y - 3);
}

}  // namespace

std::string pdf_amount(const Decimal& amount) {
  const Decimal cut = amount.trunc_dp(2);
  std::string text = cut.to_string();
  // The cut value can have fewer than two decimals, so its scale decides how many zeros to add:
  // 12.5 has scale 1 and becomes "12.50".
  if (cut.scale() == 0) return text + ".00";
  if (cut.scale() == 1) return text + "0";
  return text;
}

// The result points into `text` and must not outlive it. With "aé" (three bytes) and a limit of 2,
// the first byte dropped is the second half of é, so the end moves back to 1 and "a" is left.
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::vector<pdf::Page> booking_pdf_pages(std::string_view company_name,
                                         const storage::Transaction& t,
                                         std::string_view printed_at) {
  std::vector<pdf::Page> pages(1);
  pdf::Page* page = &pages.back();
  page->text(20, 277, true, 16, std::string(company_name));
  page->line(20, 267, 190, 267);
  page->text(20, 259, true, 14, "Boeking #" + std::to_string(t.id));
  page->text(20, 251, false, 10, "Datum: " + t.date.to_string());
  page->text(100, 251, false, 10, "Dagboek: " + t.journal_id);
  page->text(20, 246, false, 10,
             "Periode: " + std::to_string(t.period_number) +
                 " / Boekjaar: " + std::to_string(t.fiscal_year));
  page->text(20, 241, false, 10, "Omschrijving: " + t.description);
  column_heads(*page, 231);
  Decimal debit_total;
  Decimal credit_total;
  double y = kFirstRowY;
  for (const auto& line : t.lines) {
    if (y < kLowestRowY) {
      // Adding a page can move the existing ones in memory, so the pointer must be fetched again.
      pages.emplace_back();
      page = &pages.back();
      page->text(20, 277, true, 14,
                 "Boeking #" + std::to_string(t.id) + " (vervolg, blad " +
                     std::to_string(pages.size()) + ")");
      column_heads(*page, 267);
      y = kNextPageFirstRowY;
    }
    page->text(20, y, false, 9, std::to_string(line.line_nr));
    page->text(30, y, false, 9, line.account_id);
    page->text(65, y, false, 9, std::string(cut_utf8(line.description, 40)));
    // A zero amount leaves both columns blank, while a total of zero still prints as "0.00".
    if (!line.amount.is_zero()) {
      page->text(line.debit_credit == DebitCredit::Debit ? 140 : 165, y, false, 9,
                 pdf_amount(line.amount));
    }
    if (line.debit_credit == DebitCredit::Debit) {
      // The full amount is added, not the printed one: two lines of 1.005 print as 1.00 each but
      // total 2.01.
      debit_total = debit_total.checked_add(line.amount).value_or(debit_total);
    } else {
      credit_total = credit_total.checked_add(line.amount).value_or(credit_total);
    }
    y -= kRowStep;
  }
  // The totals need the closing rule and one row below the table.
  if (y - 7 < 15) {
    pages.emplace_back();
    page = &pages.back();
    y = kNextPageFirstRowY;
  }
  page->line(20, y - 2, 190, y - 2);
  page->text(65, y - 7, true, 9, "Totaal");
  page->text(140, y - 7, true, 9, pdf_amount(debit_total));
  page->text(165, y - 7, true, 9, pdf_amount(credit_total));
  // Done last, when the pages are complete, so continuation pages get the footer too.
  for (auto& p : pages) p.text(20, 10, false, 7, "Gegenereerd op " + std::string(printed_at));
  return pages;
}

storage::Result<std::string> booking_pdf(storage::Connection& conn, std::string_view company_id,
                                         std::int64_t id, std::string_view printed_at) {
  auto loaded = storage::get_transaction(conn, company_id, id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) {
    return std::unexpected(storage::DomainError::not_found("Transaction", std::to_string(id)));
  }
  // The company's name heads the page; its id when it has none.
  auto name = storage::company_name_or_id(conn, company_id);
  if (!name) return std::unexpected(std::move(name.error()));
  auto bytes = pdf::render_a4("Boeking " + std::to_string(id),
                              booking_pdf_pages(*name, **loaded, printed_at));
  if (!bytes) return std::unexpected(storage::DomainError::internal(bytes.error()));
  return std::move(*bytes);
}

}  // namespace tallvane::ledger
