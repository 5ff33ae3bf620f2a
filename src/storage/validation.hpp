// The rules a booking and a relation must satisfy before they are stored.
// Pure functions: no database, no state; each reports the first fault it
// meets. The journal service applies validate_transaction before every write;
// the relation handlers apply validate_relation.
// Thread-safety: stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/decimal.hpp"
#include "storage/domain_error.hpp"
#include "storage/records/relation.hpp"
#include "storage/records/transaction.hpp"

namespace tallvane::storage {

// The bound on every amount a booking line stores (its amount and its base
// amount): at most 15 digits before the point and at most 8 after it. The
// type sums exactly up to 2^96 units of the largest scale, about 7.9e20 at 8
// decimals, so more than 790 thousand lines at the bound would be needed
// before a company's totals could leave the exact range; below that no sum of
// its lines overflows or rounds.
inline constexpr std::uint32_t kAmountMaxIntegerDigits = 15;
inline constexpr std::uint32_t kAmountMaxFractionDigits = 8;

// Passes for an amount within the bound; otherwise the coded validation error
// "error.amount.out_of_range|line=..&amount=..&max_integer_digits=15&max_fraction_digits=8".
Result<void> check_amount_bound(const core::Decimal& amount, std::int64_t line_nr);

// At least one line ("Transaction must have at least one line"); the
// description and each line's description, document and invoice reference
// within check_text_bound ("error.text_too_long|field=description&max=999",
// field "lines.description", "lines.doc_ref", "lines.invoice_ref"); per line in
// list order no negative amount ("Line {} has negative amount {}") and no
// blank account ("Line {} has empty account_id"), naming the stored line_nr;
// then equal debit and credit totals compared exactly by value, else
// NotBalanced with both totals. Totals too large to add exactly are refused
// ("Transaction totals exceed the supported range") rather than compared
// after rounding. Every line's amount and base amount must keep the amount
// bound (check_amount_bound), before the totals are made.
Result<void> validate_transaction(const Transaction& t);

// The longest text a field typed in or read from a CSV file keeps: the
// audit file's largest bounded text (the audit-file import holds its texts to
// the schema's bounds), counted in code points.
inline constexpr std::size_t kMaxFieldText = 999;

// Passes for a text of at most `max` code points; otherwise the coded
// validation error "error.text_too_long|field=<field>&max=<max>".
Result<void> check_text_bound(std::string_view field, std::string_view text,
                              std::size_t max = kMaxFieldText);
Result<void> check_text_bound(std::string_view field, const std::string& text,
                              std::size_t max = kMaxFieldText);
Result<void> check_text_bound(std::string_view field, const std::optional<std::string>& text,
                              std::size_t max = kMaxFieldText);

// The longest identifier the audit file carries (its 35-character
// identification strings): the id of a new account, relation, journal, VAT
// code or company, a VAT code's accounts, a relation's bank account number
// and bank code. An id stored before this bound keeps working: updates of
// its record are not refused for it, and the audit file writes it shortened
// (xaf_writer).
inline constexpr std::size_t kMaxIdentifierText = 35;
// The longest tax number the audit file carries (a relation's or the
// company's).
inline constexpr std::size_t kMaxTaxIdentText = 30;

// check_text_bound at kMaxIdentifierText, for the id a new record is to get:
// "error.text_too_long|field=<field>&max=35".
Result<void> check_new_identifier(std::string_view field, std::string_view id);

// "Relation name cannot be empty", then "Relation ID cannot be empty" (both
// after trimming Unicode white space), then every text within
// check_text_bound, the field named as in the record ("name",
// "street_address.city", "bank_accounts.account_nr"): the tax number within
// kMaxTaxIdentText, the bank account's number and code within
// kMaxIdentifierText, the others within kMaxFieldText.
Result<void> validate_relation(const Relation& r);

// validate_relation, then the id of a relation that is to be made within
// kMaxIdentifierText.
Result<void> validate_new_relation(const Relation& r);

}  // namespace tallvane::storage
