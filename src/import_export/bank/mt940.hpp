// import_export::bank MT940 reader — reads a SWIFT MT940 statement file as the
// Dutch banks deliver it into a BankStatementFile: one statement per "{4:"
// block (or one for a file without blocks) from the account (:25:), the
// balances (:60F:/:60M:, :62F:/:62M:), the lines (:61:) and their
// descriptions (:86:, with the subfields /NAME/, /IBAN/, /BIC/, /REMI/ and
// ING's /CNTP/). A field's continuation lines belong to that field. The other
// party is also read from the forms the Dutch banks write outside subfields:
// ABN AMRO's labelled "IBAN:" and "NAAM:" fields, Knab's "REK: <account>/NAAM:
// <name>" line, Rabobank's IBAN on the line under the :61: (before SEPA: its
// account and name in the :61: itself), de Volksbank's name there with a text
// that begins with its account and name, and a free text that begins with an
// IBAN (in ING's older files, its account number); never from a free line of
// text. An own account written as the bank's old number (the header tells the
// bank) is read as its IBAN. The first bad field fails the whole file with an
// Import error.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/decimal.hpp"
#include "import_export/bank/records.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::import_export::bank {

// Failures (Import): "MT940 :61: line too short: {}", "Invalid date in :61::
// {}", "No C/D indicator in :61:: {}", "Invalid amount '{}': {}", "MT940
// balance too short: {}", "MT940 balance mark is not C or D: {}", "Invalid
// balance '{}': {}".
//
// `reading` SubfieldsOnly reads the other party from the subfields alone, as
// this reader did before it knew the banks' own forms: the statement upload
// finds lines stored then under the identity that reading gave them.
enum class Mt940Reading : std::uint8_t { Full, SubfieldsOnly };
storage::Result<BankStatementFile> parse_mt940(std::string_view text,
                                               Mt940Reading reading = Mt940Reading::Full);

// The signed amount of a balance field (mark C or D, date, currency, amount):
// "D240101EUR1500,00" is -1500.00; "C240101EUR1000," is 1000.
storage::Result<core::Decimal> parse_mt940_balance(std::string_view field);

}  // namespace tallvane::import_export::bank
