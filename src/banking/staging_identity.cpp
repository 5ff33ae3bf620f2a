#include "banking/staging_identity.hpp"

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

}  // namespace tallvane::banking
