// The conversion of a read XAF 3.2 document into the ParsedAuditfile: the type
// letters become enumeration values, dates and amounts are parsed, identifiers
// and descriptions trimmed, blank optional texts made absent. The first value
// that cannot be interpreted refuses the whole file with an Import error that
// quotes it. Nothing is compared with the database or across the file.
// Thread-safety: stateless functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/domain_error.hpp"
#include "xaf/parsed_auditfile.hpp"
#include "xaf/xaf32_document.hpp"

namespace tallvane::xaf {

// O, P, S, B and C name their journal kinds; M, the general-journal letters
// G, T, Y and Z, and a missing or empty type are memorials. Anything else
// (lower case included) is refused.
std::optional<storage::JournalType> xaf_journal_type(const std::optional<std::string>& letter);
// B and M (mixed) are balance-sheet accounts, P profit and loss.
std::optional<storage::AccountType> xaf_account_type(std::string_view letter);

storage::Address convert_xaf_address(const std::optional<XafAddress>& address);
ParsedRelation convert_xaf_relation(const XafCustomerSupplier& relation);
storage::Result<ParsedLedgerAccount> convert_xaf_ledger_account(const XafLedgerAccount& account);
ParsedVatCode convert_xaf_vat_code(const XafVatCode& vat_code);
storage::Result<ParsedPeriod> convert_xaf_period(const XafPeriod& period);
storage::Result<ParsedJournal> convert_xaf_journal(const XafJournal& journal);
storage::Result<ParsedTransactionLine> convert_xaf_transaction_line(const XafTransactionLine& line);
storage::Result<ParsedTransaction> convert_xaf_transaction(const XafTransaction& transaction,
                                                           std::string_view journal_id);
storage::Result<ParsedOpeningBalance> convert_xaf_opening_balance(const XafOpeningBalance& opening);

// The whole file, in file order.
storage::Result<ParsedAuditfile> convert_xaf32(XafAuditFile document);

// Reads the document (as read_xaf32_document takes it) and converts it in one
// pass: each booking is converted as soon as it is read and its records
// reused, so a large file's bookings are held once, not twice. The result and
// the first failure are those of read_xaf32_document followed by
// convert_xaf32; a reading failure is "XAF parse error: {message}".
storage::Result<ParsedAuditfile> read_convert_xaf32(std::string_view text);

}  // namespace tallvane::xaf
