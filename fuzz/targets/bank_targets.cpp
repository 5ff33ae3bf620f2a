// The bank statement readers as the statement upload calls them: MT940,
// CAMT.053 and the bank CSV reader with the default layout and every built-in
// bank profile. A statement that reads has amounts that are valid decimals and
// dates that are real; a refusal is a coded error with a text.
#include <string>
#include <vector>

#include "core/json.hpp"
#include "fuzz_support.hpp"
#include "import_export/bank/camt053.hpp"
#include "import_export/bank/csv_bank.hpp"
#include "import_export/bank/mt940.hpp"
#include "storage/seed_bank_profiles.hpp"

namespace tallvane::fuzz {
namespace {

void check_bank_result(const storage::Result<import_export::bank::BankStatementFile>& result,
                       std::string_view reader) {
  if (result) {
    check_statement_file(*result);
    return;
  }
  fuzz_check(result.error().kind == storage::DomainError::Kind::Import ||
                 result.error().kind == storage::DomainError::Kind::Validation,
             reader, "a refusal that is no import or validation error");
  fuzz_check(!result.error().message.empty(), reader, "a refusal without a text");
}

// The layout the upload loads for a built-in profile row.
import_export::bank::BankCsvProfile fuzz_profile_from_builtin(
    const storage::BuiltinBankProfile& row) {
  import_export::bank::BankCsvProfile p;
  p.delimiter = row.delimiter.empty() ? ',' : row.delimiter.front();
  import_export::bank::set_profile_header_lines(p, row.has_header);
  p.date_column = static_cast<std::uint32_t>(row.date_column);
  p.date_format = std::string(row.date_format);
  p.amount_column = static_cast<std::uint32_t>(row.amount_column);
  p.description_column = static_cast<std::uint32_t>(row.description_column);
  auto column = [](std::optional<std::int32_t> c) -> std::optional<std::uint32_t> {
    if (!c) return std::nullopt;
    return static_cast<std::uint32_t>(*c);
  };
  p.counterparty_name_column = column(row.counterparty_name_column);
  p.counterparty_iban_column = column(row.counterparty_iban_column);
  p.reference_column = column(row.reference_column);
  p.amount_is_signed = row.amount_is_signed != 0;
  p.credit_debit_column = column(row.credit_debit_column);
  p.own_account_column = column(row.own_account_column);
  if (!row.description_titles.empty()) {
    p.description_titles =
        nlohmann::json::parse(row.description_titles).get<std::vector<std::string>>();
  }
  return p;
}

}  // namespace

int fuzz_mt940(const std::uint8_t* data, std::size_t size) {
  check_bank_result(import_export::bank::parse_mt940(as_text(data, size)), "mt940");
  return 0;
}

int fuzz_camt053(const std::uint8_t* data, std::size_t size) {
  check_bank_result(import_export::bank::parse_camt053(as_text(data, size)), "camt053");
  return 0;
}

int fuzz_bank_csv(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  check_bank_result(import_export::bank::parse_bank_csv(
                        text, import_export::bank::default_csv_profile(), "NL91ABNA0417164300"),
                    "bank csv");
  for (const storage::BuiltinBankProfile& row : storage::BUILTIN_BANK_PROFILES) {
    check_bank_result(import_export::bank::parse_bank_csv(text, fuzz_profile_from_builtin(row),
                                                          "NL91ABNA0417164300"),
                      row.id);
  }
  return 0;
}

}  // namespace tallvane::fuzz
