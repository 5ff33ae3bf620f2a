// The identity of a staging line: the one key under which every writer of
// `bank_staging_lines` (the statement upload, the bank feeds) stores a bank
// line, so that reading the same statement again stores nothing twice while
// two real payments that look alike stay two lines.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "import_export/bank/records.hpp"

namespace tallvane::banking {

// What tells one bank line apart, as the texts written to its row.
struct StagingIdentity {
  std::string company_id;
  std::string statement_date;  // "%Y-%m-%d"
  std::string amount;          // staging_amount_text
  std::string side;            // "Credit" or "Debit"
  std::string description;
  std::string entry_reference;    // the bank's entry id, else its reference, else empty
  std::string counterparty_iban;  // as read, empty when none
  // How many earlier lines of the same statement have all the fields above
  // equal: the second of two identical payments on one day has 1.
  std::int64_t occurrence = 0;
  // The company's own account the line is on (the statement's), as
  // staging_own_account writes it: two own accounts may each carry the same
  // fee on the same day.
  std::string own_account{};
};

// The amount as stored: plain decimal text with its own scale ("12.50").
std::string staging_amount_text(const core::Decimal& amount);

// The entry id, else the reference, else none.
std::optional<std::string> staging_entry_reference(const import_export::bank::BankEntry& entry);

// An own account number as it takes part in the identity: without spaces,
// in capitals, so one account written two ways is one account.
std::string staging_own_account(std::string_view account);

// The identity of an entry of a statement of the own account `own_account`
// (occurrence 0).
StagingIdentity staging_identity_of(std::string_view company_id, std::string_view own_account,
                                    const import_export::bank::BankEntry& entry);

// The identity of a bank-feed transaction: the aggregator and its id alone,
// so a transaction fetched again is the same line ("psd2:<provider>:<id>";
// statement lines are stored under digests, which hold no colon).
std::string staging_feed_dedup_hash(std::string_view provider, std::string_view external_id);

// Where the line of `dedup_hash` came from: its bank feed ("psd2:<provider>")
// or "statement" for the statement uploads. A view into `dedup_hash`.
std::string_view staging_line_source(std::string_view dedup_hash);

// One bank movement as a staging line shows it, as far as telling whether
// two lines are the same movement seen twice goes.
struct StagingMovement {
  std::string source;       // staging_line_source
  std::string own_account;  // bank_account_iban as stored
  std::string date;
  std::string side;
  core::Decimal amount;
};

// Whether two lines are twins: one movement, once through a bank feed and
// once through a statement (or two feeds): different sources, the same date,
// side and amount, and the same own account. A feed names the account by the
// aggregator's id, which no statement carries, so a feed line agrees with any
// own account; two statements must name the same one. What the movement was
// for (a payout's reference) its caller checks in the descriptions.
bool staging_lines_twin(const StagingMovement& a, const StagingMovement& b);

// The texts of a bank line as far as telling a line read now from one
// stored earlier goes: a staging row's, or a line just read (whose reference
// an earlier reading may have left in its text or not read at all).
struct StagingLineTexts {
  std::string description;
  std::string counterparty_name;
  std::string counterparty_iban;
  std::string reference;
};

// How closely two lines' texts must agree to be one line read two ways.
enum class TextAgreement : std::uint8_t {
  // The same texts, but for letter case, blanks and punctuation.
  Same,
  // The same, or the texts of one wholly within the other's (one reading
  // took the other party out of the text, or read a column the other left
  // out), as whole words.
  Contained,
};

// Whether `stored`, a row stored earlier under another identity on the same
// date, side, amount and own account, is the line `read` as an earlier
// version of the reader read it: the texts agree as `agreement` asks,
// leaving out letter case, blanks, punctuation and the company's own accounts
// (`own_accounts`; an earlier reading took one for the text), the side that
// is contained holds some text, and the two do not name two other accounts
// (IBANs) none of which they share.
bool staging_texts_read_alike(const StagingLineTexts& stored, const StagingLineTexts& read,
                              const std::vector<std::string>& own_accounts,
                              TextAgreement agreement);

// A line's texts made ready for staging_texts_read_alike under one set of
// own accounts, so that a line compared with many stored rows (and a row
// with many lines) is taken apart once.
struct StagingTextsReading {
  std::vector<std::string> other_ibans;
  std::string reference;                        // squashed
  std::vector<std::string> fields;              // squashed, sorted, without the reference
  std::vector<std::vector<std::string>> words;  // each field's, without the reference
  std::vector<std::vector<std::string>> words_with_reference;
};
StagingTextsReading read_staging_texts(const StagingLineTexts& texts,
                                       const std::vector<std::string>& own_accounts);
// staging_texts_read_alike of two readings under the same own accounts.
bool staging_readings_alike(const StagingTextsReading& stored, const StagingTextsReading& read,
                            TextAgreement agreement);

// Whether a stored row's own account is `own_account`: the same account
// written another way (import_export::bank::same_own_account), a Dutch IBAN
// and its old account number, or both blank.
bool staging_own_accounts_alike(std::string_view stored, std::string_view own_account);

// SHA-256 over the fields, each written as its byte length, ":" and its
// bytes (so no text can run into the next field), as 64 lower-case
// hexadecimal digits.
std::string staging_dedup_hash(const StagingIdentity& identity);

// The hash lines were stored under before the own account took part: every
// field but `own_account`. A stored row with this hash is the same line when
// its `bank_account_iban` is the same own account (staging_own_account).
std::string staging_legacy_dedup_hash(const StagingIdentity& identity);

}  // namespace tallvane::banking
