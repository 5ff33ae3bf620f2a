// The xlsx reader and the trial-balance reader that the opening-balance upload
// runs on it. Every sheet reads as rows of one length within the limits; an
// account row's amounts are decimals that print back to themselves; the
// proposal built from the sheet has decimal amounts too.
#include <string>
#include <variant>

#include "fuzz_support.hpp"
#include "sheets/brugstaat.hpp"
#include "sheets/xlsx_reader.hpp"

namespace tallvane::fuzz {
namespace {

void check_fuzz_amount_text(const std::optional<std::string>& text, std::string_view what) {
  if (!text) return;
  auto value = core::Decimal::parse(*text);
  fuzz_check(value.has_value(), what, "an amount that is no decimal: " + *text);
  if (value) check_decimal_round_trip(*value, what);
}

}  // namespace

int fuzz_xlsx(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(as_text(data, size));
  sheets::XlsxLimits limits;
  limits.max_rows = 2000;
  limits.max_columns = 64;
  auto workbook = sheets::Workbook::open(bytes, limits);
  if (workbook) {
    for (const std::string& name : workbook->sheet_names()) {
      auto rows = workbook->read_sheet(name);
      if (!rows) continue;
      fuzz_check(rows->size() <= limits.max_rows, "xlsx", "more rows than the limit");
      for (const sheets::Row& row : *rows) {
        fuzz_check(row.size() == rows->front().size(), "xlsx", "rows of unequal length");
        fuzz_check(row.size() <= limits.max_columns, "xlsx", "more columns than the limit");
      }
    }
  } else {
    fuzz_check(!workbook.error().empty(), "xlsx", "a refusal without a text");
  }

  auto sheet = sheets::read_brugstaat_workbook(bytes);
  if (!sheet) return 0;
  for (const sheets::AccountRow& row : sheet->rows) {
    check_fuzz_amount_text(row.interne, "brugstaat interne");
    check_fuzz_amount_text(row.correctie_begin, "brugstaat correctie");
    check_fuzz_amount_text(row.vjp, "brugstaat vjp");
    check_fuzz_amount_text(row.jaarrekening, "brugstaat jaarrekening");
  }
  sheets::ProposalConfig config;
  config.fiscal_year = sheet->detected_year.value_or(2024);
  config.tegen_rek_correctie = "0999";
  const sheets::Proposal proposal = sheets::build_brugstaat_proposal(*sheet, config);
  for (const sheets::ProposedEntry& entry : proposal.entries) {
    for (const sheets::ProposedLine& line : entry.lines) {
      check_fuzz_amount_text(line.debit, "proposal debit");
      check_fuzz_amount_text(line.credit, "proposal credit");
    }
  }
  return 0;
}

}  // namespace tallvane::fuzz
