// xaf CLAIR records — the older (CLAIR 2.x) audit-file layout as read from the
// XML, before any interpretation: every leaf is the text the file holds (after
// the reader's entity and white-space rules). Years, dates, amounts and counts
// are parsed by the conversion (clair_reader.hpp).
// Thread-safety: plain values; `read_clair_document` is stateless.
//
// The tree (root element name not compared; CLAIR files call it `auditfile`):
//   header, generalLedger, transactions are required; customersSuppliers,
//   streetAddress and postalAddress are optional records (absent when their
//   element is missing or carries xsi:nil "true"/"1"); ledgerAccount,
//   customerSupplier, journal, transaction and line are lists that must stand
//   in one run. Required texts: accountID, accountDesc, accountType of a
//   ledger account; custSupID of a relation; journalID; transactionID;
//   recordID and accountID of a line. Every other text is empty when missing.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallvane::xaf {

struct ClairHeader {
  std::string auditfileVersion;
  std::string companyID;
  std::string taxRegistrationNr;
  std::string companyName;
  std::string companyAddress;
  std::string companyCity;
  std::string companyPostalCode;
  std::string fiscalYear;
  std::string startDate;
  std::string endDate;
  std::string currencyCode;
  std::string dateCreated;
  std::string productID;
  std::string productVersion;
};

struct ClairLedgerAccount {
  std::string accountID;
  std::string accountDesc;
  std::string accountType;
  std::string leadCode;
  std::string leadDescription;
};

struct ClairGeneralLedger {
  std::vector<ClairLedgerAccount> ledgerAccount;
};

struct ClairAddress {
  std::string address;
  std::string city;
  std::string postalCode;
  std::string country;
};

struct ClairCustomerSupplier {
  std::string custSupID;
  std::string taxRegistrationNr;
  std::string companyName;
  std::string contact;
  std::optional<ClairAddress> streetAddress;
  std::optional<ClairAddress> postalAddress;
  std::string telephone;
  std::string fax;
  std::string eMail;
  std::string website;
};

struct ClairCustomersSuppliers {
  std::vector<ClairCustomerSupplier> customerSupplier;
};

struct ClairTransactionLine {
  std::string recordID;
  std::string accountID;
  std::string documentID;
  std::string effectiveDate;
  std::string description;
  std::string custSupID;
  std::string debitAmount;
  std::string creditAmount;
};

struct ClairTransaction {
  std::string transactionID;
  std::string description;
  std::string period;
  std::string transactionDate;
  std::vector<ClairTransactionLine> line;
};

struct ClairJournal {
  std::string journalID;
  std::string description;
  std::string type;
  std::vector<ClairTransaction> transaction;
};

struct ClairTransactions {
  std::string numberEntries;
  std::string totalDebit;
  std::string totalCredit;
  std::vector<ClairJournal> journal;
};

struct ClairAuditFile {
  ClairHeader header;
  ClairGeneralLedger generalLedger;
  std::optional<ClairCustomersSuppliers> customersSuppliers;
  ClairTransactions transactions;
};

// Reads the whole document (already decoded to UTF-8) into the records, or
// gives the record reader's message ("missing field `header`", "duplicate
// field `ledgerAccount`", a well-formedness message, ...). All or nothing.
// The reader's default caps apply (256 MiB, nesting depth 256).
std::expected<ClairAuditFile, std::string> read_clair_document(std::string_view text);

}  // namespace tallvane::xaf
