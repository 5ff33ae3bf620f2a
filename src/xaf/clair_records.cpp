/*
 * Turns CLAIR audit-file XML into nested records of plain text by describing the layout in
 * constant tables that a generic record reader follows. Each row pairs an element name with the
 * struct member that receives it and says what happens when the element is missing. Tables for
 * nested records are linked through their specs, so a single call starting at the root spec walks
 * the whole tree, from journals through bookings to lines. No value is interpreted along the way,
 * so a malformed amount or date passes through as text for the conversion to judge.
 */
#include "xaf/clair_records.hpp"

#include "core/xml_reader.hpp"
#include "core/xml_records.hpp"

namespace tallvane::xaf {

namespace {

using core::xml::FieldKind;
using core::xml::FieldSpec;
using core::xml::record_field;
using core::xml::RecordSpec;
using core::xml::text_field;

// The record tables, leaves first. Field order is the order in which a missing
// required field is looked for.

constexpr FieldSpec kClairHeaderFields[] = {
    text_field<&ClairHeader::auditfileVersion>("auditfileVersion", FieldKind::TextWithDefault),
    text_field<&ClairHeader::companyID>("companyID", FieldKind::TextWithDefault),
    text_field<&ClairHeader::taxRegistrationNr>("taxRegistrationNr", FieldKind::TextWithDefault),
    text_field<&ClairHeader::companyName>("companyName", FieldKind::TextWithDefault),
    text_field<&ClairHeader::companyAddress>("companyAddress", FieldKind::TextWithDefault),
    text_field<&ClairHeader::companyCity>("companyCity", FieldKind::TextWithDefault),
    text_field<&ClairHeader::companyPostalCode>("companyPostalCode", FieldKind::TextWithDefault),
    text_field<&ClairHeader::fiscalYear>("fiscalYear", FieldKind::TextWithDefault),
    text_field<&ClairHeader::startDate>("startDate", FieldKind::TextWithDefault),
    text_field<&ClairHeader::endDate>("endDate", FieldKind::TextWithDefault),
    text_field<&ClairHeader::currencyCode>("currencyCode", FieldKind::TextWithDefault),
    text_field<&ClairHeader::dateCreated>("dateCreated", FieldKind::TextWithDefault),
    text_field<&ClairHeader::productID>("productID", FieldKind::TextWithDefault),
    text_field<&ClairHeader::productVersion>("productVersion", FieldKind::TextWithDefault),
};
// The string here is the record's own name, not an element name: the element is named by the row
// in the parent's table, here "header" in the audit-file table.
constexpr RecordSpec kClairHeaderSpec{"ClairHeader", kClairHeaderFields};

// Rows without a field kind are required, so an account lacking its ID, description or type fails
// the whole read. A new struct member stays empty until it gets a row here as well.
constexpr FieldSpec kClairLedgerAccountFields[] = {
    text_field<&ClairLedgerAccount::accountID>("accountID"),
    text_field<&ClairLedgerAccount::accountDesc>("accountDesc"),
    text_field<&ClairLedgerAccount::accountType>("accountType"),
    text_field<&ClairLedgerAccount::leadCode>("leadCode", FieldKind::TextWithDefault),
    text_field<&ClairLedgerAccount::leadDescription>("leadDescription", FieldKind::TextWithDefault),
};
constexpr RecordSpec kClairLedgerAccountSpec{"ClairLedgerAccount", kClairLedgerAccountFields};

// The accounts must follow one another without interruption. A run that stops and resumes later is
// refused, with a message such as "duplicate field `ledgerAccount`", rather than merged.
constexpr FieldSpec kClairGeneralLedgerFields[] = {
    record_field<&ClairGeneralLedger::ledgerAccount>("ledgerAccount", kClairLedgerAccountSpec,
                                                     FieldKind::List),
};
constexpr RecordSpec kClairGeneralLedgerSpec{"ClairGeneralLedger", kClairGeneralLedgerFields};

// Since no part is required, an address element with no children still yields a present
// ClairAddress holding four empty texts. That differs from an absent address, where the optional
// itself is empty.
constexpr FieldSpec kClairAddressFields[] = {
    text_field<&ClairAddress::address>("address", FieldKind::TextWithDefault),
    text_field<&ClairAddress::city>("city", FieldKind::TextWithDefault),
    text_field<&ClairAddress::postalCode>("postalCode", FieldKind::TextWithDefault),
    text_field<&ClairAddress::country>("country", FieldKind::TextWithDefault),
};
constexpr RecordSpec kClairAddressSpec{"ClairAddress", kClairAddressFields};

// Only custSupID is required. Both addresses share one spec but fill separate members, so either
// can be absent without affecting the other.
constexpr FieldSpec kClairCustomerSupplierFields[] = {
    text_field<&ClairCustomerSupplier::custSupID>("custSupID"),
    text_field<&ClairCustomerSupplier::taxRegistrationNr>("taxRegistrationNr",
                                                          FieldKind::TextWithDefault),
    text_field<&ClairCustomerSupplier::companyName>("companyName", FieldKind::TextWithDefault),
    text_field<&ClairCustomerSupplier::contact>("contact", FieldKind::TextWithDefault),
    record_field<&ClairCustomerSupplier::streetAddress>("streetAddress", kClairAddressSpec,
                                                        FieldKind::OptionalRecord),
    record_field<&ClairCustomerSupplier::postalAddress>("postalAddress", kClairAddressSpec,
                                                        FieldKind::OptionalRecord),
    text_field<&ClairCustomerSupplier::telephone>("telephone", FieldKind::TextWithDefault),
    text_field<&ClairCustomerSupplier::fax>("fax", FieldKind::TextWithDefault),
    text_field<&ClairCustomerSupplier::eMail>("eMail", FieldKind::TextWithDefault),
    text_field<&ClairCustomerSupplier::website>("website", FieldKind::TextWithDefault),
};
constexpr RecordSpec kClairCustomerSupplierSpec{"ClairCustomerSupplier",
                                                kClairCustomerSupplierFields};

constexpr FieldSpec kClairCustomersSuppliersFields[] = {
    record_field<&ClairCustomersSuppliers::customerSupplier>(
        "customerSupplier", kClairCustomerSupplierSpec, FieldKind::List),
};
constexpr RecordSpec kClairCustomersSuppliersSpec{"ClairCustomersSuppliers",
                                                  kClairCustomersSuppliersFields};

// Row order decides which error is reported: a line lacking both recordID and accountID gives
// "missing field `recordID`". The two amounts are independent texts, so a line with both sides
// filled, or neither, is still read here. An empty effectiveDate is kept empty, which lets the
// conversion substitute the booking's date.
constexpr FieldSpec kClairTransactionLineFields[] = {
    text_field<&ClairTransactionLine::recordID>("recordID"),
    text_field<&ClairTransactionLine::accountID>("accountID"),
    text_field<&ClairTransactionLine::documentID>("documentID", FieldKind::TextWithDefault),
    text_field<&ClairTransactionLine::effectiveDate>("effectiveDate", FieldKind::TextWithDefault),
    text_field<&ClairTransactionLine::description>("description", FieldKind::TextWithDefault),
    text_field<&ClairTransactionLine::custSupID>("custSupID", FieldKind::TextWithDefault),
    text_field<&ClairTransactionLine::debitAmount>("debitAmount", FieldKind::TextWithDefault),
    text_field<&ClairTransactionLine::creditAmount>("creditAmount", FieldKind::TextWithDefault),
};
constexpr RecordSpec kClairTransactionLineSpec{"ClairTransactionLine", kClairTransactionLineFields};

// A booking without a transactionDate or period is accepted here with empty texts, even though its
// lines may depend on that date later.
constexpr FieldSpec kClairTransactionFields[] = {
    text_field<&ClairTransaction::transactionID>("transactionID"),
    text_field<&ClairTransaction::description>("description", FieldKind::TextWithDefault),
    text_field<&ClairTransaction::period>("period", FieldKind::TextWithDefault),
    text_field<&ClairTransaction::transactionDate>("transactionDate", FieldKind::TextWithDefault),
    record_field<&ClairTransaction::line>("line", kClairTransactionLineSpec, FieldKind::List),
};
constexpr RecordSpec kClairTransactionSpec{"ClairTransaction", kClairTransactionFields};

// The journal type is kept as the file's wording, and a missing one becomes an empty text instead
// of an error.
constexpr FieldSpec kClairJournalFields[] = {
    text_field<&ClairJournal::journalID>("journalID"),
    text_field<&ClairJournal::description>("description", FieldKind::TextWithDefault),
    text_field<&ClairJournal::type>("type", FieldKind::TextWithDefault),
    record_field<&ClairJournal::transaction>("transaction", kClairTransactionSpec, FieldKind::List),
};
constexpr RecordSpec kClairJournalSpec{"ClairJournal", kClairJournalFields};

// The declared count and totals stay text, so a total the file leaves out (empty) remains distinct
// from one stated as "0". Nothing here compares them with the lines read.
constexpr FieldSpec kClairTransactionsFields[] = {
    text_field<&ClairTransactions::numberEntries>("numberEntries", FieldKind::TextWithDefault),
    text_field<&ClairTransactions::totalDebit>("totalDebit", FieldKind::TextWithDefault),
    text_field<&ClairTransactions::totalCredit>("totalCredit", FieldKind::TextWithDefault),
    record_field<&ClairTransactions::journal>("journal", kClairJournalSpec, FieldKind::List),
};
constexpr RecordSpec kClairTransactionsSpec{"ClairTransactions", kClairTransactionsFields};

// A document lacking both header and transactions is reported as missing `header`, the earlier
// row.
constexpr FieldSpec kClairAuditFileFields[] = {
    record_field<&ClairAuditFile::header>("header", kClairHeaderSpec),
    record_field<&ClairAuditFile::generalLedger>("generalLedger", kClairGeneralLedgerSpec),
    record_field<&ClairAuditFile::customersSuppliers>(
        "customersSuppliers", kClairCustomersSuppliersSpec, FieldKind::OptionalRecord),
    record_field<&ClairAuditFile::transactions>("transactions", kClairTransactionsSpec),
};
constexpr RecordSpec kClairAuditFileSpec{"ClairAuditFile", kClairAuditFileFields};

}  // namespace

// The returned records own their strings, so the caller may release the buffer behind `text` once
// this returns.
std::expected<ClairAuditFile, std::string> read_clair_document(std::string_view text) {
  core::xml::Reader reader(text);
  ClairAuditFile file;
  core::xml::RecordOptions options;
  // The optional records rely on this: a postalAddress marked xsi:nil "true" must leave its
  // optional empty, not produce an address of empty texts.
  options.honour_nil = true;
  // The reader fills `file` in place through the pointer. After an error it may be partly filled,
  // so it is dropped and only the message leaves the function.
  auto read = core::xml::read_records(reader, kClairAuditFileSpec, &file, options);
  if (!read) return std::unexpected(std::move(read.error()));
  // Returning the local by name moves the tree into the result, so a large file's bookings are not
  // copied.
  return file;
}

}  // namespace tallvane::xaf
