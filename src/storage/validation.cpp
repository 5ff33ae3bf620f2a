/*
 * Checks bookings and relations field by field and returns at the first fault, so the order of the
 * checks decides which message the user sees. The two validate functions for records are built
 * from small bound checks for amounts and texts. The text bounds all end in the string_view
 * overload of check_text_bound, which does the counting. Nothing is changed or trimmed in the
 * record: trimming serves the blank tests alone.
 */
#include "storage/validation.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/decimal_sum.hpp"
#include "core/text.hpp"

namespace tallvane::storage {

namespace {

// 10^15: the first amount with 16 digits before the point.
core::Decimal amount_integer_limit() {
  std::int64_t limit = 1;
  // Multiplying 15 times by ten stays well inside int64, which holds about 9.2 * 10^18.
  for (std::uint32_t i = 0; i < kAmountMaxIntegerDigits; ++i) limit *= 10;
  return core::Decimal::from_int(limit);
}

}  // namespace

Result<void> check_amount_bound(const core::Decimal& amount, std::int64_t line_nr) {
  static const core::Decimal kLimit = amount_integer_limit();
  // The limit itself is refused: 999999999999999.99999999 passes and 1000000000000000 does not.
  // abs() makes the bound the same for both signs.
  if (amount.scale() <= kAmountMaxFractionDigits && amount.abs() < kLimit) return {};
  return fail(DomainError::validation(fmt::format(
      "error.amount.out_of_range|line={}&amount={}&max_integer_digits={}&max_fraction_digits={}",
      line_nr, amount.to_string(), kAmountMaxIntegerDigits, kAmountMaxFractionDigits)));
}

Result<void> validate_transaction(const Transaction& t) {
  if (t.lines.empty()) {
    return fail(DomainError::validation("Transaction must have at least one line"));
  }
  // The texts the audit file writes, within what its reading keeps.
  if (auto ok = check_text_bound("description", t.description); !ok) return ok;
  for (const TransactionLine& line : t.lines) {
    if (auto ok = check_text_bound("lines.description", line.description); !ok) return ok;
    if (auto ok = check_text_bound("lines.doc_ref", line.doc_ref); !ok) return ok;
    if (auto ok = check_text_bound("lines.invoice_ref", line.invoice_ref); !ok) return ok;
  }
  core::Decimal debit;
  core::Decimal credit;
  for (const TransactionLine& line : t.lines) {
    if (line.amount.is_negative()) {
      return fail(DomainError::validation(
          fmt::format("Line {} has negative amount {}", line.line_nr, line.amount.to_string())));
    }
    if (core::trim(line.account_id).empty()) {
      return fail(
          DomainError::validation(fmt::format("Line {} has empty account_id", line.line_nr)));
    }
    if (auto bound = check_amount_bound(line.amount, line.line_nr); !bound) return bound;
    if (line.base_amount) {
      if (auto bound = check_amount_bound(*line.base_amount, line.line_nr); !bound) return bound;
    }
    // A reference, so that the assignment at the end of the loop changes the chosen total. A side
    // other than Credit counts as debit.
    core::Decimal& total = line.debit_credit == DebitCredit::Credit ? credit : debit;
    // The addition must be exact: with rounded totals, two sides that differ could compare equal,
    // or equal ones differ.
    auto sum = core::exact_add(total, line.amount);
    if (!sum) return fail(DomainError::validation("Transaction totals exceed the supported range"));
    total = *sum;
  }
  if (debit != credit) return fail(DomainError::not_balanced(debit, credit));
  return {};
}

Result<void> check_text_bound(std::string_view field, std::string_view text, std::size_t max) {
  // A text never has more code points than bytes, so a text short enough in bytes needs no
  // counting.
  if (text.size() <= max) return {};
  // Counts the bytes that start a UTF-8 code point, skipping continuation bytes of the form
  // 10xxxxxx. "é" is C3 A9: C3 counts and A9 does not, so 999 of them pass at 1998 bytes.
  const auto points = static_cast<std::size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  if (points <= max) return {};
  return fail(DomainError::validation("error.text_too_long|field=" + std::string(field) +
                                      "&max=" + std::to_string(max)));
}

// Without this overload a std::string argument would be ambiguous, since it converts equally well
// to a string_view and to an optional string. The explicit string_view in the call keeps it from
// calling itself.
Result<void> check_text_bound(std::string_view field, const std::string& text,
                              std::size_t max) {
  return check_text_bound(field, std::string_view(text), max);
}

Result<void> check_text_bound(std::string_view field, const std::optional<std::string>& text,
                              std::size_t max) {
  // An absent text passes; a present one goes on through the std::string overload.
  if (!text) return {};
  return check_text_bound(field, *text, max);
}

Result<void> check_new_identifier(std::string_view field, std::string_view id) {
  return check_text_bound(field, id, kMaxIdentifierText);
}

namespace {

Result<void> check_address_bounds(std::string_view prefix, const Address& a) {
  const std::string p(prefix);
  // The joined field names are owned strings because they are made here, while the texts are
  // passed by pointer and not copied.
  for (const auto& [name, text] :
       {std::pair<std::string, const std::string*>{p + ".street", &a.street},
        {p + ".city", &a.city},
        {p + ".postal_code", &a.postal_code},
        {p + ".country", &a.country}}) {
    if (auto ok = check_text_bound(name, *text); !ok) return ok;
  }
  return {};
}

}  // namespace

Result<void> validate_relation(const Relation& r) {
  if (core::trim(r.name).empty()) {
    return fail(DomainError::validation("Relation name cannot be empty"));
  }
  if (core::trim(r.id).empty()) return fail(DomainError::validation("Relation ID cannot be empty"));
  // The id is held to the general 999 here, not to 35, so that a relation stored earlier with a
  // longer id can still be updated.
  for (const auto& [name, text] : {std::pair<std::string_view, std::string_view>{"id", r.id},
                                   {"name", r.name},
                                   {"tax_registration_country", r.tax_registration_country}}) {
    if (auto ok = check_text_bound(name, text); !ok) return ok;
  }
  for (const auto& [name, text] :
       {std::pair<std::string_view, const std::optional<std::string>*>{"contact", &r.contact},
        {"telephone", &r.telephone},
        {"fax", &r.fax},
        {"email", &r.email},
        {"website", &r.website},
        {"commerce_nr", &r.commerce_nr}}) {
    if (auto ok = check_text_bound(name, *text); !ok) return ok;
  }
  if (auto ok = check_text_bound("tax_ident", r.tax_ident, kMaxTaxIdentText); !ok) return ok;
  if (auto ok = check_address_bounds("street_address", r.street_address); !ok) return ok;
  if (r.postal_address) {
    if (auto ok = check_address_bounds("postal_address", *r.postal_address); !ok) return ok;
  }
  // The field name carries no index, so the error does not tell which of several accounts is too
  // long.
  for (const BankAccount& account : r.bank_accounts) {
    if (auto ok = check_text_bound("bank_accounts.account_nr", account.account_nr,
                                   kMaxIdentifierText);
        !ok) {
      return ok;
    }
    if (auto ok = check_text_bound("bank_accounts.bank_id", account.bank_id, kMaxIdentifierText);
        !ok) {
      return ok;
    }
  }
  return {};
}

// The stricter id bound comes last: an id of 40 characters passes validate_relation and is refused
// here.
Result<void> validate_new_relation(const Relation& r) {
  if (auto ok = validate_relation(r); !ok) return ok;
  return check_new_identifier("id", r.id);
}

}  // namespace tallvane::storage
