// import_export::bank CAMT.053 — reads an ISO 20022 bank-to-customer statement
// (camt.053, versions 001.02 to 001.08) into a BankStatementFile: one
// BankStatement per Stmt, one BankEntry per Ntry. The XML is read into the
// element records below by the table-driven record reader of core/xml_records,
// matching elements by local name (namespaces are not looked at), and the
// records are then mapped to the statement records.
// Thread-safety: stateless functions.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "import_export/bank/records.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::import_export::bank {

// The element records: the subset of the message the import uses. Texts are
// as the document has them (trimmed at tags, references resolved); amounts,
// dates and codes are read in the mapping.

struct CamtAmount {
  std::string text;
  std::optional<std::string> Ccy;
};

struct CamtCodeOrProprietary {
  std::optional<std::string> Cd;
};

struct CamtBalanceType {
  CamtCodeOrProprietary CdOrPrtry;
};

struct CamtBalance {
  CamtBalanceType Tp;
  CamtAmount Amt;
  // "DBIT" makes the balance negative.
  std::optional<std::string> CdtDbtInd;
};

struct CamtOwner {
  std::optional<std::string> Nm;
};

struct CamtAccountId {
  std::optional<std::string> IBAN;
};

struct CamtAccount {
  CamtAccountId Id;
  std::optional<CamtOwner> Ownr;
  std::optional<std::string> Ccy;
};

// FrToDt: date-times; their dates are the period of a statement without entries.
struct CamtPeriod {
  std::optional<std::string> FrDtTm;
  std::optional<std::string> ToDtTm;
};

// A date given as Dt, or as DtTm whose date counts.
struct CamtDate {
  std::optional<std::string> Dt;
  std::optional<std::string> DtTm;
};

struct CamtDomain {
  std::string Cd;
};

struct CamtBkTxCd {
  std::optional<CamtDomain> Domn;
};

// Version 8 wraps the name in Pty.
struct CamtPartyName {
  std::optional<std::string> Nm;
};

struct CamtParty {
  std::optional<std::string> Nm;
  std::optional<CamtPartyName> Pty;
};

struct CamtPartyAccount {
  std::optional<CamtAccountId> Id;
};

struct CamtFinInst {
  // From BIC or BICFI.
  std::optional<std::string> BIC;
};

struct CamtAgent {
  std::optional<CamtFinInst> FinInstnId;
};

struct CamtRelatedParties {
  std::optional<CamtParty> Dbtr;
  std::optional<CamtPartyAccount> DbtrAcct;
  std::optional<CamtParty> Cdtr;
  std::optional<CamtPartyAccount> CdtrAcct;
  std::optional<CamtAgent> DbtrAgt;
  std::optional<CamtAgent> CdtrAgt;
};

// Where schema-valid files keep the agents.
struct CamtRelatedAgents {
  std::optional<CamtAgent> DbtrAgt;
  std::optional<CamtAgent> CdtrAgt;
};

struct CamtCreditorRefInfo {
  std::optional<std::string> Ref;
};

struct CamtStructuredRemittance {
  std::optional<CamtCreditorRefInfo> CdtrRefInf;
};

struct CamtRemittanceInfo {
  // Repeated Ustrd lines joined by one space.
  std::optional<std::string> Ustrd;
  // The first Strd.
  std::optional<CamtStructuredRemittance> Strd;
};

struct CamtTransactionDetails {
  std::optional<CamtRelatedParties> RltdPties;
  std::optional<CamtRelatedAgents> RltdAgts;
  std::optional<CamtRemittanceInfo> RmtInf;
};

struct CamtEntryDetails {
  std::vector<CamtTransactionDetails> TxDtls;
};

struct CamtEntry {
  std::optional<std::string> AcctSvcrRef;
  CamtAmount Amt;
  std::string CdtDbtInd;
  CamtDate BookgDt;
  std::optional<CamtDate> ValDt;
  std::optional<CamtBkTxCd> BkTxCd;
  // The first NtryDtls.
  std::optional<CamtEntryDetails> NtryDtls;
  std::optional<std::string> AddtlNtryInf;
};

struct CamtStatement {
  CamtAccount Acct;
  std::vector<CamtBalance> Bal;
  std::vector<CamtEntry> Ntry;
  std::optional<CamtPeriod> FrToDt;
};

struct CamtBkToCstmrStmt {
  std::vector<CamtStatement> Stmt;
};

struct CamtDocument {
  CamtBkToCstmrStmt BkToCstmrStmt;
};

// Uploads are capped well below this; it bounds what one read may cost.
inline constexpr std::size_t kCamtMaxBytes = std::size_t{512} << 20;

// The whole file, or the Import error: "Failed to read CAMT.053 file: stream
// did not contain valid UTF-8", "CAMT.053 parse error: {xml or record
// message}", "Invalid amount '{}': {}", "Invalid date '{}': {}".
storage::Result<BankStatementFile> parse_camt053(std::string_view bytes,
                                                 std::size_t max_bytes = kCamtMaxBytes);

// The record tree of a document, or the reader's message.
std::expected<CamtDocument, std::string> read_camt_document(std::string_view text,
                                                            std::size_t max_bytes = kCamtMaxBytes);

// The first balance with type code `code` (exactly), signed by its
// CdtDbtInd ("DBIT" negative); nullopt when there is none or its amount
// does not read.
std::optional<core::Decimal> camt_balance_amount(const std::vector<CamtBalance>& balances,
                                                 std::string_view code);

// The smallest and the largest entry date; nullopt without entries (a
// statement's period is then its FrToDt, or unknown).
std::optional<core::Date> earliest_entry_date(const std::vector<BankEntry>& entries);
std::optional<core::Date> latest_entry_date(const std::vector<BankEntry>& entries);

// Trimmed, then a plain decimal that is not negative (an entry's direction is
// its CdtDbtInd); else "Invalid amount '{text}': {reason}".
storage::Result<core::Decimal> parse_camt_amount(std::string_view text);
// Trimmed, then "%Y-%m-%d"; else "Invalid date '{text}': {reason}".
storage::Result<core::Date> parse_camt_date(std::string_view text);

}  // namespace tallvane::import_export::bank
