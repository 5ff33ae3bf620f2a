// The titles the Dutch banks give the columns of their CSV exports, per
// built-in profile and field, in every language and layout each bank writes.
// One table for every bank: a file's heading is read by it, whatever the
// order of its columns.
#include <array>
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
};

// clang-format off
constexpr std::array<BuiltinCsvTitles, 4> kBuiltinCsvTitles = {{
    // The current export ("Datum";"Naam / Omschrijving";"Rekening";
    // "Tegenrekening";"Code";"Af Bij";"Bedrag (EUR)";"Mutatiesoort";
    // "Mededelingen"), its English form, and the savings export ("Datum";
    // "Omschrijving";"Rekening";"Rekening naam";"Tegenrekening";"Af Bij";
    // "Bedrag";...), which writes its dates as 2023-05-26.
    {"ing",
     {"Datum", "Date"},
     {"Bedrag (EUR)", "Bedrag", "Amount (EUR)", "Amount"},
     {"Af Bij", "Af/Bij", "Debit/credit"},
     {"Omschrijving", "Mededelingen", "Notifications"},
     {"Naam / Omschrijving", "Name / Description"},
     {"Tegenrekening", "Counterparty"},
     {},
     {"Rekening", "Account"},
     {"%Y-%m-%d"}},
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
     {}},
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
  }
  return out;
}

}  // namespace tallvane::import_export::bank
