// xaf::ParsedAuditfile — what reading an audit file gives, whichever version
// the file had (XAF 3.2 or the older CLAIR 2.x): the header, the company's
// identity, the master data, the bookings with their lines, the opening
// balance and the totals the file declares. Plain data: dates are dates,
// amounts exact decimals, letters and names enumeration values; identifiers
// trimmed. Nothing in it has been compared with the database or with the rest
// of the file (a line's account need not be in `ledger_accounts`, the declared
// totals need not match the lines).
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "storage/records/enums.hpp"
#include "storage/records/relation.hpp"

namespace tallvane::xaf {

// The file header. The dates stay the file's texts: only the preview shows
// them, and a CLAIR file's are checked by its conversion.
struct ParsedHeader {
  std::int32_t fiscal_year = 0;
  std::string start_date;
  std::string end_date;
  std::string cur_code;
  std::string date_created;
  std::string software_desc;
  std::string software_version;

  friend bool operator==(const ParsedHeader&, const ParsedHeader&) = default;
};

// A customer or supplier. Optional texts are absent, never present and blank.
struct ParsedRelation {
  std::string id;
  std::string name;
  std::optional<std::string> contact;
  std::optional<std::string> telephone;
  std::optional<std::string> fax;
  std::optional<std::string> email;
  std::optional<std::string> website;
  std::optional<std::string> commerce_nr;
  std::optional<std::string> tax_registration_country;
  std::optional<std::string> tax_ident;
  storage::Address street_address;
  std::optional<storage::Address> postal_address;
  std::vector<storage::BankAccount> bank_accounts;

  friend bool operator==(const ParsedRelation&, const ParsedRelation&) = default;
};

struct ParsedLedgerAccount {
  std::string id;
  std::string description;
  storage::AccountType account_type = storage::AccountType::Balance;
  // Filled only from a CLAIR file's account type text.
  std::optional<std::string> category;
  std::optional<std::string> rgs_code;

  friend bool operator==(const ParsedLedgerAccount&, const ParsedLedgerAccount&) = default;
};

// A VAT code has no rate in an audit file; whoever stores it supplies one.
struct ParsedVatCode {
  std::string id;
  std::string description;
  std::optional<std::string> to_pay_account_id;
  std::optional<std::string> to_claim_account_id;

  friend bool operator==(const ParsedVatCode&, const ParsedVatCode&) = default;
};

struct ParsedPeriod {
  std::uint8_t number = 0;
  std::string description;
  core::Date start_date;
  core::Date end_date;

  friend bool operator==(const ParsedPeriod&, const ParsedPeriod&) = default;
};

struct ParsedJournal {
  std::string id;
  std::string description;
  storage::JournalType journal_type = storage::JournalType::Memorial;

  friend bool operator==(const ParsedJournal&, const ParsedJournal&) = default;
};

// One booking line. `line_nr` is the file's text ("1", "0001", "A"): files
// number lines as they like, so a line is known by its position in `lines`.
struct ParsedTransactionLine {
  std::string line_nr;
  std::string account_id;
  std::string description;
  std::optional<std::string> doc_ref;
  core::Date effective_date;
  // As the file states it, sign included: a negative amount is not turned
  // around here.
  core::Decimal amount;
  storage::DebitCredit debit_credit = storage::DebitCredit::Debit;
  std::optional<std::string> relation_id;
  // Only XAF 3.2 files have one.
  std::optional<std::string> invoice_ref;

  friend bool operator==(const ParsedTransactionLine&, const ParsedTransactionLine&) = default;
};

// One booking. `nr` is the file's booking number as text ("2025-0001",
// "42"); the system numbers the bookings it stores itself.
struct ParsedTransaction {
  // The identifier of the journal that holds the booking, as read.
  std::string journal_id;
  std::string nr;
  std::string description;
  core::Date date;
  // 0 marks an opening booking in an XAF 3.2 file.
  std::uint8_t period_number = 0;
  std::vector<ParsedTransactionLine> lines;

  friend bool operator==(const ParsedTransaction&, const ParsedTransaction&) = default;
};

// One line of the opening balance.
struct ParsedOpeningLine {
  std::string line_nr;
  std::string account_id;
  core::Decimal amount;
  storage::DebitCredit debit_credit = storage::DebitCredit::Debit;

  friend bool operator==(const ParsedOpeningLine&, const ParsedOpeningLine&) = default;
};

// The balances the administration opened the year with (XAF 3.2
// `openingBalance`); the import books them as one opening booking dated `date`.
struct ParsedOpeningBalance {
  core::Date date;
  std::string description;
  std::int64_t lines_count = 0;
  core::Decimal total_debit;
  core::Decimal total_credit;
  std::vector<ParsedOpeningLine> lines;

  friend bool operator==(const ParsedOpeningBalance&, const ParsedOpeningBalance&) = default;
};

struct ParsedAuditfile {
  ParsedHeader header;
  std::string company_ident;
  std::string company_name;
  std::string tax_registration_country;
  std::string tax_reg_ident;
  std::vector<ParsedRelation> relations;
  std::vector<ParsedLedgerAccount> ledger_accounts;
  // Always empty for a CLAIR file.
  std::vector<ParsedVatCode> vat_codes;
  std::vector<ParsedPeriod> periods;
  std::vector<ParsedJournal> journals;
  // The first journal's bookings in file order, then the second's, and so on.
  std::vector<ParsedTransaction> transactions;
  // Absent when the file has none (always for a CLAIR file).
  std::optional<ParsedOpeningBalance> opening_balance;
  core::Decimal total_debit;
  core::Decimal total_credit;
  std::int64_t lines_count = 0;

  friend bool operator==(const ParsedAuditfile&, const ParsedAuditfile&) = default;
};

}  // namespace tallvane::xaf
