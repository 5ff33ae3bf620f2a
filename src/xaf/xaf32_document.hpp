// The records an XAF 3.2 document is read into, element by element, before
// the conversion interprets them. Values stay text (dates, amounts, the type
// letters, booking and line numbers) apart from `fiscalYear`, the period
// numbers and the line counts. Members carry their element's name.
// Thread-safety: plain values; reading is a function of its input.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallvane::xaf {

struct XafHeader {
  std::int32_t fiscalYear = 0;
  std::string startDate;
  std::string endDate;
  std::string curCode;
  std::string dateCreated;
  // Empty when the file names no software.
  std::string softwareDesc;
  std::string softwareVersion;
};

struct XafAddress {
  std::optional<std::string> streetname;
  std::optional<std::string> city;
  std::optional<std::string> postalCode;
  std::optional<std::string> country;
};

struct XafBankAccount {
  std::string bankAccNr;
  std::optional<std::string> bankIdCd;
};

struct XafCustomerSupplier {
  std::string custSupID;
  // Empty when the file gives no name.
  std::string custSupName;
  std::optional<std::string> contact;
  std::optional<std::string> telephone;
  std::optional<std::string> fax;
  std::optional<std::string> eMail;
  std::optional<std::string> website;
  std::optional<std::string> commerceNr;
  std::optional<std::string> taxRegistrationCountry;
  std::optional<std::string> taxRegIdent;
  // A file may give several of each: the first is kept.
  std::optional<XafAddress> streetAddress;
  std::optional<XafAddress> postalAddress;
  std::vector<XafBankAccount> bankAccount;
};

struct XafCustomersSuppliers {
  std::vector<XafCustomerSupplier> customerSupplier;
};

struct XafLedgerAccount {
  std::string accID;
  std::string accDesc;
  std::string accTp;
};

struct XafGeneralLedger {
  std::vector<XafLedgerAccount> ledgerAccount;
};

struct XafVatCode {
  std::string vatID;
  std::string vatDesc;
  std::optional<std::string> vatToPayAccID;
  std::optional<std::string> vatToClaimAccID;
};

struct XafVatCodes {
  std::vector<XafVatCode> vatCode;
};

struct XafPeriod {
  std::uint8_t periodNumber = 0;
  // Empty when absent.
  std::string periodDesc;
  std::string startDatePeriod;
  std::string endDatePeriod;
};

struct XafPeriods {
  std::vector<XafPeriod> period;
};

struct XafOpeningLine {
  std::string nr;
  std::string accID;
  std::string amnt;
  std::string amntTp;
};

struct XafOpeningBalance {
  std::string opBalDate;
  std::optional<std::string> opBalDesc;
  std::int64_t linesCount = 0;
  std::string totalDebit;
  std::string totalCredit;
  std::vector<XafOpeningLine> obLine;
};

struct XafTransactionLine {
  // Text: files number lines as they like ("1", "A1").
  std::string nr;
  std::string accID;
  std::optional<std::string> docRef;
  std::string effDate;
  std::string desc;
  std::string amnt;
  std::string amntTp;
  std::optional<std::string> custSupID;
  std::optional<std::string> invRef;
};

struct XafTransaction {
  std::string nr;
  std::string desc;
  std::uint8_t periodNumber = 0;
  std::string trDt;
  std::vector<XafTransactionLine> trLine;
};

struct XafJournal {
  std::string jrnID;
  std::string desc;
  // Absent in many files: such a journal is a memorial.
  std::optional<std::string> jrnTp;
  std::vector<XafTransaction> transaction;
};

struct XafTransactions {
  std::int64_t linesCount = 0;
  std::string totalDebit;
  std::string totalCredit;
  std::vector<XafJournal> journal;
};

struct XafCompany {
  // Empty when absent.
  std::string companyIdent;
  std::string companyName;
  std::string taxRegistrationCountry;
  std::string taxRegIdent;
  // The visiting address: the first of the file's street addresses; all four
  // parts absent when it has none.
  XafAddress streetAddress;
  // A section the file leaves out is an empty one.
  XafCustomersSuppliers customersSuppliers;
  XafGeneralLedger generalLedger;
  XafVatCodes vatCodes;
  XafPeriods periods;
  std::optional<XafOpeningBalance> openingBalance;
  // Absent: no bookings, no lines, both totals zero.
  std::optional<XafTransactions> transactions;
};

struct XafAuditFile {
  XafHeader header;
  XafCompany company;
};

// Takes the bookings while the document is read, so that a large file's
// bookings need not all be held as records: each transaction as soon as its
// end tag is met, with its journal as far as it has been read (its identifier
// and type may still follow), then, at the journal's end tag, the journal.
// The records handed over are reused for the next one once the call returns.
class XafBookingSink {
 public:
  virtual ~XafBookingSink() = default;
  virtual void transaction_read(XafTransaction& transaction, const XafJournal& journal) = 0;
  // Its `transaction` list is empty: the transactions went to transaction_read.
  virtual void journal_read(XafJournal& journal) = 0;
};

// Reads the document (decoded, the namespace declaration removed); on failure
// the reader's message. With `bookings` the journals go there, in file order,
// and the document's journal list stays empty; what is read or refused is the
// same.
std::expected<XafAuditFile, std::string> read_xaf32_document(std::string_view text,
                                                             XafBookingSink* bookings = nullptr);

}  // namespace tallvane::xaf
