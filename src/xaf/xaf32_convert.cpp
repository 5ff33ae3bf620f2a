/*
 * Turns the element texts of a read XAF 3.2 document into the ParsedAuditfile, or into the first
 * failure. convert_xaf32 takes a document read in full, read_convert_xaf32 reads and converts
 * together; both drive one XafBookingConverter for the bookings and finish in convert_xaf32_rest.
 * The converter writes journals and transactions straight into the result and holds its first
 * error, which is raised only after the master data has been converted. It must be called in file
 * order, the transactions of a journal before the journal itself.
 */
#include "xaf/xaf32_convert.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/xml_records.hpp"
#include "storage/records/columns.hpp"

namespace tallvane::xaf {

namespace {

using storage::DomainError;
using storage::fail;
// What a message quotes of the file's values: a value may be huge.
using core::xml::message_excerpt;

// Without leading and trailing Unicode white space. Most values start and end
// with a printable ASCII character, which is never white space: they skip the
// character lookup.
std::string_view xaf_trim(std::string_view text) {
  // Bytes of multi-byte characters fail this test whether char is signed or not: they are either
  // negative or above 0x7F. A text that starts or ends with one, such as a no-break space, goes to
  // core::trim.
  auto printable = [](char c) { return c > ' ' && c < '\x7F'; };
  if (!text.empty() && printable(text.front()) && printable(text.back())) return text;
  return core::trim(text);
}

// A copy that owns its characters; xaf_trim gives only a view into the caller's text.
std::string xaf_trimmed(std::string_view text) { return std::string(xaf_trim(text)); }

// Missing and blank become the same thing: both no value and "  " give nullopt.
std::optional<std::string> xaf_optional(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = xaf_trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The same into a field that is absent or to be replaced.
void xaf_set_optional(std::optional<std::string>& out, const std::optional<std::string>& text) {
  // A missing text is taken as an empty one, so that both end in the reset below and no earlier
  // value stays in `out`.
  std::string_view trimmed = text ? xaf_trim(*text) : std::string_view();
  if (trimmed.empty()) {
    out.reset();
  } else if (out) {
    // Assigning into the existing string can reuse its storage.
    out->assign(trimmed);
  } else {
    out.emplace(trimmed);
  }
}

storage::Result<core::Date> xaf_date(std::string_view text) {
  // Files write "YYYY-MM-DD": read directly; the general parser, which
  // accepts the same dates, is asked only for the others and its reason.
  if (auto plain = core::Date::parse(xaf_trim(text))) return *plain;
  auto date = storage::columns::parse_date(xaf_trim(text));
  if (!date)
    return fail(DomainError::import(
        fmt::format("Invalid date '{}': {}", message_excerpt(text), date.error())));
  return *date;
}

storage::Result<core::Decimal> parse_xaf_amount(std::string_view text) {
  auto amount = core::Decimal::parse(xaf_trim(text));
  if (!amount) {
    return fail(DomainError::import(
        fmt::format("Invalid amount '{}': {}", message_excerpt(text), amount.error())));
  }
  return *amount;
}

// `what` tells the four totals of a file apart: a message starts with "Invalid opening balance
// totalDebit" or with "Invalid totalDebit".
storage::Result<core::Decimal> xaf_total(std::string_view text, std::string_view what) {
  auto amount = core::Decimal::parse(text);
  if (!amount)
    return fail(DomainError::import(fmt::format("Invalid {}: {}", what, amount.error())));
  return *amount;
}

// Exact match only: "d" or "D " gives nullopt. The callers build the error, because they know
// which line to name.
std::optional<storage::DebitCredit> xaf_amount_type(std::string_view letter) {
  if (letter == "D") return storage::DebitCredit::Debit;
  if (letter == "C") return storage::DebitCredit::Credit;
  return std::nullopt;
}

}  // namespace

// nullopt means an unknown letter, not a missing one. The null test has to come before the letter
// is read.
std::optional<storage::JournalType> xaf_journal_type(const std::optional<std::string>& letter) {
  using storage::JournalType;
  if (!letter || letter->empty()) return JournalType::Memorial;
  const std::string_view l = *letter;
  if (l == "O") return JournalType::Opening;
  if (l == "P") return JournalType::Purchase;
  if (l == "S") return JournalType::Sales;
  if (l == "B") return JournalType::Bank;
  if (l == "C") return JournalType::Cash;
  if (l == "M" || l == "G" || l == "T" || l == "Y" || l == "Z") return JournalType::Memorial;
  return std::nullopt;
}

std::optional<storage::AccountType> xaf_account_type(std::string_view letter) {
  if (letter == "B" || letter == "M") return storage::AccountType::Balance;
  if (letter == "P") return storage::AccountType::ProfitLoss;
  return std::nullopt;
}

// A missing address gives an Address with empty texts, and so does a missing part of one.
storage::Address convert_xaf_address(const std::optional<XafAddress>& address) {
  storage::Address out;
  if (!address) return out;
  auto part = [](const std::optional<std::string>& p) {
    return p ? xaf_trimmed(*p) : std::string();
  };
  out.street = part(address->streetname);
  out.city = part(address->city);
  out.postal_code = part(address->postalCode);
  out.country = part(address->country);
  return out;
}

ParsedRelation convert_xaf_relation(const XafCustomerSupplier& relation) {
  ParsedRelation out;
  out.id = xaf_trimmed(relation.custSupID);
  out.name = xaf_trimmed(relation.custSupName);
  out.contact = xaf_optional(relation.contact);
  out.telephone = xaf_optional(relation.telephone);
  out.fax = xaf_optional(relation.fax);
  out.email = xaf_optional(relation.eMail);
  out.website = xaf_optional(relation.website);
  out.commerce_nr = xaf_optional(relation.commerceNr);
  out.tax_registration_country = xaf_optional(relation.taxRegistrationCountry);
  out.tax_ident = xaf_optional(relation.taxRegIdent);
  out.street_address = convert_xaf_address(relation.streetAddress);
  // Set only when the file has one. convert_xaf_address would turn a missing postal address into
  // an empty one, and the two could no longer be told apart.
  if (relation.postalAddress) out.postal_address = convert_xaf_address(relation.postalAddress);
  out.bank_accounts.reserve(relation.bankAccount.size());
  for (const XafBankAccount& account : relation.bankAccount) {
    out.bank_accounts.push_back({xaf_trimmed(account.bankAccNr), xaf_optional(account.bankIdCd)});
  }
  return out;
}

storage::Result<ParsedLedgerAccount> convert_xaf_ledger_account(const XafLedgerAccount& account) {
  // The type is the only value of an account that can be refused, so it is settled before anything
  // is copied.
  auto type = xaf_account_type(account.accTp);
  if (!type) {
    return fail(DomainError::import(fmt::format("Unknown account type '{}' for account {}",
                                                message_excerpt(account.accTp),
                                                message_excerpt(account.accID))));
  }
  ParsedLedgerAccount out;
  out.id = xaf_trimmed(account.accID);
  out.description = xaf_trimmed(account.accDesc);
  out.account_type = *type;
  return out;
}

// The values follow the field order of ParsedVatCode. The two account ids have the same type, so
// swapping them would still compile and exchange the accounts for VAT to pay and VAT to claim.
ParsedVatCode convert_xaf_vat_code(const XafVatCode& vat_code) {
  return ParsedVatCode{xaf_trimmed(vat_code.vatID), xaf_trimmed(vat_code.vatDesc),
                       xaf_optional(vat_code.vatToPayAccID),
                       xaf_optional(vat_code.vatToClaimAccID)};
}

// The start is read before the end, so a period with two bad dates reports its start date.
storage::Result<ParsedPeriod> convert_xaf_period(const XafPeriod& period) {
  auto start = xaf_date(period.startDatePeriod);
  if (!start) return fail(std::move(start.error()));
  auto end = xaf_date(period.endDatePeriod);
  if (!end) return fail(std::move(end.error()));
  return ParsedPeriod{period.periodNumber, period.periodDesc, *start, *end};
}

storage::Result<ParsedJournal> convert_xaf_journal(const XafJournal& journal) {
  auto type = xaf_journal_type(journal.jrnTp);
  if (!type) {
    // jrnTp holds a value here, because xaf_journal_type gives nullopt only for a letter that is
    // present and not empty; the dereference depends on that.
    return fail(DomainError::import(fmt::format("Unknown journal type '{}' for journal {}",
                                                message_excerpt(*journal.jrnTp),
                                                message_excerpt(journal.jrnID))));
  }
  return ParsedJournal{xaf_trimmed(journal.jrnID), xaf_trimmed(journal.desc), *type};
}

namespace {

// The line and booking conversions fill a record in place (a new one, or one
// whose every field they set): a large file's lines are then built where they
// are kept, not built and moved. The failure, if any, is returned.
// A date text read already, and the date it gave: most lines are dated as
// their booking, which is then not parsed again.
struct XafKnownDate {
  // A view into the booking's own date text, so the booking must outlive it. fill_xaf_transaction
  // uses it only within its loop over the lines.
  std::string_view text;
  core::Date date;
};

// Amount, side and date are tested in this order, so a line with a bad amount and a bad date
// reports the amount. After a failure `out` is partly filled and the caller must discard it. On
// success every optional field is either set or reset, so nothing of an earlier use remains.
std::optional<DomainError> fill_xaf_transaction_line(const XafTransactionLine& line,
                                                     ParsedTransactionLine& out,
                                                     const std::optional<XafKnownDate>& known) {
  auto amount = parse_xaf_amount(line.amnt);
  if (!amount) return std::move(amount.error());
  out.amount = *amount;
  auto side = xaf_amount_type(line.amntTp);
  if (!side) {
    return DomainError::import(fmt::format("Unknown amount type '{}' on line {}",
                                           message_excerpt(line.amntTp), message_excerpt(line.nr)));
  }
  out.debit_credit = *side;
  out.account_id.assign(xaf_trim(line.accID));
  xaf_set_optional(out.doc_ref, line.docRef);
  // The texts are compared as the file has them: equal texts give equal dates. A date that differs
  // only by a space around it does not match and is simply parsed again.
  if (known && line.effDate == known->text) {
    out.effective_date = known->date;
  } else {
    auto date = xaf_date(line.effDate);
    if (!date) return std::move(date.error());
    out.effective_date = *date;
  }
  out.description.assign(xaf_trim(line.desc));
  xaf_set_optional(out.relation_id, line.custSupID);
  xaf_set_optional(out.invoice_ref, line.invRef);
  out.line_nr.assign(xaf_trim(line.nr));
  return std::nullopt;
}

// The booking's date is read before its lines and is reported first if both are bad. As with a
// line, a failure leaves `out` half filled.
std::optional<DomainError> fill_xaf_transaction(const XafTransaction& transaction,
                                                std::string_view journal_id,
                                                ParsedTransaction& out) {
  out.nr.assign(xaf_trim(transaction.nr));
  auto date = xaf_date(transaction.trDt);
  if (!date) return std::move(date.error());
  out.date = *date;
  out.lines.clear();
  out.lines.reserve(transaction.trLine.size());
  // Keeps the untrimmed text, since the lines' dates are compared untrimmed too.
  const std::optional<XafKnownDate> booking_date = XafKnownDate{transaction.trDt, *date};
  for (const XafTransactionLine& line : transaction.trLine) {
    // The line is created in the list and filled there. A refused line stays in the list half
    // filled, so the whole booking has to be dropped, not just the line.
    if (auto failed = fill_xaf_transaction_line(line, out.lines.emplace_back(), booking_date)) {
      return failed;
    }
  }
  out.journal_id.assign(journal_id);
  out.description.assign(xaf_trim(transaction.desc));
  out.period_number = transaction.periodNumber;
  return std::nullopt;
}

}  // namespace

storage::Result<ParsedTransactionLine> convert_xaf_transaction_line(
    const XafTransactionLine& line) {
  ParsedTransactionLine out;
  // There is no booking to compare with here, so the line's date is parsed from its own text.
  if (auto failed = fill_xaf_transaction_line(line, out, std::nullopt)) {
    return fail(std::move(*failed));
  }
  return out;
}

storage::Result<ParsedTransaction> convert_xaf_transaction(const XafTransaction& transaction,
                                                           std::string_view journal_id) {
  ParsedTransaction out;
  if (auto failed = fill_xaf_transaction(transaction, journal_id, out)) {
    return fail(std::move(*failed));
  }
  return out;
}

// Failures come in the order date, total debit, total credit, then the lines from first to last.
storage::Result<ParsedOpeningBalance> convert_xaf_opening_balance(
    const XafOpeningBalance& opening) {
  ParsedOpeningBalance out;
  auto date = xaf_date(opening.opBalDate);
  if (!date) return fail(std::move(date.error()));
  out.date = *date;
  out.description = opening.opBalDesc ? xaf_trimmed(*opening.opBalDesc) : std::string();
  // The count the file states, not the number of lines read; the two are not compared here.
  out.lines_count = opening.linesCount;
  auto debit = xaf_total(opening.totalDebit, "opening balance totalDebit");
  if (!debit) return fail(std::move(debit.error()));
  out.total_debit = *debit;
  auto credit = xaf_total(opening.totalCredit, "opening balance totalCredit");
  if (!credit) return fail(std::move(credit.error()));
  out.total_credit = *credit;
  out.lines.reserve(opening.obLine.size());
  for (const XafOpeningLine& line : opening.obLine) {
    auto amount = parse_xaf_amount(line.amnt);
    if (!amount) return fail(std::move(amount.error()));
    auto side = xaf_amount_type(line.amntTp);
    if (!side) {
      return fail(
          DomainError::import(fmt::format("Unknown amount type '{}' on opening balance line {}",
                                          message_excerpt(line.amntTp), message_excerpt(line.nr))));
    }
    // Line number and account id are both strings, so their order here must be that of the fields.
    out.lines.push_back({xaf_trimmed(line.nr), xaf_trimmed(line.accID), *amount, *side});
  }
  return out;
}

namespace {

// Converts the bookings in file order as they come, each journal's once its
// end tag is met. The first failure is held, not returned: whoever drives it
// lets a reading error anywhere in the file, or a failure in the master data,
// come first, as when all records are read before anything is converted.
class XafBookingConverter final : public XafBookingSink {
 public:
  // Keeps a reference: `out` must outlive the converter and must not be moved away while bookings
  // still arrive.
  explicit XafBookingConverter(ParsedAuditfile& out) : out_(out) {}

  void transaction_read(XafTransaction& transaction, const XafJournal& journal) override {
    // After a failure the later bookings are skipped, so the error held is that of the first bad
    // one.
    if (error_ || journal_error_) return;
    // The journal's identifier, when it has been read (a second one would be
    // refused); else it is set at the journal's end tag.
    journal_error_ =
        fill_xaf_transaction(transaction, journal.jrnID, out_.transactions.emplace_back());
    // The record was added before it was filled and is incomplete after a failure, so it is taken
    // out again.
    if (journal_error_) out_.transactions.pop_back();
  }

  // Closes a journal: settles which failure counts, gives its bookings their journal id where
  // needed, and adds the journal after its bookings have been stored.
  void journal_read(XafJournal& journal) override {
    if (!error_) {
      // The journal's own failure before those of its bookings.
      auto converted = convert_xaf_journal(journal);
      // For a journal of type "X" that also has a booking with the amount "abc", the error kept is
      // the unknown journal type; the booking's error is dropped at the end of this method.
      if (!converted) {
        error_ = std::move(converted.error());
      } else if (journal_error_) {
        error_ = std::move(journal_error_);
      } else {
        // Looking at the first booking is enough: if it already has the id, the id was read before
        // all the others too. If jrnID comes after three bookings stored at 10 to 12, those three
        // are rewritten. The size test comes first because a journal without bookings has no entry
        // at journal_start_.
        if (journal_start_ < out_.transactions.size() &&
            out_.transactions[journal_start_].journal_id != journal.jrnID) {
          for (std::size_t i = journal_start_; i < out_.transactions.size(); ++i) {
            out_.transactions[i].journal_id = journal.jrnID;
          }
        }
        out_.journals.push_back(std::move(*converted));
      }
      // A refused file keeps none of its bookings while the rest is read.
      if (error_) out_.transactions = {};
    }
    // The next journal starts without a booking error, and its first booking will be stored at the
    // present end of the list, which is 0 after a refusal.
    journal_error_.reset();
    journal_start_ = out_.transactions.size();
  }

  // Moves the error out, so it is to be asked once, after the last journal.
  std::optional<DomainError> take_error() { return std::move(error_); }

 private:
  ParsedAuditfile& out_;
  // The failure that refuses the file, decided at the end of a journal and not replaced
  // afterwards.
  std::optional<DomainError> error_;
  // The first booking failure of the current journal, waiting until the journal itself has been
  // checked.
  std::optional<DomainError> journal_error_;
  // Index in out_.transactions of the current journal's first booking.
  std::size_t journal_start_ = 0;
};

// Everything but the bookings, which are in `out` already (or `booking_error`
// refused them), in the conversion's order.
storage::Result<ParsedAuditfile> convert_xaf32_rest(XafAuditFile& document, ParsedAuditfile out,
                                                    std::optional<DomainError> booking_error) {
  XafCompany& company = document.company;
  out.relations.reserve(company.customersSuppliers.customerSupplier.size());
  for (const XafCustomerSupplier& relation : company.customersSuppliers.customerSupplier) {
    out.relations.push_back(convert_xaf_relation(relation));
  }
  out.ledger_accounts.reserve(company.generalLedger.ledgerAccount.size());
  for (const XafLedgerAccount& account : company.generalLedger.ledgerAccount) {
    auto converted = convert_xaf_ledger_account(account);
    if (!converted) return fail(std::move(converted.error()));
    out.ledger_accounts.push_back(std::move(*converted));
  }
  out.vat_codes.reserve(company.vatCodes.vatCode.size());
  for (const XafVatCode& vat_code : company.vatCodes.vatCode) {
    out.vat_codes.push_back(convert_xaf_vat_code(vat_code));
  }
  out.periods.reserve(company.periods.period.size());
  for (const XafPeriod& period : company.periods.period) {
    auto converted = convert_xaf_period(period);
    if (!converted) return fail(std::move(converted.error()));
    out.periods.push_back(std::move(*converted));
  }
  if (company.openingBalance) {
    auto opening = convert_xaf_opening_balance(*company.openingBalance);
    if (!opening) return fail(std::move(opening.error()));
    out.opening_balance = std::move(*opening);
  }
  // The bookings were converted first but their failure is raised here: a file with a bad booking
  // and a bad period date reports the period.
  if (booking_error) return fail(std::move(*booking_error));
  // A file without bookings: no journals, the totals zero.
  if (company.transactions) {
    auto debit = xaf_total(company.transactions->totalDebit, "totalDebit");
    if (!debit) return fail(std::move(debit.error()));
    out.total_debit = *debit;
    auto credit = xaf_total(company.transactions->totalCredit, "totalCredit");
    if (!credit) return fail(std::move(credit.error()));
    out.total_credit = *credit;
    out.lines_count = company.transactions->linesCount;
  }

  XafHeader& header = document.header;
  // The header's dates are passed on as text and not parsed. The document is not used after this,
  // so its strings are moved.
  out.header = ParsedHeader{header.fiscalYear,
                            std::move(header.startDate),
                            std::move(header.endDate),
                            std::move(header.curCode),
                            std::move(header.dateCreated),
                            std::move(header.softwareDesc),
                            std::move(header.softwareVersion)};
  out.company_ident = std::move(company.companyIdent);
  out.company_name = std::move(company.companyName);
  out.tax_registration_country = std::move(company.taxRegistrationCountry);
  out.tax_reg_ident = std::move(company.taxRegIdent);
  return out;
}

}  // namespace

// Takes the document by value because it uses it up: line lists are emptied and header and company
// texts moved out.
storage::Result<ParsedAuditfile> convert_xaf32(XafAuditFile document) {
  ParsedAuditfile out;
  XafBookingConverter bookings(out);
  if (document.company.transactions) {
    std::vector<XafJournal>& journals = document.company.transactions->journal;
    std::size_t count = 0;
    // Counted first so that one reserve fits all bookings; a growing vector would have to move
    // them and hold two blocks of storage meanwhile.
    for (const XafJournal& journal : journals) count += journal.transaction.size();
    out.journals.reserve(journals.size());
    out.transactions.reserve(count);
    for (XafJournal& journal : journals) {
      // The same order of calls as the reader makes: each booking of a journal, then the journal.
      for (XafTransaction& transaction : journal.transaction) {
        bookings.transaction_read(transaction, journal);
        // The document's copy is no longer needed: keep the peak near one copy.
        transaction.trLine = {};
      }
      bookings.journal_read(journal);
    }
  }
  // `bookings` still refers to `out`, but take_error touches only its own error, so it does not
  // matter which argument is evaluated first.
  return convert_xaf32_rest(document, std::move(out), bookings.take_error());
}

// The converter fills `out` while the document is being read; the document that comes back
// supplies the header, the master data and the totals.
storage::Result<ParsedAuditfile> read_convert_xaf32(std::string_view text) {
  ParsedAuditfile out;
  XafBookingConverter bookings(out);
  auto document = read_xaf32_document(text, &bookings);
  // A reading error wins over a conversion failure held by the converter: a bad amount in the
  // first booking is not reported if the XML breaks off later. The bookings converted so far are
  // dropped with `out`.
  if (!document) {
    return fail(DomainError::import(fmt::format("XAF parse error: {}", document.error())));
  }
  return convert_xaf32_rest(*document, std::move(out), bookings.take_error());
}

}  // namespace tallvane::xaf
