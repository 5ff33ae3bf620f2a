/*
 * Turns the bytes of a CLAIR audit file into a ParsedAuditfile, or into an import error that says
 * what could not be read. parse_clair_auditfile settles the encoding first, has
 * read_clair_document split the UTF-8 text into records whose fields are still text, and hands
 * those to convert_clair_auditfile. That function checks the header, then walks the journals
 * twice: once to gather the periods the bookings name, once to convert journals, bookings and
 * lines. The helpers keep no state between calls, and a failure in one is passed up unchanged, so
 * a caller gets a whole result or none.
 */
#include "xaf/clair_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "core/text.hpp"
#include "core/xml_reader.hpp"
#include "core/xml_records.hpp"
#include "storage/records/columns.hpp"
#include "xaf/clair_records.hpp"
#include "xaf/read_auditfile.hpp"

namespace tallvane::xaf {

namespace {

using storage::DomainError;
using storage::Result;
// What a message quotes of the file's values: a value may be huge.
using core::xml::message_excerpt;

constexpr std::string_view kClairBom = "\xEF\xBB\xBF";

// Names of ISO-8859-1 in an encoding declaration, compared in lower case.
constexpr std::array<std::string_view, 5> kClairLatin1Names = {"iso-8859-1", "iso8859-1",
                                                               "iso_8859-1", "latin1", "latin-1"};

// Where the value of the XML declaration's encoding sits in `text`: offset and
// length, or nullopt when the text has no declaration or it names no encoding.
std::optional<std::pair<std::size_t, std::size_t>> clair_declared_encoding(std::string_view text) {
  // Offsets stay relative to `text`, mark included, because decode_clair_text replaces at the
  // returned position. `start` only moves the search past the mark.
  std::size_t start = text.starts_with(kClairBom) ? kClairBom.size() : 0;
  // The white space after "xml" is part of the test: without it a "<?xml-stylesheet" instruction
  // would pass for the declaration.
  if (text.substr(start, 6) != "<?xml " && text.substr(start, 6) != "<?xml\t" &&
      text.substr(start, 6) != "<?xml\r" && text.substr(start, 6) != "<?xml\n") {
    return std::nullopt;
  }
  // The search for "encoding" stops at the end of the declaration, so an attribute or text of that
  // name further on in the document is not taken for it.
  const std::size_t end = text.find("?>", start);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view declaration = text.substr(0, end);
  std::size_t at = declaration.find("encoding", start);
  if (at == std::string_view::npos) return std::nullopt;
  // Steps over the 8 letters of "encoding"; XML allows white space on both sides of the equals
  // sign.
  at += 8;
  while (at < declaration.size() && core::xml::is_xml_space(declaration[at])) ++at;
  if (at >= declaration.size() || declaration[at] != '=') return std::nullopt;
  ++at;
  while (at < declaration.size() && core::xml::is_xml_space(declaration[at])) ++at;
  if (at >= declaration.size() || (declaration[at] != '"' && declaration[at] != '\'')) {
    return std::nullopt;
  }
  const char quote = declaration[at];
  const std::size_t value = at + 1;
  // The value ends at the same kind of quote that opened it. For <?xml version="1.0"
  // encoding="latin1"?> without a mark, the result is offset 30 and length 6.
  const std::size_t close = declaration.find(quote, value);
  if (close == std::string_view::npos) return std::nullopt;
  return std::pair{value, close - value};
}

bool clair_names_latin1(std::string_view encoding) {
  const std::string lower = core::ascii_lowercase(encoding);
  return std::ranges::find(kClairLatin1Names, lower) != kClairLatin1Names.end();
}

DomainError clair_error(std::string text) { return DomainError::import(std::move(text)); }

// A signed whole number of type T from trimmed text, or the reason it is not one.
template <class T>
std::expected<T, std::string_view> clair_whole_number(std::string_view text) {
  // The caller trims: a space left in the text fails as an invalid digit. The reasons returned
  // here are bare, and the caller puts the field's name in front.
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  bool negative = false;
  std::size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
    if (text.size() == 1) return std::unexpected("invalid digit found in string");
  }
  // Accumulated toward the sign so that the most negative value fits.
  T value = 0;
  for (; i < text.size(); ++i) {
    if (!core::is_ascii_digit(text[i])) return std::unexpected("invalid digit found in string");
    const T digit = static_cast<T>(text[i] - '0');
    if (negative) {
      // Tested before multiplying, since signed overflow is undefined. For 32 bits and a value of
      // -214748364, the digit 8 gives a bound of -214748364 and passes, reaching -2147483648
      // exactly; the digit 9 gives -214748363 and fails.
      if (value < (std::numeric_limits<T>::min() + digit) / 10) {
        return std::unexpected("number too small to fit in target type");
      }
      value = static_cast<T>(value * 10 - digit);
    } else {
      // The mirror of the negative test: after 214748364 the digit 7 still fits (2147483647),
      // while 8 lowers the bound to 214748363 and is refused.
      if (value > (std::numeric_limits<T>::max() - digit) / 10) {
        return std::unexpected("number too large to fit in target type");
      }
      value = static_cast<T>(value * 10 + digit);
    }
  }
  return value;
}

// Makes a blank element and an absent value the same thing to the importer: nullopt, never an
// empty string.
std::optional<std::string> clair_optional(std::string_view text) {
  const std::string_view trimmed = core::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Parses the trimmed text, but the message quotes the text as it was read, cut to an excerpt.
Result<core::Date> parse_clair_date(std::string_view text) {
  auto date = storage::columns::parse_date(core::trim(text));
  if (!date)
    return storage::fail(
        clair_error(fmt::format("Invalid date '{}': {}", message_excerpt(text), date.error())));
  return *date;
}

// "NL" when the registration number starts with it (as read, upper case).
bool clair_dutch_registration(std::string_view tax_registration_nr) {
  return tax_registration_nr.starts_with("NL");
}

storage::Address convert_clair_address(const std::optional<ClairAddress>& address) {
  // An absent address returns before the country default below, which is meant for an address that
  // is present but names no country.
  if (!address) return {};
  storage::Address out;
  out.street = std::string(core::trim(address->address));
  out.city = std::string(core::trim(address->city));
  out.postal_code = std::string(core::trim(address->postalCode));
  out.country = std::string(core::trim(address->country));
  if (out.country.empty()) out.country = "NL";
  return out;
}

ParsedRelation convert_clair_relation(const ClairCustomerSupplier& relation) {
  ParsedRelation out;
  out.id = std::string(core::trim(relation.custSupID));
  out.name = std::string(core::trim(relation.companyName));
  out.contact = clair_optional(relation.contact);
  out.telephone = clair_optional(relation.telephone);
  out.fax = clair_optional(relation.fax);
  out.email = clair_optional(relation.eMail);
  out.website = clair_optional(relation.website);
  if (clair_dutch_registration(relation.taxRegistrationNr)) out.tax_registration_country = "NL";
  out.tax_ident = clair_optional(relation.taxRegistrationNr);
  out.street_address = convert_clair_address(relation.streetAddress);
  // The street address is always filled in, if need be with a default one; the postal address
  // stays unset unless the file has it, so the two cases remain distinguishable.
  if (relation.postalAddress) out.postal_address = convert_clair_address(relation.postalAddress);
  return out;
}

ParsedLedgerAccount convert_clair_ledger_account(const ClairLedgerAccount& account) {
  ParsedLedgerAccount out;
  out.id = std::string(core::trim(account.accountID));
  out.description = std::string(core::trim(account.accountDesc));
  const std::string_view type = core::trim(account.accountType);
  // Only the exact word "Balans" makes a balance account. Any other type, a blank one included,
  // counts as profit and loss, and a type that is not blank is kept as the category so that its
  // wording is not lost.
  if (type == "Balans") {
    out.account_type = storage::AccountType::Balance;
  } else {
    out.account_type = storage::AccountType::ProfitLoss;
    if (!type.empty()) out.category = std::string(type);
  }
  return out;
}

// The period 1 to 12 that a period text names by its last two bytes ("3",
// "03", "2023-03"), or nullopt.
std::optional<std::uint8_t> clair_period_from_text(std::string_view text) {
  std::string_view taken = core::trim(text);
  if (taken.empty()) return std::nullopt;
  if (taken.size() > 2) {
    // Two bytes are enough for any month and drop a year in front: "2023-03" and "202303" both
    // leave "03". It also bounds the number at 99, so the sum below cannot overflow.
    taken = taken.substr(taken.size() - 2);
    // A continuation byte: the two bytes cut a character in two.
    if ((static_cast<unsigned char>(taken[0]) & 0xC0) == 0x80) return std::nullopt;
  }
  // A plus sign is accepted ("+3" is 3), a minus sign is not: "2023-3" leaves "-3", which fails
  // the digit test and names no period.
  if (taken.starts_with('+')) taken.remove_prefix(1);
  if (taken.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : taken) {
    if (!core::is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // Keeps the result usable as a month and as an index into period_seen. "00" and "13" name no
  // period.
  if (value < 1 || value > 12) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

struct ClairJournalTypeName {
  std::string_view name;
  storage::JournalType type;
};

// Matched exactly, upper and lower case included, against the trimmed type. The empty name makes a
// journal without a type a memorial one. Several names may share a type, but a name must stay
// unique, because the first match wins.
constexpr ClairJournalTypeName kClairJournalTypes[] = {
    {"", storage::JournalType::Memorial},
    {"Memoriaal", storage::JournalType::Memorial},
    {"Beginbalans", storage::JournalType::Opening},
    {"Inkoop", storage::JournalType::Purchase},
    {"Inkomende facturen", storage::JournalType::Purchase},
    {"Verkoop", storage::JournalType::Sales},
    {"Uitgaande facturen", storage::JournalType::Sales},
    {"Bank", storage::JournalType::Bank},
    {"Kas-bank-giro", storage::JournalType::Bank},
    {"Kas", storage::JournalType::Cash},
};

Result<ParsedJournal> convert_clair_journal(const ClairJournal& journal) {
  const std::string_view type = core::trim(journal.type);
  const auto* found = std::ranges::find(kClairJournalTypes, type, &ClairJournalTypeName::name);
  // An unknown type ends the import instead of falling back on a default, so that bookings do not
  // land in a journal of the wrong kind.
  if (found == std::ranges::end(kClairJournalTypes)) {
    return storage::fail(
        clair_error(fmt::format("Unknown CLAIR journal type '{}' for journal {}",
                                message_excerpt(type), message_excerpt(journal.journalID))));
  }
  ParsedJournal out;
  out.id = std::string(core::trim(journal.journalID));
  out.description = std::string(core::trim(journal.description));
  // The identifier stands in for a blank description.
  if (out.description.empty()) out.description = out.id;
  out.journal_type = found->type;
  return out;
}

// An amount cell: nullopt when blank, else the amount or the failure naming it.
Result<std::optional<core::Decimal>> clair_amount(std::string_view text, std::string_view what) {
  const std::string_view trimmed = core::trim(text);
  if (trimmed.empty()) return std::optional<core::Decimal>{};
  auto amount = core::Decimal::parse(trimmed);
  if (!amount) {
    return storage::fail(clair_error(
        fmt::format("Invalid {} '{}': {}", what, message_excerpt(trimmed), amount.error())));
  }
  return std::optional<core::Decimal>{*amount};
}

Result<ParsedTransactionLine> convert_clair_transaction_line(const ClairTransactionLine& line,
                                                             const ClairTransaction& booking,
                                                             const core::Date& booking_date) {
  ParsedTransactionLine out;
  out.line_nr = std::string(core::trim(line.recordID));
  // A line without its own date happened on the booking's date.
  if (core::trim(line.effectiveDate).empty()) {
    out.effective_date = booking_date;
  } else {
    auto date = parse_clair_date(line.effectiveDate);
    if (!date) return storage::fail(std::move(date.error()));
    out.effective_date = *date;
  }
  auto debit = clair_amount(line.debitAmount, "debitAmount");
  if (!debit) return storage::fail(std::move(debit.error()));
  auto credit = clair_amount(line.creditAmount, "creditAmount");
  if (!credit) return storage::fail(std::move(credit.error()));
  // A zero counts as not filled in, so a line with debit "0.00" and credit "12.50" is a credit of
  // 12.50 and not a conflict. The optional is tested before it is read.
  const bool has_debit = *debit && !(*debit)->is_zero();
  const bool has_credit = *credit && !(*credit)->is_zero();
  // With amounts on both sides the line has no single side to book, and the result holds just one
  // side and one amount. Netting them would hide what the file says.
  if (has_debit && has_credit) {
    return storage::fail(clair_error(fmt::format(
        "CLAIR line {} of transaction {} has both debitAmount '{}' and creditAmount '{}'",
        message_excerpt(out.line_nr), message_excerpt(core::trim(booking.transactionID)),
        (*debit)->to_string(), (*credit)->to_string())));
  }
  if (has_debit) {
    out.debit_credit = storage::DebitCredit::Debit;
    // The amount keeps its sign: a debit of -5.00 stays a debit of -5.00 and is not turned into a
    // credit.
    out.amount = **debit;
  } else if (has_credit) {
    out.debit_credit = storage::DebitCredit::Credit;
    out.amount = **credit;
  } else {
    // Both cells blank or zero: the line is kept, as a debit of zero, so that no line of the file
    // drops out.
    out.debit_credit = storage::DebitCredit::Debit;
    out.amount = core::Decimal();
  }
  out.account_id = std::string(core::trim(line.accountID));
  out.description = std::string(core::trim(line.description));
  out.doc_ref = clair_optional(line.documentID);
  out.relation_id = clair_optional(line.custSupID);
  return out;
}

Result<ParsedTransaction> convert_clair_transaction(const ClairTransaction& booking,
                                                    std::string_view journal_id) {
  ParsedTransaction out;
  out.nr = std::string(core::trim(booking.transactionID));
  auto date = parse_clair_date(booking.transactionDate);
  if (!date) return storage::fail(std::move(date.error()));
  out.date = *date;
  // A period text that names no month gives way to the month of the booking's date: a blank period
  // on 2023-03-15 becomes 3. The date must therefore be parsed first, as it must for the lines,
  // which may inherit it.
  out.period_number =
      clair_period_from_text(booking.period).value_or(static_cast<std::uint8_t>(out.date.month()));
  out.lines.reserve(booking.line.size());
  for (const ClairTransactionLine& line : booking.line) {
    auto converted = convert_clair_transaction_line(line, booking, out.date);
    if (!converted) return storage::fail(std::move(converted.error()));
    out.lines.push_back(std::move(*converted));
  }
  out.journal_id = std::string(journal_id);
  out.description = std::string(core::trim(booking.description));
  return out;
}

// The period a booking's period text names, over the months of the fiscal year.
Result<ParsedPeriod> clair_period(std::int32_t fiscal_year, std::uint8_t number,
                                  const core::Date& header_start) {
  ParsedPeriod period;
  period.number = number;
  period.description = fmt::format("Periode {:02}", number);
  const auto first = core::Date::from_ymd(fiscal_year, number, 1);
  // The last day follows the calendar, leap years included: year 2024 and number 2 give 2024-02-01
  // to 2024-02-29, described as "Periode 02". The year is only checked as a number before this, so
  // one outside the supported range is caught here.
  const auto last =
      core::Date::from_ymd(fiscal_year, number, core::days_in_month(fiscal_year, number));
  if (!last) {
    return storage::fail(
        clair_error(fmt::format("Invalid fiscalYear: {} lies outside the years {} to {}",
                                fiscal_year, core::Date::kMinYear, core::Date::kMaxYear)));
  }
  period.start_date = first.value_or(header_start);
  period.end_date = *last;
  return period;
}

Result<ParsedAuditfile> convert_clair_auditfile(const ClairAuditFile& file) {
  const ClairHeader& header = file.header;
  ParsedAuditfile out;
  // The year and all three dates are parsed before anything is converted, so a bad header fails
  // early. The header keeps the dates as trimmed text; parsing them serves as the check, and the
  // start date also goes to clair_period.
  auto year = clair_whole_number<std::int32_t>(core::trim(header.fiscalYear));
  if (!year) return storage::fail(clair_error(fmt::format("Invalid fiscalYear: {}", year.error())));
  auto start = parse_clair_date(header.startDate);
  if (!start) return storage::fail(std::move(start.error()));
  auto end = parse_clair_date(header.endDate);
  if (!end) return storage::fail(std::move(end.error()));
  auto created = parse_clair_date(header.dateCreated);
  if (!created) return storage::fail(std::move(created.error()));

  out.header.fiscal_year = *year;
  out.header.start_date = std::string(core::trim(header.startDate));
  out.header.end_date = std::string(core::trim(header.endDate));
  out.header.cur_code = std::string(core::trim(header.currencyCode));
  out.header.date_created = std::string(core::trim(header.dateCreated));
  out.header.software_desc = std::string(core::trim(header.productID));
  out.header.software_version = std::string(core::trim(header.productVersion));

  if (file.customersSuppliers) {
    out.relations.reserve(file.customersSuppliers->customerSupplier.size());
    for (const ClairCustomerSupplier& relation : file.customersSuppliers->customerSupplier) {
      out.relations.push_back(convert_clair_relation(relation));
    }
  }
  out.ledger_accounts.reserve(file.generalLedger.ledgerAccount.size());
  for (const ClairLedgerAccount& account : file.generalLedger.ledgerAccount) {
    out.ledger_accounts.push_back(convert_clair_ledger_account(account));
  }

  // The format has no period list: the bookings' period texts name them.
  std::array<bool, 13> period_seen{};
  for (const ClairJournal& journal : file.transactions.journal) {
    for (const ClairTransaction& booking : journal.transaction) {
      const auto number = clair_period_from_text(booking.period);
      // Thirteen slots let numbers 1 to 12 index directly. An empty number must be ruled out
      // before it is used as the index; a number seen before adds no second period.
      if (!number || period_seen[*number]) continue;
      period_seen[*number] = true;
      auto period = clair_period(*year, *number, *start);
      if (!period) return storage::fail(std::move(period.error()));
      out.periods.push_back(std::move(*period));
    }
  }
  // Periods were added in the order the bookings named them: the texts "03", "1" and "2023-03"
  // give 3 and 1, sorted here to 1 and 3.
  std::ranges::sort(out.periods, {}, &ParsedPeriod::number);

  for (const ClairJournal& journal : file.transactions.journal) {
    auto converted = convert_clair_journal(journal);
    if (!converted) return storage::fail(std::move(converted.error()));
    out.journals.push_back(std::move(*converted));
    for (const ClairTransaction& booking : journal.transaction) {
      auto transaction = convert_clair_transaction(booking, journal.journalID);
      if (!transaction) return storage::fail(std::move(transaction.error()));
      out.transactions.push_back(std::move(*transaction));
    }
  }

  const ClairTransactions& totals = file.transactions;
  // The totals are taken as the file declares them, not added up from the lines, and text that
  // does not parse as an amount ends the import.
  auto total_debit = core::Decimal::parse(core::trim(totals.totalDebit));
  if (!total_debit) {
    return storage::fail(clair_error(fmt::format("Invalid totalDebit: {}", total_debit.error())));
  }
  auto total_credit = core::Decimal::parse(core::trim(totals.totalCredit));
  if (!total_credit) {
    return storage::fail(clair_error(fmt::format("Invalid totalCredit: {}", total_credit.error())));
  }
  out.total_debit = *total_debit;
  out.total_credit = *total_credit;
  // Unlike the totals, an entry count that is blank or unreadable does not end the import: it
  // becomes 0.
  out.lines_count = clair_whole_number<std::int64_t>(core::trim(totals.numberEntries)).value_or(0);

  out.company_ident = std::string(core::trim(header.companyID));
  out.company_name = std::string(core::trim(header.companyName));
  out.tax_registration_country = clair_dutch_registration(header.taxRegistrationNr) ? "NL" : "";
  out.tax_reg_ident = std::string(core::trim(header.taxRegistrationNr));
  return out;
}

}  // namespace

std::string decode_latin1(std::string_view bytes) { return core::latin1_to_utf8(bytes); }

namespace {

bool clair_reads_as_latin1(std::string_view bytes) {
  const bool valid_utf8 = core::is_valid_utf8(bytes);
  // A byte-order mark says UTF-8 whatever the declaration claims.
  if (valid_utf8 && bytes.starts_with(kClairBom)) return false;
  const auto declared = clair_declared_encoding(bytes);
  // A declared Latin-1 name decides even when the bytes would also pass as UTF-8, as plain ASCII
  // does.
  if (declared && clair_names_latin1(bytes.substr(declared->first, declared->second))) {
    return true;
  }
  // Covers files that declare UTF-8, something else or nothing. A Latin-1 "é" is the single byte
  // 0xE9, which followed by a plain letter is no valid UTF-8, so such a file is read as Latin-1.
  return !valid_utf8;
}

}  // namespace

std::string decode_clair_text(std::string_view bytes) {
  std::string text = clair_reads_as_latin1(bytes) ? decode_latin1(bytes) : std::string(bytes);
  // Searched in the converted text, not in the input: characters above ASCII take two bytes after
  // conversion, so offsets found earlier could be off. The name is rewritten so that the
  // declaration agrees with the text returned.
  if (const auto declared = clair_declared_encoding(text)) {
    text.replace(declared->first, declared->second, "UTF-8");
  }
  return text;
}

storage::Result<ParsedAuditfile> parse_clair_auditfile(std::string_view bytes) {
  // A UTF-8 upload is read in place: the record reader does not look at the
  // declared encoding, so only a Latin-1 file needs a text of its own.
  std::string decoded;
  if (clair_reads_as_latin1(bytes)) decoded = decode_clair_text(bytes);
  // An empty `decoded` stands for "read in place". `text` is a view, so the buffer it points to,
  // `bytes` or `decoded`, must stay alive and unchanged while the document is read.
  const std::string_view text = decoded.empty() ? bytes : std::string_view(decoded);
  auto file = read_clair_document(text);
  if (!file) return storage::fail(clair_error(fmt::format("CLAIR parse error: {}", file.error())));
  return convert_clair_auditfile(*file);
}

}  // namespace tallvane::xaf
