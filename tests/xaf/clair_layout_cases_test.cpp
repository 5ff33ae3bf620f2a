// The older (CLAIR 2.x) layout and its conversion, edge case by edge case: each
// row edits one small complete document and names the records, values or
// exact message it must give. Cases the reader tests cover are not repeated.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "xaf/clair_records.hpp"
#include "xaf/read_auditfile.hpp"

namespace tallvane::xaf {
namespace {

using storage::AccountType;
using storage::DebitCredit;
using storage::JournalType;

// Serves as the smallest whole document the cases start from: account 1000, relation D1, and
// journal K with booking 1 and its single line. The edits find their place by exact text, so
// changing a value, a tag or the order of elements here breaks the cases that quote it. Some texts
// occur twice, such as `<companyName>` and `<accountID>1000</accountID>`; an edit on one of those
// must quote enough of its surroundings to hit the right one. The single line has a debit and no
// credit, and the conversion cases still expect such a booking to be read.
constexpr std::string_view kClairCaseDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<auditfile><header><auditfileVersion>CLAIR2.00.00</auditfileVersion>"
    "<companyName>Winkel</companyName><taxRegistrationNr>NL001B01</taxRegistrationNr>"
    "<fiscalYear>2024</fiscalYear><startDate>2024-01-01</startDate><endDate>2024-12-31</endDate>"
    "<dateCreated>2025-01-02</dateCreated></header>"
    "<generalLedger><ledgerAccount><accountID>1000</accountID><accountDesc>Kas</accountDesc>"
    "<accountType>Balans</accountType></ledgerAccount></generalLedger>"
    "<customersSuppliers><customerSupplier><custSupID>D1</custSupID>"
    "<companyName>Klant</companyName><streetAddress><address>Markt 1</address></streetAddress>"
    "</customerSupplier></customersSuppliers>"
    "<transactions><numberEntries>1</numberEntries><totalDebit>5.00</totalDebit>"
    "<totalCredit>5.00</totalCredit><journal><journalID>K</journalID><type>Kas</type>"
    "<transaction><transactionID>1</transactionID><description>Bon</description>"
    "<period>3</period><transactionDate>2024-03-04</transactionDate>"
    "<line><recordID>1</recordID><accountID>1000</accountID><debitAmount>5.00</debitAmount>"
    "</line></transaction></journal></transactions></auditfile>";

// `from` is literal text, not a pattern, and must occur in the document; an empty `to` deletes it.
// Renaming an element takes two edits, one for the opening tag and one for the closing tag, or the
// document is no longer well formed.
struct ClairCaseEdit {
  std::string from;
  std::string to;
};

// Applies the edits in order to one growing copy, so a later edit searches text that earlier ones
// have already changed. The constant itself stays untouched, and the cases cannot affect one
// another.
std::string clair_case_document(const std::vector<ClairCaseEdit>& edits) {
  std::string text(kClairCaseDocument);
  for (const ClairCaseEdit& edit : edits) {
    // Finds the first occurrence and no other. `<accountID>1000</accountID>` alone would hit the
    // ledger account; with `<debitAmount>` appended it hits the booking line. Likewise the closing
    // bracket in `<auditfile>` keeps that edit off `<auditfileVersion>`.
    const std::size_t at = text.find(edit.from);
    if (at == std::string::npos) {
      // A misspelt edit must fail the test, because the unedited document could still satisfy the
      // check. ADD_FAILURE is used since a fatal ASSERT returns without a value and does not
      // compile in a function returning a string.
      ADD_FAILURE() << "not in the document: " << edit.from;
      continue;
    }
    text.replace(at, edit.from.size(), edit.to);
  }
  return text;
}

const std::string kClairCaseLine =
    "<line><recordID>1</recordID><accountID>1000</accountID><debitAmount>5.00</debitAmount>"
    "</line>";
// Must equal the ledger account in the document character for character, as cases search for it
// and also put it back doubled. Being a std::string, it can be joined to literals with `+`.
const std::string kClairCaseAccount =
    "<ledgerAccount><accountID>1000</accountID><accountDesc>Kas</accountDesc>"
    "<accountType>Balans</accountType></ledgerAccount>";

// Looks at the raw records from read_clair_document, before conversion: values are still texts
// here, so an amount or a total need not be a number.
TEST(ClairLayoutCases, ReadsTheRecordsTheLayoutAllows) {
  struct Case {
    std::string name;
    std::vector<ClairCaseEdit> edits;
    // The checks return void, so a fatal ASSERT inside one leaves that check alone and the loop
    // goes on to the next case.
    std::function<void(const ClairAuditFile&)> check;
  };
  const std::vector<Case> cases = {
      {"a root of another name in a namespace",
       {{"<auditfile>", "<x:bestand xmlns:x=\"urn:oud\">"}, {"</auditfile>", "</x:bestand>"}},
       [](const ClairAuditFile& file) { EXPECT_EQ(file.header.companyName, "Winkel"); }},
      {"the root's children in another order, text after the root",
       {{"<auditfile>", "<auditfile>" + std::string("<transactions/>")},
        {"<transactions><numberEntries>", "<skipped><numberEntries>"},
        {"</transactions></auditfile>", "</skipped></auditfile> rest <broken"}},
       [](const ClairAuditFile& file) {
         // The empty `<transactions/>` placed ahead of the ledger is the one that counts. The full
         // one is renamed to `skipped`, since keeping both would give the element twice. The
         // ledger is still found after it, and the broken markup behind the root's closing tag
         // does no harm.
         EXPECT_TRUE(file.transactions.journal.empty());
         EXPECT_EQ(file.generalLedger.ledgerAccount.size(), 1u);
       }},
      {"an empty header gives fourteen empty texts",
       {{"<auditfileVersion>CLAIR2.00.00</auditfileVersion><companyName>Winkel</companyName>"
         "<taxRegistrationNr>NL001B01</taxRegistrationNr><fiscalYear>2024</fiscalYear>"
         "<startDate>2024-01-01</startDate><endDate>2024-12-31</endDate>"
         "<dateCreated>2025-01-02</dateCreated>",
         "tekst in de kop"}},
       [](const ClairAuditFile& file) {
         // The header element is still there but holds loose text instead of children. That text
         // is passed over, and absent children become empty strings rather than errors, unlike an
         // account's `accountID`, whose absence is refused.
         const ClairHeader& h = file.header;
         // Pointers to the members let one loop compare them without copying the strings.
         for (const std::string* text :
              {&h.auditfileVersion, &h.companyID, &h.taxRegistrationNr, &h.companyName,
               &h.companyAddress, &h.companyCity, &h.companyPostalCode, &h.fiscalYear, &h.startDate,
               &h.endDate, &h.currencyCode, &h.dateCreated, &h.productID, &h.productVersion}) {
           EXPECT_EQ(*text, "");
         }
       }},
      {"no relations",
       {{"<customersSuppliers>", "<x>"}, {"</customersSuppliers>", "</x>"}},
       [](const ClairAuditFile& file) { EXPECT_FALSE(file.customersSuppliers.has_value()); }},
      {"an empty relations list",
       {{"<customersSuppliers><customerSupplier>", "<customersSuppliers/><x><customerSupplier>"},
        {"</customersSuppliers>", "</x>"}},
       [](const ClairAuditFile& file) {
         // An empty list is present with no entries, whereas the case before it, with the element
         // renamed, gives no list. The ASSERT guards the dereference on the next line.
         ASSERT_TRUE(file.customersSuppliers.has_value());
         EXPECT_TRUE(file.customersSuppliers->customerSupplier.empty());
       }},
      {"an empty ledger and empty transactions",
       {{kClairCaseAccount, ""},
        {"<numberEntries>1</numberEntries><totalDebit>5.00</totalDebit><totalCredit>5.00</"
         "totalCredit>",
         ""},
        {"<journal><journalID>K</journalID>", "<x><journalID>K</journalID>"},
        {"</journal>", "</x>"}},
       [](const ClairAuditFile& file) {
         // The `<generalLedger>` and `<transactions>` elements themselves remain, which is what
         // the reader requires; their contents may be empty. The journal is renamed to `x` and so
         // passed over as an unknown element.
         EXPECT_TRUE(file.generalLedger.ledgerAccount.empty());
         EXPECT_EQ(file.transactions.numberEntries, "");
         EXPECT_EQ(file.transactions.totalDebit, "");
         EXPECT_EQ(file.transactions.totalCredit, "");
         EXPECT_TRUE(file.transactions.journal.empty());
       }},
      {"a line with only its number and account, an account without lead code",
       {{"<debitAmount>5.00</debitAmount>", ""}},
       [](const ClairAuditFile& file) {
         // `at` throws when a list is shorter than expected, so a lost journal, booking or line
         // shows up as a test failure instead of an out-of-range read.
         const ClairTransactionLine& l =
             file.transactions.journal.at(0).transaction.at(0).line.at(0);
         EXPECT_EQ(l.recordID, "1");
         for (const std::string* text : {&l.documentID, &l.effectiveDate, &l.description,
                                         &l.custSupID, &l.debitAmount, &l.creditAmount}) {
           EXPECT_EQ(*text, "");
         }
         EXPECT_EQ(file.generalLedger.ledgerAccount.at(0).leadCode, "");
       }},
      {"entities and CDATA",
       {{"<companyName>Winkel</companyName>", "<companyName>  A &amp; B  </companyName>"},
        {"<companyName>Klant</companyName>", "<companyName><![CDATA[  Klant  ]]></companyName>"}},
       [](const ClairAuditFile& file) {
         // Two rules meet here: ordinary text loses its outer spaces and has its entities
         // resolved, while CDATA keeps its spaces exactly as written.
         EXPECT_EQ(file.header.companyName, "A & B");
         EXPECT_EQ(file.customersSuppliers->customerSupplier.at(0).companyName, "  Klant  ");
       }},
      {"an amount stays as written, unknown elements and attributes are passed over",
       {{"<debitAmount>5.00</debitAmount>",
         "<debitAmount>1.234,56</debitAmount><extra a=\"1\"><recordID>9</recordID></extra>"},
        {"<line>", "<line recordID=\"7\">"}},
       [](const ClairAuditFile& file) {
         // The line offers three values for `recordID`: attribute 7, child 1, and 9 nested in the
         // unknown `extra`. The direct child wins. The amount keeps its Dutch notation because
         // reading does not interpret numbers.
         const ClairTransactionLine& l =
             file.transactions.journal.at(0).transaction.at(0).line.at(0);
         EXPECT_EQ(l.debitAmount, "1.234,56");
         EXPECT_EQ(l.recordID, "1");
       }},
      {"nil on a relation leaves its addresses absent",
       {{"<customerSupplier>",
         "<customerSupplier xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xsi:nil=\"1\">"}},
       [](const ClairAuditFile& file) {
         // The nil mark does not empty the whole record: its plain texts are still read, but the
         // optional street address stays absent although the element is in the document.
         const ClairCustomerSupplier& r = file.customersSuppliers->customerSupplier.at(0);
         EXPECT_EQ(r.custSupID, "D1");
         EXPECT_EQ(r.companyName, "Klant");
         EXPECT_FALSE(r.streetAddress.has_value());
       }},
      {"an empty postal address is present",
       {{"</streetAddress>", "</streetAddress><postalAddress/>"}},
       [](const ClairAuditFile& file) {
         // The counterpart of the nil case: an empty element yields an address that exists and has
         // empty texts. At this stage the country is empty too, with no default filled in.
         const ClairCustomerSupplier& r = file.customersSuppliers->customerSupplier.at(0);
         ASSERT_TRUE(r.postalAddress.has_value());
         EXPECT_EQ(r.postalAddress->country, "");
       }},
  };
  for (const Case& c : cases) {
    // Adds the case name to failures raised inside `check` as well, where the name is not
    // otherwise known.
    SCOPED_TRACE(c.name);
    auto file = read_clair_document(clair_case_document(c.edits));
    // Fatal, because `*file` is used next; a document that cannot be read therefore ends the whole
    // test and leaves the later cases unrun.
    ASSERT_TRUE(file.has_value()) << file.error();
    c.check(*file);
  }
}

// Goes through parse_clair_auditfile, so it also covers how a reader error is passed on to the
// caller.
TEST(ClairLayoutCases, RefusalsNameTheElementOrTheText) {
  struct Case {
    std::string name;
    std::vector<ClairCaseEdit> edits;
    // Holds the text after the prefix "CLAIR parse error: ", which the loop adds before comparing.
    std::string message;
  };
  // Several rows settle which error is reported or what counts as present. With both ledger and
  // transactions gone, the ledger is named. Element names are case-sensitive, and an attribute
  // does not stand in for a child element. Repeated elements must follow each other directly: two
  // accounts with `<x/>` between them count as a duplicate field, while the journals and accounts
  // that sit side by side in other cases form one list.
  const std::vector<Case> cases = {
      {"text before the root",
       {{"?>\n<auditfile>", "?>x<auditfile>"}},
       "invalid type: string \"x\", expected struct ClairAuditFile"},
      {"no ledger and no transactions",
       {{"<generalLedger>", "<x>"},
        {"</generalLedger>", "</x>"},
        {"<transactions>", "<y>"},
        {"</transactions>", "</y>"}},
       "missing field `generalLedger`"},
      {"no transactions",
       {{"<transactions>", "<y>"}, {"</transactions>", "</y>"}},
       "missing field `transactions`"},
      {"an account without its number, spelt with a capital",
       {{"<accountID>1000</accountID><accountDesc>", "<AccountID>1000</AccountID><accountDesc>"}},
       "missing field `accountID`"},
      {"an account number only as an attribute",
       {{"<ledgerAccount><accountID>1000</accountID>", "<ledgerAccount accountID=\"1000\">"}},
       "missing field `accountID`"},
      {"an account without its type",
       {{"<accountType>Balans</accountType>", ""}},
       "missing field `accountType`"},
      {"accounts in two runs",
       {{kClairCaseAccount, kClairCaseAccount + "<x/>" + kClairCaseAccount}},
       "duplicate field `ledgerAccount`"},
      {"a journal without its identifier",
       {{"<journalID>K</journalID>", ""}},
       "missing field `journalID`"},
      {"a booking without its identifier",
       {{"<transactionID>1</transactionID>", ""}},
       "missing field `transactionID`"},
      {"a line without its account",
       {{"<accountID>1000</accountID><debitAmount>", "<debitAmount>"}},
       "missing field `accountID`"},
      {"a second street address",
       {{"</streetAddress>", "</streetAddress><streetAddress/>"}},
       "duplicate field `streetAddress`"},
      {"a second relations list",
       {{"</customersSuppliers>", "</customersSuppliers><customersSuppliers/>"}},
       "duplicate field `customersSuppliers`"},
      {"text after a line",
       {{"</line>", "</line>x"}},
       "invalid type: string \"x\", expected struct ClairTransactionLine"},
      {"text between two journals",
       {{"</journal>", "</journal> x <journal><journalID>M</journalID></journal>"}},
       "invalid type: string \"x\", expected struct ClairJournal"},
      {"text between two accounts",
       {{kClairCaseAccount, kClairCaseAccount + "x" + kClairCaseAccount}},
       "invalid type: string \"x\", expected struct ClairLedgerAccount"},
      {"a company name holding an element",
       {{"<companyName>Winkel</companyName>", "<companyName>Win<b/>kel</companyName>"}},
       "unexpected Start(\"b\")"},
  };
  for (const Case& c : cases) {
    auto read = parse_clair_auditfile(clair_case_document(c.edits));
    // Must stop here on an unexpected success, since there would be no error to read on the next
    // line.
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().message, "CLAIR parse error: " + c.message) << c.name;
  }
}

TEST(ClairLayoutCases, EndsOfInputAreNamed) {
  struct Case {
    // Carries the whole input rather than edits, because these documents are cut off instead of
    // altered.
    std::string text;
    std::string message;
  };
  const std::string whole(kClairCaseDocument);
  // The first input ends before any root, so there is no open tag to name. `</line>` is 7
  // characters, so `+ 7` keeps it whole and leaves `transaction` as the innermost open element.
  // `<description>Bon` is 16, so `+ 15` cuts inside the value, after "Bo", and `description` is
  // the one named.
  const std::vector<Case> cases = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", "unexpected Eof"},
      {whole.substr(0, whole.find("</line>") + 7),
       "ill-formed document: start tag not closed: `</transaction>` not found before end of input"},
      {whole.substr(0, whole.find("<description>Bon") + 15),
       "ill-formed document: start tag not closed: `</description>` not found before end of "
       "input"},
  };
  for (const Case& c : cases) {
    auto read = parse_clair_auditfile(c.text);
    ASSERT_FALSE(read.has_value()) << c.message;
    EXPECT_EQ(read.error().message, "CLAIR parse error: " + c.message);
  }
}

TEST(ClairConversionCases, InterpretsTheTextsOfTheFile) {
  // A UTF-8 no-break space, so the case shows that trimming goes beyond ASCII blanks. It is kept
  // as a separate string because a hex escape runs on through following hex digits: written in one
  // literal, the "Ba" of "Bank" would be absorbed into it.
  const std::string nbsp = "\xC2\xA0";
  struct Case {
    std::string name;
    std::vector<ClairCaseEdit> edits;
    // Receives the converted result, with enums, dates and amounts in place of the texts that the
    // layout cases check.
    std::function<void(const ParsedAuditfile&)> check;
  };
  const std::vector<Case> cases = {
      {"a bank journal between no-break spaces",
       {{"<type>Kas</type>", "<type>" + nbsp + "Bank" + nbsp + "</type>"}},
       [](const ParsedAuditfile& read) {
         EXPECT_EQ(read.journals.at(0).journal_type, JournalType::Bank);
       }},
      {"every journal type name",
       {{"<type>Kas</type>", ""},
        {"</journal>",
         "</journal><journal><journalID>1</journalID><type>Memoriaal</type></journal>"
         "<journal><journalID>2</journalID><type>Beginbalans</type></journal>"
         "<journal><journalID>3</journalID><type>Inkoop</type></journal>"
         "<journal><journalID>4</journalID><type>Inkomende facturen</type></journal>"
         "<journal><journalID>5</journalID><type>Verkoop</type></journal>"
         "<journal><journalID>6</journalID><type>Uitgaande facturen</type></journal>"
         "<journal><journalID>7</journalID><type>Kas-bank-giro</type></journal>"
         "<journal><journalID>8</journalID><type>Kas</type></journal>"}},
       [](const ParsedAuditfile& read) {
         // Nine journals come out in document order. The first is K, whose type was removed, so
         // the leading Memorial is the default for an absent type and the second one comes from
         // "Memoriaal".
         std::vector<JournalType> types;
         for (const ParsedJournal& j : read.journals) types.push_back(j.journal_type);
         EXPECT_EQ(types, (std::vector<JournalType>{
                              JournalType::Memorial, JournalType::Memorial, JournalType::Opening,
                              JournalType::Purchase, JournalType::Purchase, JournalType::Sales,
                              JournalType::Sales, JournalType::Bank, JournalType::Cash}));
       }},
      {"account type words",
       {{kClairCaseAccount,
         kClairCaseAccount + "<ledgerAccount><accountID>2</accountID><accountDesc>b</accountDesc>"
                             "<accountType>balans</accountType></ledgerAccount>"}},
       [](const ParsedAuditfile& read) {
         // The match is case-sensitive. "Balans" is recognised and leaves no category; "balans" is
         // not, so the account becomes profit and loss and the unrecognised word is kept as its
         // category.
         ASSERT_EQ(read.ledger_accounts.size(), 2u);
         EXPECT_EQ(read.ledger_accounts[0].category, std::nullopt);
         EXPECT_EQ(read.ledger_accounts[1].account_type, AccountType::ProfitLoss);
         EXPECT_EQ(read.ledger_accounts[1].category, "balans");
       }},
      {"periods named 3, 03 and 1 make two, in order",
       {{"</transaction>",
         "</transaction><transaction><transactionID>2</transactionID><period>03</period>"
         "<transactionDate>2024-03-05</transactionDate></transaction>"
         "<transaction><transactionID>3</transactionID><period>1</period>"
         "<transactionDate>2024-01-05</transactionDate></transaction>"
         "<transaction><transactionID>4</transactionID>"
         "<transactionDate>2024-07-05</transactionDate></transaction>"}},
       [](const ParsedAuditfile& read) {
         // The bookings give 3, 03, 1 and no period. The first two are the same number, so periods
         // 1 and 3 remain, sorted by number and not by first appearance. The added bookings have
         // no lines and are still accepted.
         ASSERT_EQ(read.periods.size(), 2u);
         EXPECT_EQ(read.periods[0].description, "Periode 01");
         // The bounds span the whole calendar month, not the date of the booking in it, which is
         // 2024-01-05.
         EXPECT_EQ(read.periods[0].start_date.to_string(), "2024-01-01");
         EXPECT_EQ(read.periods[0].end_date.to_string(), "2024-01-31");
         EXPECT_EQ(read.periods[1].description, "Periode 03");
         // No period text: the booking's month, and no period of its own.
         EXPECT_EQ(read.transactions.at(3).period_number, 7);
       }},
      {"a lower-case registration prefix is no Dutch registration",
       {{"<taxRegistrationNr>NL001B01</taxRegistrationNr>",
         "<taxRegistrationNr>nl001B01</taxRegistrationNr>"},
        {"<custSupID>D1</custSupID>",
         "<custSupID>D1</custSupID><taxRegistrationNr>nl002B01</taxRegistrationNr>"}},
       [](const ParsedAuditfile& read) {
         // The number is kept whole, prefix included. The absence of a country takes two forms: an
         // empty string for the company itself, but no value for a relation.
         EXPECT_EQ(read.tax_registration_country, "");
         EXPECT_EQ(read.tax_reg_ident, "nl001B01");
         EXPECT_EQ(read.relations.at(0).tax_registration_country, std::nullopt);
         EXPECT_EQ(read.relations.at(0).tax_ident, "nl002B01");
       }},
      {"a relation without address and a Dutch default country",
       {{"<streetAddress><address>Markt 1</address></streetAddress>", ""}},
       [](const ParsedAuditfile& read) {
         // A relation without an address still gets one, equal to a default-constructed
         // `storage::Address`, so callers find a value here rather than an absent one.
         EXPECT_EQ(read.relations.at(0).street_address, storage::Address{});
         EXPECT_EQ(read.relations.at(0).commerce_nr, std::nullopt);
         EXPECT_TRUE(read.relations.at(0).bank_accounts.empty());
       }},
      {"an empty line is a debit of zero",
       {{"<debitAmount>5.00</debitAmount>",
         "<debitAmount> </debitAmount><creditAmount>0.00</creditAmount>"}},
       [](const ParsedAuditfile& read) {
         // The debit is blank and the credit is zero, so neither amount decides the side. The line
         // is kept as a zero debit instead of being refused.
         const ParsedTransactionLine& l = read.transactions.at(0).lines.at(0);
         EXPECT_EQ(l.debit_credit, DebitCredit::Debit);
         EXPECT_TRUE(l.amount.is_zero());
         EXPECT_EQ(l.invoice_ref, std::nullopt);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = parse_clair_auditfile(clair_case_document(c.edits));
    ASSERT_TRUE(read.has_value()) << read.error().message;
    c.check(*read);
  }
}

TEST(ClairConversionCases, RefusesTheFirstTextItCannotInterpret) {
  struct Case {
    std::string name;
    std::vector<ClairCaseEdit> edits;
    // The full message this time: conversion errors do not carry the "CLAIR parse error: " prefix
    // of the reader's errors.
    std::string message;
  };
  // Where a row holds two problems, it pins which one is reported. An end date of 2024-12-32 wins
  // over an empty creation date, a debit of "abc" is refused before the presence of a credit
  // matters, and a bad booking date comes before an empty total. The fiscal year -2147483649 is
  // one below the smallest signed 32-bit integer, -2147483648.
  const std::vector<Case> cases = {
      {"memoriaal in lower case",
       {{"<type>Kas</type>", "<type>memoriaal</type>"}},
       "Unknown CLAIR journal type 'memoriaal' for journal K"},
      {"Kas bank giro without hyphens",
       {{"<type>Kas</type>", "<type>Kas bank giro</type>"}},
       "Unknown CLAIR journal type 'Kas bank giro' for journal K"},
      {"an empty fiscal year",
       {{"<fiscalYear>2024</fiscalYear>", ""}},
       "Invalid fiscalYear: cannot parse integer from empty string"},
      {"a fiscal year below 32 bits",
       {{"<fiscalYear>2024</fiscalYear>", "<fiscalYear>-2147483649</fiscalYear>"}},
       "Invalid fiscalYear: number too small to fit in target type"},
      // The header dates in their order, before anything else.
      {"the end date before the creation date",
       {{"<endDate>2024-12-31</endDate>", "<endDate>2024-12-32</endDate>"},
        {"<dateCreated>2025-01-02</dateCreated>", ""}},
       "Invalid date '2024-12-32': input is out of range"},
      {"no creation date",
       {{"<dateCreated>2025-01-02</dateCreated>", ""}},
       "Invalid date '': premature end of input"},
      {"a debit of text before a valid credit",
       {{"<debitAmount>5.00</debitAmount>",
         "<debitAmount>abc</debitAmount><creditAmount>1</creditAmount>"}},
       "Invalid debitAmount 'abc': Invalid decimal: unknown character"},
      {"a bad booking before bad totals",
       {{"<transactionDate>2024-03-04</transactionDate>",
         "<transactionDate>4-3-2024</transactionDate>"},
        {"<totalDebit>5.00</totalDebit>", ""}},
       "Invalid date '4-3-2024': input contains invalid characters"},
  };
  for (const Case& c : cases) {
    auto read = parse_clair_auditfile(clair_case_document(c.edits));
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().kind, storage::DomainError::Kind::Import);
    EXPECT_EQ(read.error().message, c.message) << c.name;
  }
}

// A value is quoted in part when long: the message may not grow with the file.
TEST(ClairConversionCases, LongValuesAreQuotedInPart) {
  const std::string long_text(100000, 'x');
  // The limit is 200 characters of the value, followed by a UTF-8 ellipsis of three bytes that
  // marks the cut.
  const std::string quoted = std::string(200, 'x') + "\xE2\x80\xA6";
  struct Case {
    std::vector<ClairCaseEdit> edits;
    std::string message;
  };
  // Each value is shortened separately, so a message quoting two long ones carries two cuts. The
  // last row needs both a debit and a non-zero credit to be refused; its short amounts are quoted
  // whole, without an ellipsis.
  const std::vector<Case> cases = {
      {{{"<endDate>2024-12-31</endDate>", "<endDate>" + long_text + "</endDate>"}},
       "Invalid date '" + quoted + "': input contains invalid characters"},
      {{{"<type>Kas</type>", "<type>" + long_text + "</type>"},
        {"<journalID>K</journalID>", "<journalID>" + long_text + "</journalID>"}},
       "Unknown CLAIR journal type '" + quoted + "' for journal " + quoted},
      {{{"<debitAmount>5.00</debitAmount>", "<debitAmount>" + long_text + "</debitAmount>"}},
       "Invalid debitAmount '" + quoted + "': Invalid decimal: unknown character"},
      {{{"<debitAmount>5.00</debitAmount>",
         "<debitAmount>5.00</debitAmount><creditAmount>1</creditAmount>"},
        {"<recordID>1</recordID>", "<recordID>" + long_text + "</recordID>"},
        {"<transactionID>1</transactionID>", "<transactionID>" + long_text + "</transactionID>"}},
       "CLAIR line " + quoted + " of transaction " + quoted +
           " has both debitAmount '5.00' and creditAmount '1'"},
  };
  for (const Case& c : cases) {
    auto read = parse_clair_auditfile(clair_case_document(c.edits));
    ASSERT_FALSE(read.has_value());
    // Comparing the exact text also bounds its length: 100000 characters in the file leave 200 of
    // them in each quote.
    EXPECT_EQ(read.error().message, c.message);
  }
}

}  // namespace
}  // namespace tallvane::xaf
