// import_export::bank records — what every statement reader (bank CSV, MT940,
// CAMT.053) produces from one file: a BankStatementFile with its statements
// and their entries, and the JSON form the statement upload answers with.
// The readers fill the entries; the matcher fills the five matching fields.
// Thread-safety: plain value types and stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"

namespace tallvane::import_export::bank {

// The reader that produced a file, in this order.
enum class SourceFormat : std::uint8_t { Camt053, Mt940, Csv };

// Credit: money received into the account; Debit: money paid out of it.
enum class CreditDebit : std::uint8_t { Credit, Debit };

// "Camt053", "Mt940", "Csv".
std::string_view source_format_name(SourceFormat format);
// "Credit", "Debit" — also the texts of staging lines.
std::string_view credit_debit_name(CreditDebit direction);

// One open invoice a line's amount settles, of several: the amount booked
// against it (its whole open amount).
struct SettledItem {
  std::string invoice_ref;
  core::Decimal amount;
};

// One line of a statement: one money movement on the account.
struct BankEntry {
  std::optional<std::string> entry_id;
  core::Date date;  // the date the line is stored and booked under
  std::optional<core::Date> value_date;
  core::Decimal amount;  // a magnitude as read; the direction is credit_debit
  CreditDebit credit_debit = CreditDebit::Credit;
  std::optional<std::string> counterparty_name;
  std::optional<std::string> counterparty_iban;  // as written in the file
  std::optional<std::string> counterparty_bic;
  std::string description;
  std::optional<std::string> reference;
  std::optional<std::string> transaction_type;
  // Written by the matcher; the readers leave them unset and 0.
  std::optional<std::string> matched_relation_id;
  std::optional<std::string> matched_account_id;
  float match_confidence = 0.0F;
  bool booked = false;
  std::optional<std::string> matched_invoice_ref;
  std::optional<std::string> match_open_item_reason;
  // A payment of several open invoices of the relation: each with its
  // amount (they add up to the line's), all on matched_account_id;
  // matched_invoice_ref is then unset. Empty: one invoice or none.
  std::vector<SettledItem> matched_open_items;
  // Not written out: the account is the fallback step's guess, which an
  // open-item proposal may replace.
  bool account_from_fallback = false;
};

// One statement of one bank account.
struct BankStatement {
  std::string account_iban;  // may be empty
  // The account as the file wrote it, where the reader wrote it another way
  // (an MT940 account number read as its IBAN); lines stored before were
  // stored under it. Not part of the JSON form.
  std::optional<std::string> account_as_written;
  std::optional<std::string> account_name;
  std::string currency = "EUR";  // three letters
  core::Decimal opening_balance;
  core::Decimal closing_balance;
  // Whether the file gives the opening balance (MT940's :60F:/:60M:,
  // CAMT.053's "OPBD", a CSV export's balance columns); one it does not
  // give is answered null, never as 0.
  bool opening_balance_given = false;
  // Whether the file gives the closing balance (MT940's :62F:/:62M:,
  // CAMT.053's "CLBD", a CSV export's balance column where its profile
  // knows one and the order of its lines can be told).
  bool closing_balance_given = false;
  std::optional<core::Date> from_date;
  std::optional<core::Date> to_date;
  std::vector<BankEntry> entries;  // file order
};

// The result of reading one file.
struct BankStatementFile {
  std::vector<BankStatement> statements;  // file order
  SourceFormat source_format = SourceFormat::Csv;
};

// An IBAN as the banks write it in a text: a country that issues them, two
// digits, then 11 to 30 capitals or digits (no check digits tested:
// statements of test accounts and masked exports carry numbers that do not
// pass them).
bool looks_like_iban(std::string_view text);

// Whether `text` names an account other than `own_account` (compared without
// blanks, in capitals, and without a bank's prefix such as "TRIODOSBANK/"):
// a word of it, between blanks and the punctuation "/:,;.()-", that reads as an
// IBAN in capitals.
bool text_names_another_account(std::string_view text, std::string_view own_account);

// Whether `account` is `own_account` written another way (blanks, letter
// case, a bank's prefix before a "/"). False when either is blank.
bool same_own_account(std::string_view account, std::string_view own_account);

// from_date and to_date from the first and the last entry in file order
// (not the earliest and latest); both unset without entries.
void set_period_from_entries(BankStatement& statement);

// What a statement's own figures say of it: the closing balance less the
// opening balance and the lines (money received added, paid taken off),
// none when the file gives no opening or closing balance (or the sum does
// not fit);
// and the positions (from 0) of the lines that repeat an earlier line of the
// statement in every field read. Nothing is refused for either.
struct StatementCheck {
  std::optional<core::Decimal> balance_difference;
  std::vector<std::size_t> repeated_lines;
};
StatementCheck check_statement(const BankStatement& statement);

// JSON objects with the members in field order. Decimals are strings with
// their own scale, dates "%Y-%m-%d", absent optionals null — except an entry's
// matched_invoice_ref and match_open_item_reason, which are left out when
// absent, and matched_open_items, written (as an array of objects with
// "invoice_ref" and "amount", the form of a booking's splits) only when it
// holds items. match_confidence is widened to a double and written in the shortest
// form that reads back (0.95 gives 0.949999988079071); not finite gives null.
nlohmann::ordered_json bank_entry_to_json(const BankEntry& entry);
// A statement's opening_balance and closing_balance are null when the file
// gives none; after
// to_date stand its check: "balances_agree" (null without a closing
// balance), "balance_difference" (null when they agree or without one) and
// "repeated_lines". `check` is the statement's own unless given (the check
// of its lines where they are written apart).
nlohmann::ordered_json bank_statement_to_json(const BankStatement& statement,
                                              const StatementCheck* check = nullptr);
nlohmann::ordered_json bank_statement_file_to_json(const BankStatementFile& file);

}  // namespace tallvane::import_export::bank
