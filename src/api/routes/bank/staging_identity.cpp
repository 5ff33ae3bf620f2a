/*
 * Builds the identity of a bank entry within a company and turns it into a SHA-256 text by which
 * equal entries can be recognised. The fields are first brought to plain text, with absent ones as
 * empty, then joined in a fixed order and hashed.
 */
#include "api/routes/bank/staging_identity.hpp"

#include "core/password.hpp"

namespace tallvane::api::routes::bank {

namespace {

// The length in front keeps field borders apart: "ab","c" gives `2:ab1:c` and "a","bc" gives
// `1:a2:bc`, where plain joining would make both `abc`.
void append_identity_field(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

}  // namespace

std::string staging_amount_text(const core::Decimal& amount) { return amount.to_string(); }

// The entry's own id wins over its reference; an empty one counts as absent, so the next is tried.
std::optional<std::string> staging_entry_reference(const import_export::bank::BankEntry& entry) {
  if (entry.entry_id && !entry.entry_id->empty()) return entry.entry_id;
  if (entry.reference && !entry.reference->empty()) return entry.reference;
  return std::nullopt;
}

// Does not set `occurrence`; a caller that tells equal entries apart sets it before hashing.
StagingIdentity staging_identity_of(std::string_view company_id,
                                    const import_export::bank::BankEntry& entry) {
  StagingIdentity id;
  id.company_id = std::string(company_id);
  id.statement_date = entry.date.to_string();
  id.amount = staging_amount_text(entry.amount);
  id.side = std::string(import_export::bank::credit_debit_name(entry.credit_debit));
  id.description = entry.description;
  id.entry_reference = staging_entry_reference(entry).value_or("");
  id.counterparty_iban = entry.counterparty_iban.value_or("");
  return id;
}

// Field order and text forms are part of the hash: changing either gives the same entry a
// different value.
std::string staging_dedup_hash(const StagingIdentity& identity) {
  std::string text;
  text.reserve(64 + identity.description.size());
  append_identity_field(text, identity.company_id);
  append_identity_field(text, identity.statement_date);
  append_identity_field(text, identity.amount);
  append_identity_field(text, identity.side);
  append_identity_field(text, identity.description);
  append_identity_field(text, identity.entry_reference);
  append_identity_field(text, identity.counterparty_iban);
  append_identity_field(text, std::to_string(identity.occurrence));
  return core::sha256_hex(text);
}

}  // namespace tallvane::api::routes::bank
