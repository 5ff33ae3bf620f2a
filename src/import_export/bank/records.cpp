/*
 * Turns what a statement reader filled in into the upload's JSON, and holds the account tests and
 * figure checks that go with it. The file writer calls the statement writer for each statement,
 * which in turn calls the entry writer for its lines; a check that the caller does not hand in is
 * computed on the way. The account tests rest on one comparison key, so two spellings of an
 * account count as equal wherever they are compared. Nothing here keeps state between calls, and a
 * missing or overflowing figure ends as null, not as an error.
 */
#include "import_export/bank/records.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>
#include <utility>
#include <string>

namespace tallvane::import_export::bank {

namespace {

// An absent value becomes a JSON null, so the member still appears in the object and readers of
// the JSON can count on its name being there.
nlohmann::ordered_json bank_text_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

nlohmann::ordered_json bank_date_or_null(const std::optional<core::Date>& date) {
  if (!date) return nullptr;
  return date->to_string();
}

// The countries that issue IBANs.
constexpr std::string_view kIbanCountries =
    "AD AE AL AT AZ BA BE BG BH BI BR BY CH CR CY CZ DE DJ DK DO EE EG ES FI FK FO FR GB GE GI "
    "GL GR GT HN HR HU IE IL IQ IS IT JO KW KZ LB LC LI LT LU LV LY MC MD ME MK MN MR MT MU NI "
    "NL NO OM PK PL PS PT QA RO RS RU SA SC SD SE SI SK SM SO ST SV TL TN TR UA VA VG XK YE";

bool is_iban_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_iban_digit(char c) { return c >= '0' && c <= '9'; }

// Capitals, without blanks and without a prefix up to the last "/".
std::string own_account_key(std::string_view account) {
  // The last "/" counts, so "TRIODOSBANK/nl00 bank 0123456789" becomes "NL00BANK0123456789". A
  // text that ends in "/" leaves an empty key.
  const std::size_t slash = account.rfind('/');
  if (slash != std::string_view::npos) account.remove_prefix(slash + 1);
  std::string key;
  key.reserve(account.size());
  for (const char c : account) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    // Folds a-z by hand, so the result does not depend on the locale; other bytes stay as they
    // are.
    key.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return key;
}

}  // namespace

// The length test comes first because the lines below index the first four characters. 15 to 34 is
// the country and two digits (4) plus 11 to 30 more. The country is looked up as a substring of
// the blank-separated list: since both characters are already known to be capitals, a match cannot
// run across a blank, so "EA" is not found in "AE AL". Keep a blank between countries, also where
// the list breaks over two literals.
bool looks_like_iban(std::string_view text) {
  if (text.size() < 15 || text.size() > 34) return false;
  if (!is_iban_upper(text[0]) || !is_iban_upper(text[1]) || !is_iban_digit(text[2]) ||
      !is_iban_digit(text[3]) || kIbanCountries.find(text.substr(0, 2)) == std::string_view::npos) {
    return false;
  }
  return std::all_of(text.begin() + 4, text.end(),
                     [](char c) { return is_iban_upper(c) || is_iban_digit(c); });
}

bool same_own_account(std::string_view account, std::string_view own_account) {
  const std::string a = own_account_key(account);
  // Testing one key for emptiness is enough: when the other one is empty, it differs from a
  // non-empty key anyway.
  return !a.empty() && a == own_account_key(own_account);
}

// Walks the text word by word; `end` lies past `start`, so every turn moves on. With a blank
// `own_account` the comparison is false for every word, so the first IBAN found counts as another
// account. Because a blank ends a word, an IBAN written in groups of four is not recognised here.
bool text_names_another_account(std::string_view text, std::string_view own_account) {
  constexpr std::string_view kWordBreaks = " \t\r\n/:,;.()-";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = text.find_first_not_of(kWordBreaks, pos);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find_first_of(kWordBreaks, start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(start, end - start);
    if (looks_like_iban(word) && !same_own_account(word, own_account)) return true;
    pos = end;
  }
  return false;
}

std::string_view source_format_name(SourceFormat format) {
  switch (format) {
    case SourceFormat::Camt053:
      return "Camt053";
    case SourceFormat::Mt940:
      return "Mt940";
    case SourceFormat::Csv:
      return "Csv";
  }
  // Reached for a value outside the enumerators. The switch has no default, so a compiler can warn
  // when a new format is added without a name.
  return "Csv";
}

std::string_view credit_debit_name(CreditDebit direction) {
  return direction == CreditDebit::Debit ? "Debit" : "Credit";
}

void set_period_from_entries(BankStatement& statement) {
  if (statement.entries.empty()) {
    // Clears dates set earlier, so a statement without lines does not keep an old period.
    statement.from_date.reset();
    statement.to_date.reset();
    return;
  }
  statement.from_date = statement.entries.front().date;
  statement.to_date = statement.entries.back().date;
}

// The JSON type keeps the order of insertion, so the order of these assignments is the order of
// the members in the answer. Moving a line changes the output.
nlohmann::ordered_json bank_entry_to_json(const BankEntry& entry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["entry_id"] = bank_text_or_null(entry.entry_id);
  out["date"] = entry.date.to_string();
  out["value_date"] = bank_date_or_null(entry.value_date);
  // Written as text, so the amount does not pass through a binary double and keeps its decimals
  // exactly.
  out["amount"] = entry.amount.to_string();
  out["credit_debit"] = std::string(credit_debit_name(entry.credit_debit));
  out["counterparty_name"] = bank_text_or_null(entry.counterparty_name);
  out["counterparty_iban"] = bank_text_or_null(entry.counterparty_iban);
  out["counterparty_bic"] = bank_text_or_null(entry.counterparty_bic);
  out["description"] = entry.description;
  out["reference"] = bank_text_or_null(entry.reference);
  out["transaction_type"] = bank_text_or_null(entry.transaction_type);
  out["matched_relation_id"] = bank_text_or_null(entry.matched_relation_id);
  out["matched_account_id"] = bank_text_or_null(entry.matched_account_id);
  const double confidence = static_cast<double>(entry.match_confidence);
  if (std::isfinite(confidence)) {
    out["match_confidence"] = confidence;
  } else {
    // JSON has no form for NaN or infinity.
    out["match_confidence"] = nullptr;
  }
  out["booked"] = entry.booked;
  if (entry.matched_invoice_ref) out["matched_invoice_ref"] = *entry.matched_invoice_ref;
  if (entry.match_open_item_reason) {
    out["match_open_item_reason"] = *entry.match_open_item_reason;
  }
  if (!entry.matched_open_items.empty()) {
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const SettledItem& item : entry.matched_open_items) {
      nlohmann::ordered_json one = nlohmann::ordered_json::object();
      one["invoice_ref"] = item.invoice_ref;
      one["amount"] = item.amount.to_string();
      items.push_back(std::move(one));
    }
    out["matched_open_items"] = std::move(items);
  }
  return out;
}

// Two independent checks. The balance check starts at the opening balance and runs through the
// lines: opening 100.00, a credit of 50.00 and a debit of 30.00 give 120.00, so a closing balance
// of 125.00 leaves a difference of 5.00. A positive difference means the closing balance is higher
// than the lines explain.
StatementCheck check_statement(const BankStatement& statement) {
  StatementCheck check;
  if (statement.opening_balance_given && statement.closing_balance_given) {
    std::optional<core::Decimal> sum = statement.opening_balance;
    for (const BankEntry& entry : statement.entries) {
      // A step that did not fit leaves no sum; going on would dereference an empty optional. The
      // difference then stays unset.
      if (!sum) break;
      sum = entry.credit_debit == CreditDebit::Credit ? sum->checked_add(entry.amount)
                                                      : sum->checked_sub(entry.amount);
    }
    if (sum) check.balance_difference = statement.closing_balance.checked_sub(*sum);
  }
  // A line's fields as read, the matcher's proposals left out.
  const auto key_of = [](const BankEntry& e) {
    // The tuple holds copies of the fields. The amount takes part as its text, so its scale counts
    // too: 1.5 and 1.50 are different keys.
    return std::tuple(e.entry_id, e.date, e.value_date, e.amount.to_string(), e.credit_debit,
                      e.counterparty_name, e.counterparty_iban, e.counterparty_bic, e.description,
                      e.reference, e.transaction_type);
  };
  std::set<decltype(key_of(std::declval<const BankEntry&>()))> seen;
  for (std::size_t i = 0; i < statement.entries.size(); ++i) {
    // An insert that adds nothing means an equal line came before. The first of the equal lines is
    // not reported: with the same line at 0, 2 and 5 the result is 2 and 5.
    if (!seen.insert(key_of(statement.entries[i])).second) check.repeated_lines.push_back(i);
  }
  return check;
}

nlohmann::ordered_json bank_statement_to_json(const BankStatement& statement,
                                              const StatementCheck* check) {
  // The check is computed only when the caller gives none; `c` then refers to whichever of the two
  // applies, and both live until the return.
  const StatementCheck own = check ? StatementCheck{} : check_statement(statement);
  const StatementCheck& c = check ? *check : own;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["account_iban"] = statement.account_iban;
  out["account_name"] = bank_text_or_null(statement.account_name);
  out["currency"] = statement.currency;
  if (statement.opening_balance_given) {
    out["opening_balance"] = statement.opening_balance.to_string();
  } else {
    out["opening_balance"] = nullptr;
  }
  if (statement.closing_balance_given) {
    out["closing_balance"] = statement.closing_balance.to_string();
  } else {
    out["closing_balance"] = nullptr;
  }
  out["from_date"] = bank_date_or_null(statement.from_date);
  out["to_date"] = bank_date_or_null(statement.to_date);
  // A closing balance alone is not enough: without an opening balance, or with a sum that did not
  // fit, there is no difference and agreement is unknown, which is null and not false.
  if (!statement.closing_balance_given || !c.balance_difference) {
    out["balances_agree"] = nullptr;
    out["balance_difference"] = nullptr;
  } else {
    out["balances_agree"] = c.balance_difference->is_zero();
    // Agreement is told by "balances_agree" alone, so a zero difference is written as null, not as
    // "0.00".
    if (c.balance_difference->is_zero()) {
      out["balance_difference"] = nullptr;
    } else {
      out["balance_difference"] = c.balance_difference->to_string();
    }
  }
  out["repeated_lines"] = c.repeated_lines;
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const auto& entry : statement.entries) entries.push_back(bank_entry_to_json(entry));
  out["entries"] = std::move(entries);
  return out;
}

nlohmann::ordered_json bank_statement_file_to_json(const BankStatementFile& file) {
  nlohmann::ordered_json statements = nlohmann::ordered_json::array();
  for (const auto& statement : file.statements) {
    statements.push_back(bank_statement_to_json(statement));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["statements"] = std::move(statements);
  out["source_format"] = std::string(source_format_name(file.source_format));
  return out;
}

}  // namespace tallvane::import_export::bank
