/*
 * Describes the elements of an XAF 3.2 file in constant tables and reads a file through them into
 * an XafAuditFile. The tables tie element names to members and nest from the address up to the
 * whole file, so a record's spec has to stand before the table that uses it. Without a booking
 * sink the document holds everything. With one, XafBookingItems lends the reader one journal and
 * one transaction record to fill again and again, and passes each to the sink. Amounts, dates and
 * type letters stay text here; the conversion interprets them.
 */
#include "xaf/xaf32_document.hpp"

#include "core/xml_reader.hpp"
#include "core/xml_records.hpp"

namespace tallvane::xaf {

namespace {

namespace xml = core::xml;
using xml::FieldKind;

// One table for the addresses of the company and of the relations. Its parts are optional texts,
// and convert_xaf_address turns a missing one into an empty string.
constexpr xml::FieldSpec kXafAddressFields[] = {
    xml::text_field<&XafAddress::streetname>("streetname", FieldKind::OptionalText),
    xml::text_field<&XafAddress::city>("city", FieldKind::OptionalText),
    xml::text_field<&XafAddress::postalCode>("postalCode", FieldKind::OptionalText),
    xml::text_field<&XafAddress::country>("country", FieldKind::OptionalText),
};
constexpr xml::RecordSpec kXafAddressSpec{"XafAddress", kXafAddressFields};

// The year is the only number. The dates stay text and reach the ParsedHeader that way.
constexpr xml::FieldSpec kXafHeaderFields[] = {
    xml::integer_field<&XafHeader::fiscalYear>("fiscalYear", FieldKind::I32),
    xml::text_field<&XafHeader::startDate>("startDate"),
    xml::text_field<&XafHeader::endDate>("endDate"),
    xml::text_field<&XafHeader::curCode>("curCode"),
    xml::text_field<&XafHeader::dateCreated>("dateCreated"),
    xml::text_field<&XafHeader::softwareDesc>("softwareDesc", FieldKind::TextWithDefault),
    xml::text_field<&XafHeader::softwareVersion>("softwareVersion", FieldKind::TextWithDefault),
};
constexpr xml::RecordSpec kXafHeaderSpec{"XafHeader", kXafHeaderFields};

constexpr xml::FieldSpec kXafBankAccountFields[] = {
    xml::text_field<&XafBankAccount::bankAccNr>("bankAccNr"),
    xml::text_field<&XafBankAccount::bankIdCd>("bankIdCd", FieldKind::OptionalText),
};
constexpr xml::RecordSpec kXafBankAccountSpec{"XafBankAccount", kXafBankAccountFields};

// Each of the two addresses goes into a single optional XafAddress, while bankAccount fills a
// list. convert_xaf_relation depends on this when it tests whether there is a postal address.
constexpr xml::FieldSpec kXafCustomerSupplierFields[] = {
    xml::text_field<&XafCustomerSupplier::custSupID>("custSupID"),
    xml::text_field<&XafCustomerSupplier::custSupName>("custSupName", FieldKind::TextWithDefault),
    xml::text_field<&XafCustomerSupplier::contact>("contact", FieldKind::OptionalText),
    xml::text_field<&XafCustomerSupplier::telephone>("telephone", FieldKind::OptionalText),
    xml::text_field<&XafCustomerSupplier::fax>("fax", FieldKind::OptionalText),
    xml::text_field<&XafCustomerSupplier::eMail>("eMail", FieldKind::OptionalText),
    xml::text_field<&XafCustomerSupplier::website>("website", FieldKind::OptionalText),
    xml::text_field<&XafCustomerSupplier::commerceNr>("commerceNr", FieldKind::OptionalText),
    xml::text_field<&XafCustomerSupplier::taxRegistrationCountry>("taxRegistrationCountry",
                                                                  FieldKind::OptionalText),
    xml::text_field<&XafCustomerSupplier::taxRegIdent>("taxRegIdent", FieldKind::OptionalText),
    xml::record_field<&XafCustomerSupplier::streetAddress>("streetAddress", kXafAddressSpec,
                                                           FieldKind::FirstRecord),
    xml::record_field<&XafCustomerSupplier::postalAddress>("postalAddress", kXafAddressSpec,
                                                           FieldKind::FirstRecord),
    xml::record_field<&XafCustomerSupplier::bankAccount>("bankAccount", kXafBankAccountSpec,
                                                         FieldKind::List),
};
constexpr xml::RecordSpec kXafCustomerSupplierSpec{"XafCustomerSupplier",
                                                   kXafCustomerSupplierFields};

// The wrapper element holds nothing but its list. It is a record of its own because the tables
// follow the nesting of the elements: customersSuppliers, then customerSupplier.
constexpr xml::FieldSpec kXafCustomersSuppliersFields[] = {
    xml::record_field<&XafCustomersSuppliers::customerSupplier>(
        "customerSupplier", kXafCustomerSupplierSpec, FieldKind::List),
};
constexpr xml::RecordSpec kXafCustomersSuppliersSpec{"XafCustomersSuppliers",
                                                     kXafCustomersSuppliersFields};

// accTp is read as plain text, so an unknown letter is not found here but in
// convert_xaf_ledger_account, which can name the account.
constexpr xml::FieldSpec kXafLedgerAccountFields[] = {
    xml::text_field<&XafLedgerAccount::accID>("accID"),
    xml::text_field<&XafLedgerAccount::accDesc>("accDesc"),
    xml::text_field<&XafLedgerAccount::accTp>("accTp"),
};
constexpr xml::RecordSpec kXafLedgerAccountSpec{"XafLedgerAccount", kXafLedgerAccountFields};

constexpr xml::FieldSpec kXafGeneralLedgerFields[] = {
    xml::record_field<&XafGeneralLedger::ledgerAccount>("ledgerAccount", kXafLedgerAccountSpec,
                                                        FieldKind::List),
};
constexpr xml::RecordSpec kXafGeneralLedgerSpec{"XafGeneralLedger", kXafGeneralLedgerFields};

// The two account ids are optional: a code may have either, both or neither, and the conversion
// keeps the difference.
constexpr xml::FieldSpec kXafVatCodeFields[] = {
    xml::text_field<&XafVatCode::vatID>("vatID"),
    xml::text_field<&XafVatCode::vatDesc>("vatDesc"),
    xml::text_field<&XafVatCode::vatToPayAccID>("vatToPayAccID", FieldKind::OptionalText),
    xml::text_field<&XafVatCode::vatToClaimAccID>("vatToClaimAccID", FieldKind::OptionalText),
};
constexpr xml::RecordSpec kXafVatCodeSpec{"XafVatCode", kXafVatCodeFields};

constexpr xml::FieldSpec kXafVatCodesFields[] = {
    xml::record_field<&XafVatCodes::vatCode>("vatCode", kXafVatCodeSpec, FieldKind::List),
};
constexpr xml::RecordSpec kXafVatCodesSpec{"XafVatCodes", kXafVatCodesFields};

// The period number is an unsigned 8-bit value, from 0 to 255, as in a transaction. The dates are
// parsed later by xaf_date.
constexpr xml::FieldSpec kXafPeriodFields[] = {
    xml::integer_field<&XafPeriod::periodNumber>("periodNumber", FieldKind::U8),
    xml::text_field<&XafPeriod::periodDesc>("periodDesc", FieldKind::TextWithDefault),
    xml::text_field<&XafPeriod::startDatePeriod>("startDatePeriod"),
    xml::text_field<&XafPeriod::endDatePeriod>("endDatePeriod"),
};
constexpr xml::RecordSpec kXafPeriodSpec{"XafPeriod", kXafPeriodFields};

constexpr xml::FieldSpec kXafPeriodsFields[] = {
    xml::record_field<&XafPeriods::period>("period", kXafPeriodSpec, FieldKind::List),
};
constexpr xml::RecordSpec kXafPeriodsSpec{"XafPeriods", kXafPeriodsFields};

// The side of an amount is not part of amnt but stands in amntTp as a letter, which
// xaf_amount_type reads.
constexpr xml::FieldSpec kXafOpeningLineFields[] = {
    xml::text_field<&XafOpeningLine::nr>("nr"),
    xml::text_field<&XafOpeningLine::accID>("accID"),
    xml::text_field<&XafOpeningLine::amnt>("amnt"),
    xml::text_field<&XafOpeningLine::amntTp>("amntTp"),
};
constexpr xml::RecordSpec kXafOpeningLineSpec{"XafOpeningLine", kXafOpeningLineFields};

// The totals are read as text so that xaf_total can parse them into a Decimal and name the total
// in its error.
constexpr xml::FieldSpec kXafOpeningBalanceFields[] = {
    xml::text_field<&XafOpeningBalance::opBalDate>("opBalDate"),
    xml::text_field<&XafOpeningBalance::opBalDesc>("opBalDesc", FieldKind::OptionalText),
    xml::integer_field<&XafOpeningBalance::linesCount>("linesCount", FieldKind::I64),
    xml::text_field<&XafOpeningBalance::totalDebit>("totalDebit"),
    xml::text_field<&XafOpeningBalance::totalCredit>("totalCredit"),
    xml::record_field<&XafOpeningBalance::obLine>("obLine", kXafOpeningLineSpec, FieldKind::List),
};
constexpr xml::RecordSpec kXafOpeningBalanceSpec{"XafOpeningBalance", kXafOpeningBalanceFields};

// fill_xaf_transaction_line has to set the matching field for each entry, and effDate must stay
// text because it is compared there with the booking's trDt.
constexpr xml::FieldSpec kXafTransactionLineFields[] = {
    xml::text_field<&XafTransactionLine::nr>("nr"),
    xml::text_field<&XafTransactionLine::accID>("accID"),
    xml::text_field<&XafTransactionLine::docRef>("docRef", FieldKind::OptionalText),
    xml::text_field<&XafTransactionLine::effDate>("effDate"),
    xml::text_field<&XafTransactionLine::desc>("desc", FieldKind::TextWithDefault),
    xml::text_field<&XafTransactionLine::amnt>("amnt"),
    xml::text_field<&XafTransactionLine::amntTp>("amntTp"),
    xml::text_field<&XafTransactionLine::custSupID>("custSupID", FieldKind::OptionalText),
    xml::text_field<&XafTransactionLine::invRef>("invRef", FieldKind::OptionalText),
};
constexpr xml::RecordSpec kXafTransactionLineSpec{"XafTransactionLine", kXafTransactionLineFields};

// The record is reused when there is a sink. A field added here must also be reset in
// XafBookingItems::item_storage, or a booking without that element would take over the value of
// the one before it.
constexpr xml::FieldSpec kXafTransactionFields[] = {
    xml::text_field<&XafTransaction::nr>("nr"),
    xml::text_field<&XafTransaction::desc>("desc", FieldKind::TextWithDefault),
    xml::integer_field<&XafTransaction::periodNumber>("periodNumber", FieldKind::U8),
    xml::text_field<&XafTransaction::trDt>("trDt"),
    xml::record_field<&XafTransaction::trLine>("trLine", kXafTransactionLineSpec, FieldKind::List),
};
constexpr xml::RecordSpec kXafTransactionSpec{"XafTransaction", kXafTransactionFields};

// Reused like the transaction record, so a new field needs its reset in item_storage too. The
// transaction list must stay the fourth entry, because kXafTransactionList refers to it by index.
constexpr xml::FieldSpec kXafJournalFields[] = {
    xml::text_field<&XafJournal::jrnID>("jrnID"),
    xml::text_field<&XafJournal::desc>("desc", FieldKind::TextWithDefault),
    xml::text_field<&XafJournal::jrnTp>("jrnTp", FieldKind::OptionalText),
    xml::record_field<&XafJournal::transaction>("transaction", kXafTransactionSpec,
                                                FieldKind::List),
};
constexpr xml::RecordSpec kXafJournalSpec{"XafJournal", kXafJournalFields};

// The journal list must stay the fourth entry: kXafJournalList refers to it by index.
constexpr xml::FieldSpec kXafTransactionsFields[] = {
    xml::integer_field<&XafTransactions::linesCount>("linesCount", FieldKind::I64),
    xml::text_field<&XafTransactions::totalDebit>("totalDebit"),
    xml::text_field<&XafTransactions::totalCredit>("totalCredit"),
    xml::record_field<&XafTransactions::journal>("journal", kXafJournalSpec, FieldKind::List),
};
constexpr xml::RecordSpec kXafTransactionsSpec{"XafTransactions", kXafTransactionsFields};

// The conversion reads customersSuppliers, generalLedger, vatCodes and periods without asking
// whether they were present: a missing section is an empty list. openingBalance and transactions
// are tested for presence, so a file without them can be told from one that has them empty.
constexpr xml::FieldSpec kXafCompanyFields[] = {
    xml::text_field<&XafCompany::companyIdent>("companyIdent", FieldKind::TextWithDefault),
    xml::text_field<&XafCompany::companyName>("companyName"),
    xml::text_field<&XafCompany::taxRegistrationCountry>("taxRegistrationCountry"),
    xml::text_field<&XafCompany::taxRegIdent>("taxRegIdent"),
    xml::record_field<&XafCompany::streetAddress>("streetAddress", kXafAddressSpec,
                                                  FieldKind::FirstRecord),
    xml::record_field<&XafCompany::customersSuppliers>(
        "customersSuppliers", kXafCustomersSuppliersSpec, FieldKind::OptionalRecord),
    xml::record_field<&XafCompany::generalLedger>("generalLedger", kXafGeneralLedgerSpec,
                                                  FieldKind::OptionalRecord),
    xml::record_field<&XafCompany::vatCodes>("vatCodes", kXafVatCodesSpec,
                                             FieldKind::OptionalRecord),
    xml::record_field<&XafCompany::periods>("periods", kXafPeriodsSpec, FieldKind::OptionalRecord),
    xml::record_field<&XafCompany::openingBalance>("openingBalance", kXafOpeningBalanceSpec,
                                                   FieldKind::OptionalRecord),
    xml::record_field<&XafCompany::transactions>("transactions", kXafTransactionsSpec,
                                                 FieldKind::OptionalRecord),
};
constexpr xml::RecordSpec kXafCompanySpec{"XafCompany", kXafCompanyFields};

// Neither section is marked optional, and convert_xaf32_rest uses both without a presence test.
constexpr xml::FieldSpec kXafAuditFileFields[] = {
    xml::record_field<&XafAuditFile::header>("header", kXafHeaderSpec),
    xml::record_field<&XafAuditFile::company>("company", kXafCompanySpec),
};
constexpr xml::RecordSpec kXafAuditFileSpec{"XafAuditFile", kXafAuditFileFields};

// These must be references to the table entries themselves: XafBookingItems recognises a list by
// its address, which a copy would not share.
constexpr const xml::FieldSpec& kXafJournalList = kXafTransactionsFields[3];
constexpr const xml::FieldSpec& kXafTransactionList = kXafJournalFields[3];
// Stops the build when an entry is added or moved so that index 3 no longer names the expected
// list.
static_assert(kXafJournalList.name == "journal" && kXafTransactionList.name == "transaction");

// Reads every journal and transaction into one record of its own, reused
// from item to item (the strings and the line list keep their storage), and
// hands it to the booking sink.
class XafBookingItems final : public xml::ListItemSink {
 public:
  // The sink is kept by reference and must outlive the reading.
  explicit XafBookingItems(XafBookingSink& sink) : sink_(sink) {}

  // Gives out the same record for each item of a list, so the sink must copy or move what it wants
  // to keep before the next item is read.
  void* item_storage(const xml::FieldSpec& list) override {
    // Back to the state of a new record: every field of the two records.
    if (&list == &kXafTransactionList) {
      transaction_.nr.clear();
      transaction_.desc.clear();
      transaction_.periodNumber = 0;
      transaction_.trDt.clear();
      transaction_.trLine.clear();
      return &transaction_;
    }
    if (&list == &kXafJournalList) {
      journal_.jrnID.clear();
      journal_.desc.clear();
      // Without this reset, a journal that has no jrnTp and follows one of type "B" would become a
      // bank journal instead of a memorial.
      journal_.jrnTp.reset();
      journal_.transaction.clear();
      return &journal_;
    }
    // Other lists, such as the ledger accounts, get no storage here; convert_xaf32_rest finds
    // their items in the document itself.
    return nullptr;
  }

  // The sink's methods return nothing, so a booking that cannot be converted does not end the
  // reading from here; the sink holds its failure. The else branch takes any other list for the
  // journals, so a third list with storage of its own would need its own branch.
  std::string item_read(const xml::FieldSpec& list, void*, void*) override {
    if (&list == &kXafTransactionList) {
      // The journal is still being read at this point and has only the fields that stood before
      // this booking, so its jrnID may still be empty.
      sink_.transaction_read(transaction_, journal_);
    } else {
      sink_.journal_read(journal_);
    }
    return {};
  }

 private:
  XafBookingSink& sink_;
  // Both records are needed at the same time, because transactions lie inside a journal. One of
  // each is enough, since neither element contains another of its own kind.
  XafJournal journal_;
  XafTransaction transaction_;
};

}  // namespace

// With `bookings` null the journals and their transactions are part of the document returned. With
// a sink they are handed over during the call, and the caller gets the rest of the document
// afterwards.
std::expected<XafAuditFile, std::string> read_xaf32_document(std::string_view text,
                                                             XafBookingSink* bookings) {
  xml::Reader reader(text);
  XafAuditFile document;
  // Declared out here because options.items points to it for the whole reading; it is filled only
  // when there is a sink.
  std::optional<XafBookingItems> items;
  xml::RecordOptions options;
  options.honour_nil = true;
  if (bookings != nullptr) options.items = &items.emplace(*bookings);
  auto read = xml::read_records(reader, kXafAuditFileSpec, &document, options);
  // The partly read document is dropped. Bookings handed to the sink before the error stay with
  // the sink, so its owner must discard them.
  if (!read) return std::unexpected(std::move(read.error()));
  return document;
}

}  // namespace tallvane::xaf
