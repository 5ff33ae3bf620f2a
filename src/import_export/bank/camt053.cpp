/*
 * Turns the bytes of a bank statement message into statement and entry records in two passes. The
 * constexpr tables tie XML names to members of the Camt records; read_camt_document has the record
 * reader fill a CamtDocument from them, and parse_camt053 then walks that tree and converts its
 * texts to amounts and dates. A structural error ends the first pass; a bad entry amount or
 * booking date ends the second, and with it the whole import. A balance or period date that does
 * not read is only left unknown. Calls share nothing but the constant tables.
 */
#include "import_export/bank/camt053.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/xml_reader.hpp"
#include "core/xml_records.hpp"
#include "storage/records/columns.hpp"

namespace tallvane::import_export::bank {

namespace {

// The record tables, leaves first. Field order is the order in which a
// missing required field is looked for.

constexpr core::xml::FieldSpec kCamtAmountFields[] = {
    core::xml::text_field<&CamtAmount::text>("$text", core::xml::FieldKind::OwnText),
    core::xml::text_field<&CamtAmount::Ccy>("Ccy", core::xml::FieldKind::Attribute),
};
// The element's name stands in the field that refers to this spec, not in the spec, so the same
// one serves the Amt of a balance and the Amt of an entry.
constexpr core::xml::RecordSpec kCamtAmountSpec{"CamtAmount", kCamtAmountFields};

// Cd is optional so that a balance type given in another form than a code still reads;
// camt_balance_amount then passes that balance over.
constexpr core::xml::FieldSpec kCamtCodeFields[] = {
    core::xml::text_field<&CamtCodeOrProprietary::Cd>("Cd", core::xml::FieldKind::OptionalText),
};
constexpr core::xml::RecordSpec kCamtCodeSpec{"CamtCodeOrProprietary", kCamtCodeFields};

// The nested spec is named as a constant, so it has to be declared above this table; a new record
// goes above the first table that refers to it.
constexpr core::xml::FieldSpec kCamtBalanceTypeFields[] = {
    core::xml::record_field<&CamtBalanceType::CdOrPrtry>("CdOrPrtry", kCamtCodeSpec),
};
constexpr core::xml::RecordSpec kCamtBalanceTypeSpec{"CamtBalanceType", kCamtBalanceTypeFields};

constexpr core::xml::FieldSpec kCamtBalanceFields[] = {
    core::xml::record_field<&CamtBalance::Tp>("Tp", kCamtBalanceTypeSpec),
    core::xml::record_field<&CamtBalance::Amt>("Amt", kCamtAmountSpec),
    core::xml::text_field<&CamtBalance::CdtDbtInd>("CdtDbtInd", core::xml::FieldKind::OptionalText),
};
constexpr core::xml::RecordSpec kCamtBalanceSpec{"CamtBalance", kCamtBalanceFields};

constexpr core::xml::FieldSpec kCamtOwnerFields[] = {
    core::xml::text_field<&CamtOwner::Nm>("Nm", core::xml::FieldKind::OptionalText),
};
constexpr core::xml::RecordSpec kCamtOwnerSpec{"CamtOwner", kCamtOwnerFields};

// Used for the statement's own account and for a counterparty's. With IBAN optional, an account
// identified in another way is read with IBAN unset instead of failing the file.
constexpr core::xml::FieldSpec kCamtAccountIdFields[] = {
    core::xml::text_field<&CamtAccountId::IBAN>("IBAN", core::xml::FieldKind::OptionalText),
};
constexpr core::xml::RecordSpec kCamtAccountIdSpec{"CamtAccountId", kCamtAccountIdFields};

// Id has to be there even though the IBAN in it may be missing; parse_camt053 fills in for an
// absent IBAN, Ownr or Ccy.
constexpr core::xml::FieldSpec kCamtAccountFields[] = {
    core::xml::record_field<&CamtAccount::Id>("Id", kCamtAccountIdSpec),
    core::xml::record_field<&CamtAccount::Ownr>("Ownr", kCamtOwnerSpec,
                                                core::xml::FieldKind::OptionalRecord),
    core::xml::text_field<&CamtAccount::Ccy>("Ccy", core::xml::FieldKind::OptionalText),
};
constexpr core::xml::RecordSpec kCamtAccountSpec{"CamtAccount", kCamtAccountFields};

constexpr core::xml::FieldSpec kCamtPeriodFields[] = {
    core::xml::text_field<&CamtPeriod::FrDtTm>("FrDtTm", core::xml::FieldKind::OptionalText),
    core::xml::text_field<&CamtPeriod::ToDtTm>("ToDtTm", core::xml::FieldKind::OptionalText),
};
constexpr core::xml::RecordSpec kCamtPeriodSpec{"CamtPeriod", kCamtPeriodFields};

// Both forms are optional here because a date uses one or the other. A date with neither passes
// the reader and is caught later by camt_date_of, which returns nullopt for it.
constexpr core::xml::FieldSpec kCamtDateFields[] = {
    core::xml::text_field<&CamtDate::Dt>("Dt", core::xml::FieldKind::OptionalText),
    core::xml::text_field<&CamtDate::DtTm>("DtTm", core::xml::FieldKind::OptionalText),
};
constexpr core::xml::RecordSpec kCamtDateSpec{"CamtDate", kCamtDateFields};

// Cd is a plain string without an optional kind: a Domn element is expected to bring its code,
// while Domn itself may be absent from BkTxCd.
constexpr core::xml::FieldSpec kCamtDomainFields[] = {
    core::xml::text_field<&CamtDomain::Cd>("Cd"),
};
constexpr core::xml::RecordSpec kCamtDomainSpec{"CamtDomain", kCamtDomainFields};

constexpr core::xml::FieldSpec kCamtBkTxCdFields[] = {
    core::xml::record_field<&CamtBkTxCd::Domn>("Domn", kCamtDomainSpec,
                                               core::xml::FieldKind::OptionalRecord),
};
constexpr core::xml::RecordSpec kCamtBkTxCdSpec{"CamtBkTxCd", kCamtBkTxCdFields};

constexpr core::xml::FieldSpec kCamtPartyNameFields[] = {
    core::xml::text_field<&CamtPartyName::Nm>("Nm", core::xml::FieldKind::OptionalText),
};
constexpr core::xml::RecordSpec kCamtPartyNameSpec{"CamtPartyName", kCamtPartyNameFields};

// Both places of the name are read, whatever the version of the message; camt_party_name chooses
// between them.
constexpr core::xml::FieldSpec kCamtPartyFields[] = {
    core::xml::text_field<&CamtParty::Nm>("Nm", core::xml::FieldKind::OptionalText),
    core::xml::record_field<&CamtParty::Pty>("Pty", kCamtPartyNameSpec,
                                             core::xml::FieldKind::OptionalRecord),
};
constexpr core::xml::RecordSpec kCamtPartySpec{"CamtParty", kCamtPartyFields};

constexpr core::xml::FieldSpec kCamtPartyAccountFields[] = {
    core::xml::record_field<&CamtPartyAccount::Id>("Id", kCamtAccountIdSpec,
                                                   core::xml::FieldKind::OptionalRecord),
};
constexpr core::xml::RecordSpec kCamtPartyAccountSpec{"CamtPartyAccount", kCamtPartyAccountFields};

// The last argument is a second element name for the same member, so the mapping has one BIC to
// look at whichever name the file uses.
constexpr core::xml::FieldSpec kCamtFinInstFields[] = {
    core::xml::text_field<&CamtFinInst::BIC>("BIC", core::xml::FieldKind::OptionalText, "BICFI"),
};
constexpr core::xml::RecordSpec kCamtFinInstSpec{"CamtFinInst", kCamtFinInstFields};

constexpr core::xml::FieldSpec kCamtAgentFields[] = {
    core::xml::record_field<&CamtAgent::FinInstnId>("FinInstnId", kCamtFinInstSpec,
                                                    core::xml::FieldKind::OptionalRecord),
};
constexpr core::xml::RecordSpec kCamtAgentSpec{"CamtAgent", kCamtAgentFields};

// Agents are accepted here as well as under RltdAgts. The mapping looks here first, so dropping
// these two fields would lose the BIC of files that place it here.
constexpr core::xml::FieldSpec kCamtRelatedPartiesFields[] = {
    core::xml::record_field<&CamtRelatedParties::Dbtr>("Dbtr", kCamtPartySpec,
                                                       core::xml::FieldKind::OptionalRecord),
    core::xml::record_field<&CamtRelatedParties::DbtrAcct>("DbtrAcct", kCamtPartyAccountSpec,
                                                           core::xml::FieldKind::OptionalRecord),
    core::xml::record_field<&CamtRelatedParties::Cdtr>("Cdtr", kCamtPartySpec,
                                                       core::xml::FieldKind::OptionalRecord),
    core::xml::record_field<&CamtRelatedParties::CdtrAcct>("CdtrAcct", kCamtPartyAccountSpec,
                                                           core::xml::FieldKind::OptionalRecord),
    core::xml::record_field<&CamtRelatedParties::DbtrAgt>("DbtrAgt", kCamtAgentSpec,
                                                          core::xml::FieldKind::OptionalRecord),
    core::xml::record_field<&CamtRelatedParties::CdtrAgt>("CdtrAgt", kCamtAgentSpec,
                                                          core::xml::FieldKind::OptionalRecord),
};
constexpr core::xml::RecordSpec kCamtRelatedPartiesSpec{"CamtRelatedParties",
                                                        kCamtRelatedPartiesFields};

constexpr core::xml::FieldSpec kCamtRelatedAgentsFields[] = {
    core::xml::record_field<&CamtRelatedAgents::DbtrAgt>("DbtrAgt", kCamtAgentSpec,
                                                         core::xml::FieldKind::OptionalRecord),
    core::xml::record_field<&CamtRelatedAgents::CdtrAgt>("CdtrAgt", kCamtAgentSpec,
                                                         core::xml::FieldKind::OptionalRecord),
};
constexpr core::xml::RecordSpec kCamtRelatedAgentsSpec{"CamtRelatedAgents",
                                                       kCamtRelatedAgentsFields};

constexpr core::xml::FieldSpec kCamtCreditorRefFields[] = {
    core::xml::text_field<&CamtCreditorRefInfo::Ref>("Ref", core::xml::FieldKind::OptionalText),
};
constexpr core::xml::RecordSpec kCamtCreditorRefSpec{"CamtCreditorRefInfo", kCamtCreditorRefFields};

constexpr core::xml::FieldSpec kCamtStructuredFields[] = {
    core::xml::record_field<&CamtStructuredRemittance::CdtrRefInf>(
        "CdtrRefInf", kCamtCreditorRefSpec, core::xml::FieldKind::OptionalRecord),
};
constexpr core::xml::RecordSpec kCamtStructuredSpec{"CamtStructuredRemittance",
                                                    kCamtStructuredFields};

// Because Strd keeps its first occurrence only, a creditor reference that stands in a later Strd
// does not reach the entry.
constexpr core::xml::FieldSpec kCamtRemittanceFields[] = {
    core::xml::text_field<&CamtRemittanceInfo::Ustrd>("Ustrd", core::xml::FieldKind::JoinedText),
    core::xml::record_field<&CamtRemittanceInfo::Strd>("Strd", kCamtStructuredSpec,
                                                       core::xml::FieldKind::FirstRecord),
};
constexpr core::xml::RecordSpec kCamtRemittanceSpec{"CamtRemittanceInfo", kCamtRemittanceFields};

constexpr core::xml::FieldSpec kCamtTxDetailsFields[] = {
    core::xml::record_field<&CamtTransactionDetails::RltdPties>(
        "RltdPties", kCamtRelatedPartiesSpec, core::xml::FieldKind::OptionalRecord),
    core::xml::record_field<&CamtTransactionDetails::RltdAgts>(
        "RltdAgts", kCamtRelatedAgentsSpec, core::xml::FieldKind::OptionalRecord),
    core::xml::record_field<&CamtTransactionDetails::RmtInf>("RmtInf", kCamtRemittanceSpec,
                                                             core::xml::FieldKind::OptionalRecord),
};
constexpr core::xml::RecordSpec kCamtTxDetailsSpec{"CamtTransactionDetails", kCamtTxDetailsFields};

// The whole list is kept in the record, although the mapping takes its details from the first
// element alone.
constexpr core::xml::FieldSpec kCamtEntryDetailsFields[] = {
    core::xml::record_field<&CamtEntryDetails::TxDtls>("TxDtls", kCamtTxDetailsSpec,
                                                       core::xml::FieldKind::List),
};
constexpr core::xml::RecordSpec kCamtEntryDetailsSpec{"CamtEntryDetails", kCamtEntryDetailsFields};

// The order matters for messages: an entry that lacks both Amt and BookgDt is reported for Amt.
// Fields with an optional or first-record kind need a std::optional member, which the mapping
// tests before use.
constexpr core::xml::FieldSpec kCamtEntryFields[] = {
    core::xml::text_field<&CamtEntry::AcctSvcrRef>("AcctSvcrRef",
                                                   core::xml::FieldKind::OptionalText),
    core::xml::record_field<&CamtEntry::Amt>("Amt", kCamtAmountSpec),
    core::xml::text_field<&CamtEntry::CdtDbtInd>("CdtDbtInd"),
    core::xml::record_field<&CamtEntry::BookgDt>("BookgDt", kCamtDateSpec),
    core::xml::record_field<&CamtEntry::ValDt>("ValDt", kCamtDateSpec,
                                               core::xml::FieldKind::OptionalRecord),
    core::xml::record_field<&CamtEntry::BkTxCd>("BkTxCd", kCamtBkTxCdSpec,
                                                core::xml::FieldKind::OptionalRecord),
    core::xml::record_field<&CamtEntry::NtryDtls>("NtryDtls", kCamtEntryDetailsSpec,
                                                  core::xml::FieldKind::FirstRecord),
    core::xml::text_field<&CamtEntry::AddtlNtryInf>("AddtlNtryInf",
                                                    core::xml::FieldKind::OptionalText),
};
constexpr core::xml::RecordSpec kCamtEntrySpec{"CamtEntry", kCamtEntryFields};

// Bal and Ntry are lists, and the mapping copes with either being empty: the balances are then
// marked as not given and the period comes from FrToDt.
constexpr core::xml::FieldSpec kCamtStatementFields[] = {
    core::xml::record_field<&CamtStatement::Acct>("Acct", kCamtAccountSpec),
    core::xml::record_field<&CamtStatement::Bal>("Bal", kCamtBalanceSpec,
                                                 core::xml::FieldKind::List),
    core::xml::record_field<&CamtStatement::Ntry>("Ntry", kCamtEntrySpec,
                                                  core::xml::FieldKind::List),
    core::xml::record_field<&CamtStatement::FrToDt>("FrToDt", kCamtPeriodSpec,
                                                    core::xml::FieldKind::OptionalRecord),
};
constexpr core::xml::RecordSpec kCamtStatementSpec{"CamtStatement", kCamtStatementFields};

constexpr core::xml::FieldSpec kCamtBkToCstmrStmtFields[] = {
    core::xml::record_field<&CamtBkToCstmrStmt::Stmt>("Stmt", kCamtStatementSpec,
                                                      core::xml::FieldKind::List),
};
constexpr core::xml::RecordSpec kCamtBkToCstmrStmtSpec{"CamtBkToCstmrStmt",
                                                       kCamtBkToCstmrStmtFields};

// The root of the tables, handed to the reader by read_camt_document; the other specs are reached
// from here through nested fields.
constexpr core::xml::FieldSpec kCamtDocumentFields[] = {
    core::xml::record_field<&CamtDocument::BkToCstmrStmt>("BkToCstmrStmt", kCamtBkToCstmrStmtSpec),
};
constexpr core::xml::RecordSpec kCamtDocumentSpec{"CamtDocument", kCamtDocumentFields};

// The refusals built in this file pass through here, so they share the Import kind and differ in
// their text alone.
storage::DomainError camt_import_error(std::string text) {
  return storage::DomainError::import(std::move(text));
}

// The date part of a date-time ("2025-07-23T00:00:00" gives 2025-07-23).
storage::Result<core::Date> parse_camt_date_time(std::string_view text) {
  const std::string_view trimmed = core::trim(text);
  // Without a 'T' find gives npos, and substr(0, npos) is the whole text, so a plain date in a
  // date-time element reads too. A zone after the time is cut off along with it.
  const std::size_t t = trimmed.find('T');
  auto date = storage::columns::parse_date(trimmed.substr(0, t));
  if (!date)
    return storage::fail(
        camt_import_error(fmt::format("Invalid date '{}': {}", text, date.error())));
  return *date;
}

// A booking or value date: Dt, else the date of DtTm; nullopt when neither is
// there (the caller decides whether that is an error).
std::optional<storage::Result<core::Date>> camt_date_of(const CamtDate& date) {
  // A Dt that is present decides alone: if it does not read, the result is its error and DtTm is
  // not tried.
  if (date.Dt) return parse_camt_date(*date.Dt);
  if (date.DtTm) return parse_camt_date_time(*date.DtTm);
  return std::nullopt;
}

// The text names Dt even though DtTm would also do. It serves a booking date and a value date
// alike.
storage::DomainError camt_missing_date() {
  return camt_import_error("CAMT.053 parse error: missing field `Dt`");
}

// A name directly under the party wins over the one in Pty; nullopt when the party is absent or
// neither place has a name.
std::optional<std::string> camt_party_name(const std::optional<CamtParty>& party) {
  if (!party) return std::nullopt;
  if (party->Nm) return party->Nm;
  if (party->Pty && party->Pty->Nm) return party->Pty->Nm;
  return std::nullopt;
}

// The account, its Id and the IBAN may each be missing, and all three cases give nullopt, so the
// caller cannot tell them apart.
std::optional<std::string> camt_party_iban(const std::optional<CamtPartyAccount>& account) {
  if (!account || !account->Id) return std::nullopt;
  return account->Id->IBAN;
}

std::optional<std::string> camt_agent_bic(const std::optional<CamtAgent>& agent) {
  if (!agent || !agent->FinInstnId) return std::nullopt;
  return agent->FinInstnId->BIC;
}

// Counterparty, remittance text and reference from the first TxDtls. The
// other party of a credit is the debtor, of a debit the creditor.
void camt_entry_to_bank_entry(const std::optional<CamtEntryDetails>& details, bool credit,
                              BankEntry& entry) {
  // Without transaction details the entry keeps its default counterparty, description and
  // reference. An entry that bundles several transactions shows the data of the first.
  if (!details || details->TxDtls.empty()) return;
  const CamtTransactionDetails& tx = details->TxDtls.front();
  if (tx.RltdPties) {
    const CamtRelatedParties& p = *tx.RltdPties;
    // For money received (credit true) this is the Dbtr side, for money paid the Cdtr side. Name,
    // IBAN and BIC must switch together, or the entry would mix the two parties.
    entry.counterparty_name = camt_party_name(credit ? p.Dbtr : p.Cdtr);
    entry.counterparty_iban = camt_party_iban(credit ? p.DbtrAcct : p.CdtrAcct);
    entry.counterparty_bic = camt_agent_bic(credit ? p.DbtrAgt : p.CdtrAgt);
  }
  // Only fills a gap: a BIC already found under RltdPties is kept. The test also holds when
  // RltdPties is absent, since the BIC is then still unset.
  if (!entry.counterparty_bic && tx.RltdAgts) {
    entry.counterparty_bic = camt_agent_bic(credit ? tx.RltdAgts->DbtrAgt : tx.RltdAgts->CdtrAgt);
  }
  if (tx.RmtInf) {
    // Left empty without a Ustrd, which is what lets the caller fall back on AddtlNtryInf.
    if (tx.RmtInf->Ustrd) entry.description = *tx.RmtInf->Ustrd;
    if (tx.RmtInf->Strd && tx.RmtInf->Strd->CdtrRefInf) {
      entry.reference = tx.RmtInf->Strd->CdtrRefInf->Ref;
    }
  }
}

// Maps one Ntry, or gives the first error among amount, booking date and value date in that order.
storage::Result<BankEntry> camt_ntry_to_bank_entry(const CamtEntry& ntry) {
  BankEntry entry;
  auto amount = parse_camt_amount(ntry.Amt.text);
  if (!amount) return storage::fail(std::move(amount.error()));
  entry.amount = *amount;
  // Compared exactly, without trimming or case folding: "CRDT" is a credit and any other text
  // counts as a debit.
  const bool credit = ntry.CdtDbtInd == "CRDT";
  entry.credit_debit = credit ? CreditDebit::Credit : CreditDebit::Debit;
  auto date = camt_date_of(ntry.BookgDt);
  // Two levels to test: the outer optional is empty when the element holds no date at all, the
  // inner Result fails when its text does not read. Only after both checks may it be dereferenced
  // twice.
  if (!date) return storage::fail(camt_missing_date());
  if (!*date) return storage::fail(std::move(date->error()));
  entry.date = **date;
  if (ntry.ValDt) {
    auto value_date = camt_date_of(*ntry.ValDt);
    if (!value_date) return storage::fail(camt_missing_date());
    if (*value_date) entry.value_date = **value_date;
  }
  camt_entry_to_bank_entry(ntry.NtryDtls, credit, entry);
  // Has to follow the call above, because it uses the entry's additional text only where no
  // remittance text was found.
  if (entry.description.empty() && ntry.AddtlNtryInf) entry.description = *ntry.AddtlNtryInf;
  entry.entry_id = ntry.AcctSvcrRef;
  if (ntry.BkTxCd && ntry.BkTxCd->Domn) entry.transaction_type = ntry.BkTxCd->Domn->Cd;
  return entry;
}

// Lenient, unlike the entry dates: an absent or unreadable period end gives nullopt, so it cannot
// fail the import.
std::optional<core::Date> camt_period_date(const std::optional<std::string>& date_time) {
  if (!date_time) return std::nullopt;
  auto date = parse_camt_date_time(*date_time);
  if (!date) return std::nullopt;
  return *date;
}

}  // namespace

// Gives the reader's message as a plain string; parse_camt053 puts the "CAMT.053 parse error"
// prefix before it. Amounts and dates are still unchecked texts in the result.
std::expected<CamtDocument, std::string> read_camt_document(std::string_view text,
                                                            std::size_t max_bytes) {
  core::xml::ReaderOptions options;
  options.max_bytes = max_bytes;
  core::xml::Reader reader(text, options);
  CamtDocument document;
  auto read = core::xml::read_records(reader, kCamtDocumentSpec, &document);
  if (!read) return std::unexpected(std::move(read.error()));
  return document;
}

std::optional<core::Decimal> camt_balance_amount(const std::vector<CamtBalance>& balances,
                                                 std::string_view code) {
  for (const CamtBalance& balance : balances) {
    // An unset Cd compares unequal to any code, so a balance without one is skipped.
    if (balance.Tp.CdOrPrtry.Cd != code) continue;
    auto amount = core::Decimal::parse(core::trim(balance.Amt.text));
    // The first balance with the code decides: if its amount does not read, later ones with the
    // same code are not tried.
    if (!amount) return std::nullopt;
    // "12.50" with "DBIT" gives -12.50; with "CRDT", or with no indicator, it stays 12.50.
    if (balance.CdtDbtInd && *balance.CdtDbtInd == "DBIT") return -*amount;
    return *amount;
  }
  return std::nullopt;
}

std::optional<core::Date> earliest_entry_date(const std::vector<BankEntry>& entries) {
  std::optional<core::Date> out;
  for (const BankEntry& e : entries) {
    // The unset optional lets the first entry in, after which only an earlier date replaces it.
    // The entries may therefore stand in any order.
    if (!out || e.date < *out) out = e.date;
  }
  return out;
}

std::optional<core::Date> latest_entry_date(const std::vector<BankEntry>& entries) {
  std::optional<core::Date> out;
  for (const BankEntry& e : entries) {
    if (!out || e.date > *out) out = e.date;
  }
  return out;
}

storage::Result<core::Decimal> parse_camt_amount(std::string_view text) {
  auto amount = core::Decimal::parse(core::trim(text));
  if (!amount) {
    // Quotes the text as it came, before trimming, so that it can be found in the file.
    return storage::fail(
        camt_import_error(fmt::format("Invalid amount '{}': {}", text, amount.error())));
  }
  // An entry's amount is a magnitude: its direction is CdtDbtInd alone, so a
  // sign would turn a payment into a receipt.
  if (amount->is_negative()) {
    return storage::fail(camt_import_error(
        fmt::format("Invalid amount '{}': an entry amount has no sign", text)));
  }
  return *amount;
}

storage::Result<core::Date> parse_camt_date(std::string_view text) {
  // The zone is cut off, not applied: "2017-04-01+02:00" has 16 characters with the sign at index
  // 10 and the colon at 13, and its first 10 give 2017-04-01. The length is tested first, so the
  // indexing stays within the text. Any other shape goes to parse_date whole and is judged there.
  std::string_view trimmed = core::trim(text);
  // An ISO date may carry a zone ("2017-04-01+02:00", "2017-04-01Z"); the
  // calendar date is what counts.
  if (trimmed.size() == 11 && trimmed[10] == 'Z') {
    trimmed = trimmed.substr(0, 10);
  } else if (trimmed.size() == 16 && (trimmed[10] == '+' || trimmed[10] == '-') &&
             trimmed[13] == ':') {
    trimmed = trimmed.substr(0, 10);
  }
  auto date = storage::columns::parse_date(trimmed);
  if (!date) {
    return storage::fail(
        camt_import_error(fmt::format("Invalid date '{}': {}", text, date.error())));
  }
  return *date;
}

storage::Result<BankStatementFile> parse_camt053(std::string_view bytes, std::size_t max_bytes) {
  // Checked ahead of the XML reader so that a file in another encoding gets this message and not a
  // parse error.
  if (!core::is_valid_utf8(bytes)) {
    return storage::fail(
        camt_import_error("Failed to read CAMT.053 file: stream did not contain valid UTF-8"));
  }
  auto document = read_camt_document(bytes, max_bytes);
  if (!document) {
    return storage::fail(camt_import_error("CAMT.053 parse error: " + document.error()));
  }
  BankStatementFile file;
  file.source_format = SourceFormat::Camt053;
  file.statements.reserve(document->BkToCstmrStmt.Stmt.size());
  for (const CamtStatement& stmt : document->BkToCstmrStmt.Stmt) {
    BankStatement statement;
    // A missing IBAN becomes an empty string, not an error; the caller has to treat an empty
    // account_iban as unknown.
    statement.account_iban = stmt.Acct.Id.IBAN.value_or(std::string());
    if (stmt.Acct.Ownr) statement.account_name = stmt.Acct.Ownr->Nm;
    statement.currency = stmt.Acct.Ccy.value_or(std::string("EUR"));
    auto opening = camt_balance_amount(stmt.Bal, "OPBD");
    // OPBD is the opening booked balance, PRCD the previously closed one, which is where this
    // period starts. PRCD is also tried when an OPBD is there but its amount does not read.
    if (!opening) opening = camt_balance_amount(stmt.Bal, "PRCD");
    statement.opening_balance = opening.value_or(core::Decimal());
    // An unknown balance is stored as zero, so this flag is what tells it from a real balance of
    // zero; set both together.
    statement.opening_balance_given = opening.has_value();
    const auto closing = camt_balance_amount(stmt.Bal, "CLBD");
    statement.closing_balance = closing.value_or(core::Decimal());
    statement.closing_balance_given = closing.has_value();
    statement.entries.reserve(stmt.Ntry.size());
    for (const CamtEntry& ntry : stmt.Ntry) {
      auto entry = camt_ntry_to_bank_entry(ntry);
      // One bad entry refuses the file, including statements already mapped, so no partial
      // statement is returned.
      if (!entry) return storage::fail(std::move(entry.error()));
      statement.entries.push_back(std::move(*entry));
    }
    // Entry dates take precedence over the stated period: with entries on 3 and 20 July and a
    // FrToDt covering the whole month, the period is 3 to 20 July.
    if (!statement.entries.empty()) {
      statement.from_date = earliest_entry_date(statement.entries);
      statement.to_date = latest_entry_date(statement.entries);
    } else if (stmt.FrToDt) {
      // Each end is read on its own, so one may be set while the other stays unknown.
      statement.from_date = camt_period_date(stmt.FrToDt->FrDtTm);
      statement.to_date = camt_period_date(stmt.FrToDt->ToDtTm);
    }
    file.statements.push_back(std::move(statement));
  }
  return file;
}

}  // namespace tallvane::import_export::bank
