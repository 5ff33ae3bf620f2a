#include "banking/staging_identity.hpp"

#include <algorithm>

#include "core/password.hpp"

namespace tallvane::banking {

namespace {

void append_identity_field(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

// Every field but the own account, in the order lines were first stored by.
std::string legacy_identity_text(const StagingIdentity& identity) {
  std::string text;
  text.reserve(96 + identity.description.size() + identity.own_account.size());
  append_identity_field(text, identity.company_id);
  append_identity_field(text, identity.statement_date);
  append_identity_field(text, identity.amount);
  append_identity_field(text, identity.side);
  append_identity_field(text, identity.description);
  append_identity_field(text, identity.entry_reference);
  append_identity_field(text, identity.counterparty_iban);
  append_identity_field(text, std::to_string(identity.occurrence));
  return text;
}

// Letters and digits only, in lower case (bytes of other scripts kept), so
// that blanks, punctuation and a wrap in the text do not tell two readings
// apart.
std::string squashed_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      out += c;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

bool is_word_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The IBANs a text names, in capitals, leaving out the own accounts.
void add_other_ibans(std::string_view text, const std::vector<std::string>& own_accounts,
                     std::vector<std::string>& out) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && !is_word_char(text[pos])) ++pos;
    std::size_t end = pos;
    while (end < text.size() && is_word_char(text[end])) ++end;
    if (end > pos) {
      std::string word = staging_own_account(text.substr(pos, end - pos));
      const bool own = std::any_of(own_accounts.begin(), own_accounts.end(),
                                   [&](const std::string& account) {
                                     return staging_own_accounts_alike(account, word);
                                   });
      if (!own && import_export::bank::looks_like_iban(word)) out.push_back(std::move(word));
    }
    pos = end;
  }
}

std::vector<std::string> other_ibans(const StagingLineTexts& texts,
                                     const std::vector<std::string>& own_accounts) {
  std::vector<std::string> out;
  for (const std::string* text :
       {&texts.description, &texts.counterparty_name, &texts.counterparty_iban, &texts.reference}) {
    add_other_ibans(*text, own_accounts, out);
  }
  return out;
}

// The squashed texts that are not empty and not one of the own accounts;
// the reference only when `with_reference`.
std::vector<std::string> squashed_fields(const StagingLineTexts& texts,
                                         const std::vector<std::string>& own_squashed,
                                         bool with_reference) {
  std::vector<std::string> out;
  for (const std::string* text : {&texts.description, &texts.counterparty_name,
                                  &texts.counterparty_iban, &texts.reference}) {
    if (text == &texts.reference && !with_reference) continue;
    std::string field = squashed_text(*text);
    if (field.empty()) continue;
    if (std::find(own_squashed.begin(), own_squashed.end(), field) != own_squashed.end()) continue;
    out.push_back(std::move(field));
  }
  return out;
}

// A text's words: its runs of letters and digits, in lower case (bytes of
// other scripts count as letters), the own accounts left out.
using Words = std::vector<std::string>;

Words words_of(std::string_view text, const std::vector<std::string>& own_squashed) {
  Words out;
  std::string word;
  const auto flush = [&] {
    if (!word.empty() &&
        std::find(own_squashed.begin(), own_squashed.end(), word) == own_squashed.end()) {
      out.push_back(word);
    }
    word.clear();
  };
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      word += c;
    } else if (c >= 'A' && c <= 'Z') {
      word += static_cast<char>(c - 'A' + 'a');
    } else {
      flush();
    }
  }
  flush();
  return out;
}

// The words of each text that has any; the reference only when `with_reference`.
std::vector<Words> field_words(const StagingLineTexts& texts,
                               const std::vector<std::string>& own_squashed,
                               bool with_reference) {
  std::vector<Words> out;
  for (const std::string* text : {&texts.description, &texts.counterparty_name,
                                  &texts.counterparty_iban, &texts.reference}) {
    if (text == &texts.reference && !with_reference) continue;
    Words words = words_of(*text, own_squashed);
    if (!words.empty()) out.push_back(std::move(words));
  }
  return out;
}

// Whether the words of every field of `part` stand together, in their order,
// in one field of `whole`: whole words only, so "Factuur 12" is not within
// "Factuur 123". A part of fewer than four letters and digits tells nothing.
bool fields_within(const std::vector<Words>& part, const std::vector<Words>& whole) {
  std::size_t letters = 0;
  for (const Words& field : part) {
    for (const std::string& word : field) letters += word.size();
  }
  if (letters < 4) return false;
  return std::all_of(part.begin(), part.end(), [&](const Words& field) {
    return std::any_of(whole.begin(), whole.end(), [&](const Words& in) {
      return std::search(in.begin(), in.end(), field.begin(), field.end()) != in.end();
    });
  });
}

// A Dutch account number of up to ten digits and the IBAN made of it.
bool dutch_account_number_of(std::string_view number, std::string_view iban) {
  if (number.empty() || number.size() > 10 || iban.size() != 18 || !iban.starts_with("NL")) {
    return false;
  }
  if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  std::string_view tail = iban.substr(8);
  std::string_view digits = number;
  while (!tail.empty() && tail.front() == '0') tail.remove_prefix(1);
  while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
  return !digits.empty() && tail == digits;
}

}  // namespace

std::string staging_amount_text(const core::Decimal& amount) { return amount.to_string(); }

std::optional<std::string> staging_entry_reference(const import_export::bank::BankEntry& entry) {
  if (entry.entry_id && !entry.entry_id->empty()) return entry.entry_id;
  if (entry.reference && !entry.reference->empty()) return entry.reference;
  return std::nullopt;
}

std::string staging_own_account(std::string_view account) {
  std::string out;
  out.reserve(account.size());
  for (const char c : account) {
    if (c == ' ') continue;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

StagingIdentity staging_identity_of(std::string_view company_id, std::string_view own_account,
                                    const import_export::bank::BankEntry& entry) {
  StagingIdentity id;
  id.company_id = std::string(company_id);
  id.statement_date = entry.date.to_string();
  id.amount = staging_amount_text(entry.amount);
  id.side = std::string(import_export::bank::credit_debit_name(entry.credit_debit));
  id.description = entry.description;
  id.entry_reference = staging_entry_reference(entry).value_or("");
  id.counterparty_iban = entry.counterparty_iban.value_or("");
  id.own_account = staging_own_account(own_account);
  return id;
}

std::string staging_feed_dedup_hash(std::string_view provider, std::string_view external_id) {
  std::string hash = "psd2:";
  hash += provider;
  hash += ':';
  hash += external_id;
  return hash;
}

std::string_view staging_line_source(std::string_view dedup_hash) {
  if (!dedup_hash.starts_with("psd2:")) return "statement";
  return dedup_hash.substr(0, dedup_hash.find(':', 5));
}

bool staging_lines_twin(const StagingMovement& a, const StagingMovement& b) {
  if (a.source == b.source || a.date != b.date || a.side != b.side || a.amount != b.amount) {
    return false;
  }
  const bool a_feed = a.source != "statement";
  const bool b_feed = b.source != "statement";
  return a_feed || b_feed || staging_own_account(a.own_account) == staging_own_account(b.own_account);
}

std::string staging_legacy_dedup_hash(const StagingIdentity& identity) {
  return core::sha256_hex(legacy_identity_text(identity));
}

std::string staging_dedup_hash(const StagingIdentity& identity) {
  std::string text = legacy_identity_text(identity);
  append_identity_field(text, identity.own_account);
  return core::sha256_hex(text);
}

bool staging_own_accounts_alike(std::string_view stored, std::string_view own_account) {
  const std::string a = staging_own_account(stored);
  const std::string b = staging_own_account(own_account);
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  return import_export::bank::same_own_account(a, b) || dutch_account_number_of(a, b) ||
         dutch_account_number_of(b, a);
}

StagingTextsReading read_staging_texts(const StagingLineTexts& texts,
                                       const std::vector<std::string>& own_accounts) {
  StagingTextsReading out;
  out.other_ibans = other_ibans(texts, own_accounts);
  out.reference = squashed_text(texts.reference);
  std::vector<std::string> own_squashed;
  for (const std::string& account : own_accounts) {
    if (std::string s = squashed_text(account); !s.empty()) own_squashed.push_back(std::move(s));
  }
  // References take part only as the text the other reading may hold them in.
  out.fields = squashed_fields(texts, own_squashed, false);
  std::sort(out.fields.begin(), out.fields.end());
  out.words = field_words(texts, own_squashed, false);
  out.words_with_reference = field_words(texts, own_squashed, true);
  return out;
}

bool staging_readings_alike(const StagingTextsReading& stored, const StagingTextsReading& read,
                            TextAgreement agreement) {
  // Two references neither of which holds the other: two movements (two
  // equal direct debits of one party differ by their reference alone). One
  // reading may have run a reference on into the next field, so a reference
  // held in the other is still the same.
  if (!stored.reference.empty() && !read.reference.empty() &&
      stored.reference.find(read.reference) == std::string::npos &&
      read.reference.find(stored.reference) == std::string::npos) {
    return false;
  }
  // Two other parties' accounts: two movements too, whatever their texts say.
  if (!stored.other_ibans.empty() && !read.other_ibans.empty() &&
      std::none_of(stored.other_ibans.begin(), stored.other_ibans.end(),
                   [&](const std::string& iban) {
                     return std::find(read.other_ibans.begin(), read.other_ibans.end(), iban) !=
                            read.other_ibans.end();
                   })) {
    return false;
  }
  if (!read.fields.empty() && stored.fields == read.fields) return true;
  if (agreement == TextAgreement::Same) return false;
  return fields_within(stored.words, read.words_with_reference) ||
         fields_within(read.words, stored.words_with_reference);
}

bool staging_texts_read_alike(const StagingLineTexts& stored, const StagingLineTexts& read,
                              const std::vector<std::string>& own_accounts,
                              TextAgreement agreement) {
  return staging_readings_alike(read_staging_texts(stored, own_accounts),
                                read_staging_texts(read, own_accounts), agreement);
}

}  // namespace tallvane::banking
