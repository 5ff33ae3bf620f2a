// The titles the Dutch banks give the columns of their CSV exports, per
// built-in profile and field, in every language and layout each bank writes.
// One table for every bank: a file's heading is read by it, whatever the
// order of its columns.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import_export/bank/csv_bank.hpp"

namespace tallvane::import_export::bank {

namespace {

// Titles of one field; the unused places stay empty.
using TitleList = std::array<std::string_view, 8>;

struct BuiltinCsvTitles {
  std::string_view profile_id;
  TitleList date;
  TitleList amount;
  TitleList credit_debit;
  TitleList description;
  TitleList counterparty_name;
  TitleList counterparty_iban;
  TitleList reference;
  TitleList own_account;
  TitleList date_formats;
  TitleList balance_after = {};
  std::optional<std::uint32_t> balance_before_column = std::nullopt;
  std::optional<std::uint32_t> balance_after_column = std::nullopt;
  TitleList sequence = {};
  std::optional<std::uint32_t> sequence_column = std::nullopt;
  std::string_view own_account_bank_code = {};
};

// clang-format off
constexpr std::array<BuiltinCsvTitles, 8> kBuiltinCsvTitles = {{
    // The current export ("Datum";"Naam / Omschrijving";"Rekening";
    // "Tegenrekening";"Code";"Af Bij";"Bedrag (EUR)";"Mutatiesoort";
    // "Mededelingen"), its English form, and the savings export ("Datum";
    // "Omschrijving";"Rekening";"Rekening naam";"Tegenrekening";"Af Bij";
    // "Bedrag";...), which writes its dates as 2023-05-26, and in English
    // ("Date";"Description";"Account";"Account name";...;"Resulting
    // balance") as 2-10-2023.
    {"ing",
     {"Datum", "Date"},
     {"Bedrag (EUR)", "Bedrag", "Amount (EUR)", "Amount"},
     {"Af Bij", "Af/Bij", "Debit/credit"},
     {"Omschrijving", "Description", "Mededelingen", "Notifications"},
     {"Naam / Omschrijving", "Name / Description"},
     {"Tegenrekening", "Counterparty"},
     {},
     {"Rekening", "Account"},
     {"%Y-%m-%d", "%d-%m-%Y"},
     {"Saldo na mutatie", "Resulting balance", "Balance after mutation"}},
    // Dutch and English titles of the same 26 columns; the payment reference
    // joins the description, as it did before the titles were read.
    {"rabo",
     {"Datum", "Date"},
     {"Bedrag", "Amount"},
     {},
     {"Omschrijving-1", "Omschrijving-2", "Omschrijving-3", "Betalingskenmerk",
      "Description-1", "Description-2", "Description-3", "Payment Reference"},
     {"Naam tegenpartij", "Name Counterpty"},
     {"Tegenrekening IBAN/BBAN", "Counterpty IBAN/BBAN"},
     {},
     {"IBAN/BBAN"},
     {},
     {"Saldo na trn", "Bal After Bkng"},
     std::nullopt,
     7,
     {"Volgnr", "Seq No"},
     3},
    {"knab",
     {"Transactiedatum"},
     {"Bedrag"},
     {"CreditDebet"},
     {"Omschrijving"},
     {"Tegenrekeninghouder"},
     {"Tegenrekeningnummer"},
     {"Referentie"},
     {"Rekeningnummer"},
     {}},
    // Six columns ("Datum","Bedrag","Rekening","Tegenrekening","Naam",
    // "Omschrijving" and their English titles) and the seven of the export
    // with "Interest Date".
    {"bunq",
     {"Datum", "Date"},
     {"Bedrag", "Amount"},
     {},
     {"Omschrijving", "Description"},
     {"Naam", "Name"},
     {"Tegenrekening", "Counterparty"},
     {},
     {"Rekening", "Account"},
     {}},
    // TXT*.TAB has no heading: column 0 is the account number (converted to
    // its IBAN), 3 the balance before the line and 4 after it.
    {"abn", {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, 3, 4, {}, std::nullopt, "ABNA"},
    // De Volksbank's export has no heading either: column 8 is the balance
    // before the line (the balance after it follows from the amount).
    {"sns", {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, 8},
    {"asn", {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, 8},
    {"regiobank", {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, 8},
}};
// clang-format on

std::vector<std::string> csv_title_texts(const TitleList& titles) {
  std::vector<std::string> out;
  for (std::string_view t : titles) {
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

}  // namespace

CsvFieldTitles builtin_csv_field_titles(std::string_view profile_id) {
  CsvFieldTitles out;
  for (const BuiltinCsvTitles& t : kBuiltinCsvTitles) {
    if (t.profile_id != profile_id) continue;
    out.date = csv_title_texts(t.date);
    out.amount = csv_title_texts(t.amount);
    out.credit_debit = csv_title_texts(t.credit_debit);
    out.description = csv_title_texts(t.description);
    out.counterparty_name = csv_title_texts(t.counterparty_name);
    out.counterparty_iban = csv_title_texts(t.counterparty_iban);
    out.reference = csv_title_texts(t.reference);
    out.own_account = csv_title_texts(t.own_account);
    out.date_formats = csv_title_texts(t.date_formats);
    out.balance_after = csv_title_texts(t.balance_after);
    out.balance_before_column = t.balance_before_column;
    out.balance_after_column = t.balance_after_column;
    out.sequence = csv_title_texts(t.sequence);
    out.sequence_column = t.sequence_column;
    out.own_account_bank_code = std::string(t.own_account_bank_code);
  }
  return out;
}

}  // namespace tallvane::import_export::bank
