// The XAF 3.2 layout and its conversion, edge case by edge case: each row is a
// small edit of one complete document and the record, value or exact message
// it must give. The cases the reader tests cover already are not repeated.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "xaf/read_auditfile.hpp"
#include "xaf/xaf32_document.hpp"

namespace tallvane::xaf {
namespace {

using storage::DebitCredit;

// The document's sections, each a constant so that a row can replace one whole.
const std::string kLayoutHeader =
    "<header><fiscalYear>2024</fiscalYear><startDate>2024-01-01</startDate>"
    "<endDate>2024-12-31</endDate><curCode>EUR</curCode><dateCreated>2025-01-10</dateCreated>"
    "<softwareDesc>Test</softwareDesc><softwareVersion>1</softwareVersion></header>";
// The relation stands after the company's own fields, and both hold
// `<taxRegistrationCountry>NL</taxRegistrationCountry>`. An edit on that text alone would
// therefore change the company. The tax idents differ (NL001 for the company, NL9 here), so an
// edit on one of those reaches the record it means.
const std::string kLayoutRelation =
    "<customerSupplier><custSupID>D1</custSupID><custSupName>Klant</custSupName>"
    "<contact>Jan</contact><eMail>jan@klant.example</eMail><commerceNr>123</commerceNr>"
    "<taxRegistrationCountry>NL</taxRegistrationCountry><taxRegIdent>NL9</taxRegIdent>"
    "<streetAddress><streetname>Markt 1</streetname><city>Zeist</city></streetAddress>"
    "<bankAccount><bankAccNr>NL01BANK0001</bankAccNr><bankIdCd>BANKNL2A</bankIdCd></bankAccount>"
    "</customerSupplier>";
// Account 1000 is also the account of the single line further on. Since the ledger comes first in
// the document, a row that means the line's `<accID>` has to add the `<docRef>` that follows it.
const std::string kLayoutAccount =
    "<ledgerAccount><accID>1000</accID><accDesc>Kas</accDesc><accTp>B</accTp></ledgerAccount>";
// Has a to-pay account and no to-claim account, so the unedited document also covers an absent
// optional: the converted VAT code ends in nullopt.
const std::string kLayoutVatCode =
    "<vatCode><vatID>H</vatID><vatDesc>Hoog</vatDesc><vatToPayAccID>1500</vatToPayAccID>"
    "</vatCode>";
// `<periodNumber>1</periodNumber>` occurs here and again in the booking. The tag that follows
// tells them apart: `<periodDesc>` here, `<trDt>` there.
const std::string kLayoutPeriod =
    "<period><periodNumber>1</periodNumber><periodDesc>Januari</periodDesc>"
    "<startDatePeriod>2024-01-01</startDatePeriod><endDatePeriod>2024-01-31</endDatePeriod>"
    "</period>";
// The `<nr>1</nr>` here is the second in the document, after the booking's. Rows that mean the
// line's number start their text at `<trLine>`.
const std::string kLayoutLine =
    "<trLine><nr>1</nr><accID>1000</accID><docRef>F1</docRef><effDate>2024-01-05</effDate>"
    "<desc>Regel</desc><amnt>10.00</amnt><amntTp>D</amntTp></trLine>";
// This and the constants below are built by joining earlier ones while the program starts. Within
// one source file that happens in order of definition, so a section must stay below the sections
// it contains; moved above them, it would join strings that are not yet constructed.
const std::string kLayoutBooking =
    "<transaction><nr>1</nr><desc>Boeking</desc><periodNumber>1</periodNumber>"
    "<trDt>2024-01-05</trDt>" +
    kLayoutLine + "</transaction>";
// The journal, the booking and the line all have a `<desc>`, each with its own text (Memoriaal,
// Boeking, Regel), so that an edit can pick one of them by its content.
const std::string kLayoutJournal =
    "<journal><jrnID>M</jrnID><desc>Memoriaal</desc><jrnTp>M</jrnTp>" + kLayoutBooking +
    "</journal>";
// Agrees with the one debit line of 10.00: one line, 10.00 debit, 0.00 credit. Rows that declare
// other figures show that the conversion does not compare them with the lines.
const std::string kLayoutTotals =
    "<linesCount>1</linesCount><totalDebit>10.00</totalDebit><totalCredit>0.00</totalCredit>";
const std::string kLayoutTransactions =
    "<transactions>" + kLayoutTotals + kLayoutJournal + "</transactions>";
// The xsi prefix is declared here although the unedited text has no use for it; the rows that add
// `xsi:nil` depend on it. The line break after the XML declaration is also part of what one row
// searches for.
const std::string kLayoutDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<auditfile xmlns=\"http://www.auditfiles.nl/XAF/3.2\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">" +
    kLayoutHeader +
    "<company><companyIdent>T1</companyIdent><companyName>Test BV</companyName>"
    "<taxRegistrationCountry>NL</taxRegistrationCountry><taxRegIdent>NL001</taxRegIdent>"
    "<streetAddress><streetname>Plein 2</streetname><city>Utrecht</city></streetAddress>"
    "<customersSuppliers>" +
    kLayoutRelation + "</customersSuppliers><generalLedger>" + kLayoutAccount +
    "</generalLedger><vatCodes>" + kLayoutVatCode + "</vatCodes><periods>" + kLayoutPeriod +
    "</periods>" + kLayoutTransactions + "</company></auditfile>";

// `from` must occur in the document as the earlier edits of the row left it, and must be long
// enough that its first occurrence is the intended one. `<periodNumber>1</periodNumber>` alone
// finds the period; with `<trDt>` added it finds the booking.
struct LayoutEdit {
  std::string from;
  std::string to;
};

// The document with each edit's first occurrence of `from` replaced, in turn.
std::string layout_document(const std::vector<LayoutEdit>& edits) {
  // A copy, so that the shared constant stays the same for the rows and tests that follow.
  std::string text = kLayoutDocument;
  for (const LayoutEdit& edit : edits) {
    // Searches the text as already edited, from the start each time. An edit can therefore match
    // what an earlier one put in, and the order of a row's edits counts.
    const std::size_t at = text.find(edit.from);
    if (at == std::string::npos) {
      // A text that is not found fails the test at once. Without this, a row whose `from` no
      // longer matches a changed constant would run on the unedited document and could pass
      // without testing anything. The failure is not fatal, so the remaining edits are still
      // tried.
      ADD_FAILURE() << "not in the document: " << edit.from;
      continue;
    }
    text.replace(at, edit.from.size(), edit.to);
  }
  return text;
}

// `section` with the first occurrence of `from` replaced.
std::string layout_with(std::string section, std::string_view from, std::string_view to) {
  // `section` is taken by value, so the constant passed in is left alone and calls can be nested
  // to make several changes to one section.
  const std::size_t at = section.find(from);
  if (at == std::string::npos) {
    ADD_FAILURE() << "not in the section: " << from;
    // The unchanged section goes back to the caller, which can carry on building its document; the
    // failure recorded above already marks the test as failed.
    return section;
  }
  section.replace(at, from.size(), to);
  return section;
}

// Gives the message of a refusal, for comparison with a row's expected text. Both the reading and
// the conversion can be the source, since `parse_xaf32_auditfile` runs the one after the other.
std::string layout_error(const std::vector<LayoutEdit>& edits) {
  auto read = parse_xaf32_auditfile(layout_document(edits));
  // Stands in for a message when the document was accepted. It equals no row's expected text, so
  // the comparison fails and says why, and `error()` is not called on a result that holds a value.
  if (read) return "read without error";
  // Checked here so that all rows that go through this function also fix the kind of the error. An
  // EXPECT lets the message still be returned and compared.
  EXPECT_EQ(read.error().kind, storage::DomainError::Kind::Import);
  return read.error().message;
}

// The ground for the other tests: when this one fails, a refusal elsewhere may come from the
// constants and not from the row's edit.
TEST(XafLayoutCases, TheUneditedDocumentReads) {
  auto read = parse_xaf32_auditfile(kLayoutDocument);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->company_name, "Test BV");
  EXPECT_EQ(read->transactions.size(), 1u);
}

TEST(XafLayoutCases, RefusalsNameTheElementOrTheText) {
  // The inner call takes out the journal's own description, the outer one puts a new description
  // and a second booking after the first. The journal then reads booking, `<desc>`, booking. Were
  // the old description left in, the `<desc>` in between would be a second one and would be
  // refused as a duplicate before the second booking was reached.
  const std::string two_bookings =
      layout_with(layout_with(kLayoutJournal, "<desc>Memoriaal</desc>", ""), "</journal>",
                  "<desc>tussen</desc>" + kLayoutBooking + "</journal>");
  struct Case {
    std::string name;
    std::vector<LayoutEdit> edits;
    // The text after the common prefix, which the loop below puts in front.
    std::string message;
  };
  // Element names are compared with regard to case, so `<Company>` does not count as the company.
  // With two fields gone, the first in the layout's order is named: startDate, not curCode. The
  // numbers stand one past their limits: 2147483648 is 2^31 and 9223372036854775808 is 2^63.
  // Attribute positions count from the element name: in `ledgerAccount a` the name takes 0 to 12,
  // the blank 13 and the `a` 14, so the missing `=` is noticed at 15.
  const std::vector<Case> cases = {
      {"text before the root",
       {{"?>\n<auditfile ", "?>x<auditfile "}},
       "invalid type: string \"x\", expected struct XafAuditFile"},
      {"no company",
       {{"<company>", "<Company>"}, {"</company>", "</Company>"}},
       "missing field `company`"},
      {"header without startDate and curCode",
       {{"<startDate>2024-01-01</startDate>", ""}, {"<curCode>EUR</curCode>", ""}},
       "missing field `startDate`"},
      {"company without its name",
       {{"<companyName>Test BV</companyName>", ""}},
       "missing field `companyName`"},
      {"company without its tax registration",
       {{"<taxRegistrationCountry>NL</taxRegistrationCountry><taxRegIdent>NL001</taxRegIdent>",
         ""}},
       "missing field `taxRegistrationCountry`"},
      {"a second company name",
       {{"<companyName>Test BV</companyName>",
         "<companyName>Test BV</companyName><companyName>Ander</companyName>"}},
       "duplicate field `companyName`"},
      {"fiscal year with a fraction",
       {{"<fiscalYear>2024</fiscalYear>", "<fiscalYear>2024.0</fiscalYear>"}},
       "invalid type: string \"2024.0\", expected i32"},
      {"empty fiscal year",
       {{"<fiscalYear>2024</fiscalYear>", "<fiscalYear/>"}},
       "invalid type: string \"\", expected i32"},
      {"fiscal year beyond 32 bits",
       {{"<fiscalYear>2024</fiscalYear>", "<fiscalYear>2147483648</fiscalYear>"}},
       "invalid type: string \"2147483648\", expected i32"},
      {"relation without its identifier",
       {{"<custSupID>D1</custSupID>", ""}},
       "missing field `custSupID`"},
      {"bank account without its number",
       {{"<bankAccNr>NL01BANK0001</bankAccNr>", ""}},
       "missing field `bankAccNr`"},
      {"bank accounts in two runs",
       {{"</bankAccount>",
         "</bankAccount><website>w</website><bankAccount><bankAccNr>2</bankAccNr></bankAccount>"}},
       "duplicate field `bankAccount`"},
      {"a contact holding an element",
       {{"<contact>Jan</contact>", "<contact>Jan <b>x</b></contact>"}},
       "unexpected Start(\"b\")"},
      {"account without description and type",
       {{"<accDesc>Kas</accDesc><accTp>B</accTp>", ""}},
       "missing field `accDesc`"},
      {"account without type", {{"<accTp>B</accTp>", ""}}, "missing field `accTp`"},
      {"malformed attribute on an account",
       {{"<ledgerAccount>", "<ledgerAccount a>"}},
       "error while parsing attribute: position 15: attribute key must be directly followed by "
       "`=` or space"},
      {"repeated attribute on the company",
       {{"<company>", "<company a='1' a='2'>"}},
       "error while parsing attribute: position 14: duplicated attribute, previous declaration at "
       "position 8"},
      {"VAT code without its identifier", {{"<vatID>H</vatID>", ""}}, "missing field `vatID`"},
      {"VAT code without description",
       {{"<vatDesc>Hoog</vatDesc>", ""}},
       "missing field `vatDesc`"},
      {"period number below zero",
       {{"<periodNumber>1</periodNumber><periodDesc>",
         "<periodNumber>-1</periodNumber><periodDesc>"}},
       "invalid type: string \"-1\", expected u8"},
      {"period without its dates",
       {{"<startDatePeriod>2024-01-01</startDatePeriod><endDatePeriod>2024-01-31</endDatePeriod>",
         ""}},
       "missing field `startDatePeriod`"},
      {"text between two periods",
       {{"</period>", "</period> tussen " + kLayoutPeriod}},
       "invalid type: string \"tussen\", expected struct XafPeriod"},
      {"text after the last period",
       {{"</period>", "</period>\n rest \n"}},
       "invalid type: string \"rest\", expected struct XafPeriod"},
      {"empty transactions",
       {{kLayoutTransactions, "<transactions/>"}},
       "missing field `linesCount`"},
      {"transactions without the credit total",
       {{"<totalCredit>0.00</totalCredit>", ""}},
       "missing field `totalCredit`"},
      {"lines count with a fraction",
       {{"<linesCount>1</linesCount>", "<linesCount>12.0</linesCount>"}},
       "invalid type: string \"12.0\", expected i64"},
      {"empty lines count",
       {{"<linesCount>1</linesCount>", "<linesCount></linesCount>"}},
       "invalid type: string \"\", expected i64"},
      {"lines count beyond 64 bits",
       {{"<linesCount>1</linesCount>", "<linesCount>9223372036854775808</linesCount>"}},
       "invalid type: string \"9223372036854775808\", expected i64"},
      {"journal without its identifier", {{"<jrnID>M</jrnID>", ""}}, "missing field `jrnID`"},
      {"text after a journal",
       {{"</journal>", "</journal>x"}},
       "invalid type: string \"x\", expected struct XafJournal"},
      {"bookings in two runs", {{kLayoutJournal, two_bookings}}, "duplicate field `transaction`"},
      {"booking without period and date",
       {{"<periodNumber>1</periodNumber><trDt>2024-01-05</trDt>", ""}},
       "missing field `periodNumber`"},
      {"booking period below zero",
       {{"<periodNumber>1</periodNumber><trDt>", "<periodNumber>-1</periodNumber><trDt>"}},
       "invalid type: string \"-1\", expected u8"},
      {"line without account and amount",
       {{"<accID>1000</accID><docRef>", "<docRef>"}, {"<amnt>10.00</amnt>", ""}},
       "missing field `accID`"},
      {"line without its side", {{"<amntTp>D</amntTp>", ""}}, "missing field `amntTp`"},
      {"line without its date", {{"<effDate>2024-01-05</effDate>", ""}}, "missing field `effDate`"},
      {"a line's description twice",
       {{"<desc>Regel</desc>", "<desc>Regel</desc><desc>Nog</desc>"}},
       "duplicate field `desc`"},
      {"text between two lines",
       {{"</trLine>", "</trLine>x" + kLayoutLine}},
       "invalid type: string \"x\", expected struct XafTransactionLine"},
      // The first failure in document order ends the reading: the duplicate
      // comes before the booking's missing date.
      {"a duplicate before a missing field",
       {{"<nr>1</nr><desc>Boeking</desc>", "<nr>1</nr><nr>2</nr>"},
        {"<trDt>2024-01-05</trDt>", ""}},
       "duplicate field `nr`"},
  };
  for (const Case& c : cases) {
    // The prefix marks a failure while reading the layout. Refusals from the later conversion come
    // without it, as the conversion tests below expect.
    EXPECT_EQ(layout_error(c.edits), "XAF parse error: " + c.message) << c.name;
  }
}

// Cuts the document short at three depths. An element that was closed before the cut must not be
// named, nor the outer ones that are open as well.
TEST(XafLayoutCases, ACutOffDocumentNamesTheInnermostOpenElement) {
  struct Case {
    // The last text that is kept. After `<trLine><nr>1</nr>` the number is closed again and the
    // line is what remains open; after `<desc>Reg` the cut falls inside the text of the line's
    // description; after `</transaction>` the journal is the innermost one left.
    std::string cut_after;
    std::string open;
  };
  const std::vector<Case> cases = {
      {"<trLine><nr>1</nr>", "trLine"},
      {"<desc>Reg", "desc"},
      {"</transaction>", "journal"},
  };
  for (const Case& c : cases) {
    const std::size_t at = kLayoutDocument.find(c.cut_after);
    // Fatal, because `at` enters the length computed next: with npos the sum would wrap round and
    // the cut would fall at a meaningless place.
    ASSERT_NE(at, std::string::npos) << c.cut_after;
    // The length is the offset plus the size of the searched text, so that the text itself is kept
    // and the cut comes right behind it.
    auto read = parse_xaf32_auditfile(kLayoutDocument.substr(0, at + c.cut_after.size()));
    ASSERT_FALSE(read.has_value()) << c.cut_after;
    EXPECT_EQ(read.error().message,
              "XAF parse error: ill-formed document: start tag not closed: `</" + c.open +
                  ">` not found before end of input");
  }
}

// The counterpart of the refusals: unusual documents that must still be read, with the values they
// give both before and after the conversion.
TEST(XafLayoutCases, ReadsWhatTheLayoutAllows) {
  // Sets the nil attribute on the relation and adds a second bank account right behind the first.
  // With two accounts the row can show that the list is kept whole and not just its first entry.
  const std::string nil_relation = layout_with(
      layout_with(kLayoutRelation, "<customerSupplier>", "<customerSupplier xsi:nil=\"true\">"),
      "</bankAccount>", "</bankAccount><bankAccount><bankAccNr>2</bankAccNr></bankAccount>");
  // A line break separates the first two bookings and a comment the last two; neither ends the
  // run, whereas an element in between does, as the refusal of bookings in two runs shows.
  // `<nr>1</nr>` first occurs as the booking's own number, so the bookings become 1, 2 and 3 while
  // the line in each keeps number 1.
  const std::string three_bookings =
      kLayoutBooking + "\n" + layout_with(kLayoutBooking, "<nr>1</nr>", "<nr>2</nr>") +
      "<!-- c -->" + layout_with(kLayoutBooking, "<nr>1</nr>", "<nr>3</nr>");
  struct Case {
    std::string name;
    std::vector<LayoutEdit> edits;
    // Gets the document as read and its converted form, because the two can differ: an empty
    // `<contact/>` is an empty string in the first and absent in the second.
    std::function<void(const XafAuditFile&, const ParsedAuditfile&)> check;
  };
  // Several rows mark the boundary with a refusal above. Text before the first period is passed
  // over, but text after a period is refused; a child that the layout does not know is passed over
  // with all it holds, but a known text field such as `<contact>` may not hold an element.
  const std::vector<Case> cases = {
      {"a root of another name",
       {{"<auditfile ", "<grootboek "}, {"</auditfile>", "</grootboek>"}},
       [](const XafAuditFile& doc, const ParsedAuditfile&) {
         // The root is accepted by position and not by name. Its namespace declaration is kept by
         // this edit.
         EXPECT_EQ(doc.company.companyName, "Test BV");
       }},
      {"a second root and broken markup after the root",
       {{"</auditfile>", "</auditfile><auditfile><header>x</auditfile><broken"}},
       [](const XafAuditFile& doc, const ParsedAuditfile&) {
         // Reading ends at the root's end tag, so the unclosed `<broken` after it is not reached.
         EXPECT_EQ(doc.header.fiscalYear, 2024);
       }},
      {"a postal address in the company is passed over",
       {{"</streetAddress><customersSuppliers>",
         "</streetAddress><postalAddress><city>Elders</city><x><y/></x></postalAddress>"
         "<customersSuppliers>"}},
       [](const XafAuditFile& doc, const ParsedAuditfile&) {
         // The passed-over address has a `<city>` of its own; Elders must not replace the Utrecht
         // of the street address.
         EXPECT_EQ(doc.company.streetAddress.city, "Utrecht");
       }},
      {"empty sections with start and end tag",
       {{"<customersSuppliers>" + kLayoutRelation + "</customersSuppliers>",
         "<customersSuppliers></customersSuppliers>"},
        {"<vatCodes>" + kLayoutVatCode + "</vatCodes>", "<vatCodes>\n</vatCodes>"}},
       [](const XafAuditFile& doc, const ParsedAuditfile& read) {
         EXPECT_TRUE(doc.company.customersSuppliers.customerSupplier.empty());
         // An element pair with nothing in it, or with just a line break as for the VAT codes,
         // gives an empty list and not a list with one blank record.
         EXPECT_TRUE(read.relations.empty());
         EXPECT_TRUE(read.vat_codes.empty());
       }},
      {"numbers with blanks, signs and leading zeros",
       {{"<fiscalYear>2024</fiscalYear>", "<fiscalYear>\n\t 2024 \n</fiscalYear>"},
        {kLayoutPeriod, kLayoutPeriod +
                            layout_with(kLayoutPeriod, "<periodNumber>1<", "<periodNumber>+7<") +
                            layout_with(kLayoutPeriod, "<periodNumber>1<", "<periodNumber>007<")},
        {"<linesCount>1</linesCount>", "<linesCount>-3</linesCount>"},
        {"<periodNumber>1</periodNumber><trDt>", "<periodNumber>0</periodNumber><trDt>"}},
       [](const XafAuditFile& doc, const ParsedAuditfile& read) {
         EXPECT_EQ(doc.header.fiscalYear, 2024);
         ASSERT_EQ(read.periods.size(), 3u);
         // The second period was written +7 and the third 007. Both become 7, and the two equal
         // numbers are accepted side by side.
         EXPECT_EQ(read.periods[1].number, 7);
         EXPECT_EQ(read.periods[2].number, 7);
         // The count is signed, so a negative one is read and passed on. A period number is not:
         // -1 is refused above, while the 0 in this row is within range.
         EXPECT_EQ(read.lines_count, -3);
         EXPECT_EQ(read.transactions.at(0).period_number, 0);
       }},
      {"a plus sign on the lines count",
       {{"<linesCount>1</linesCount>", "<linesCount>+3</linesCount>"}},
       [](const XafAuditFile&, const ParsedAuditfile& read) { EXPECT_EQ(read.lines_count, 3); }},
      {"an empty contact and a nil e-mail",
       {{"<contact>Jan</contact><eMail>jan@klant.example</eMail>",
         "<contact/><eMail xsi:nil=\"1\">jan@klant.example</eMail>"}},
       [](const XafAuditFile& doc, const ParsedAuditfile& read) {
         const XafCustomerSupplier& r = doc.company.customersSuppliers.customerSupplier.at(0);
         // Present but empty, which the document keeps apart from absent. The nil e-mail next to
         // it is absent although the element still has text.
         EXPECT_EQ(r.contact, "");
         EXPECT_EQ(r.eMail, std::nullopt);
         // The conversion turns the empty text into an absent contact, so the difference seen in
         // the document ends here.
         EXPECT_EQ(read.relations.at(0).contact, std::nullopt);
       }},
      {"nil on a relation leaves its identifier, name and bank accounts",
       {{kLayoutRelation, nil_relation}},
       [](const XafAuditFile& doc, const ParsedAuditfile&) {
         const XafCustomerSupplier& r = doc.company.customersSuppliers.customerSupplier.at(0);
         // Identifier and name are required, and nil on the enclosing relation does not take them
         // away. The optional fields, contact to street address, do become absent, though the text
         // still has them.
         EXPECT_EQ(r.custSupID, "D1");
         EXPECT_EQ(r.custSupName, "Klant");
         EXPECT_EQ(r.contact, std::nullopt);
         EXPECT_EQ(r.commerceNr, std::nullopt);
         EXPECT_EQ(r.streetAddress, std::nullopt);
         ASSERT_EQ(r.bankAccount.size(), 2u);
         EXPECT_EQ(r.bankAccount[0].bankAccNr, "NL01BANK0001");
         // The nil of the relation does not reach into its bank accounts.
         EXPECT_EQ(r.bankAccount[0].bankIdCd, "BANKNL2A");
         EXPECT_EQ(r.bankAccount[1].bankAccNr, "2");
       }},
      {"nil with another value is no nil",
       {{"<contact>Jan</contact>", "<contact xsi:nil=\"false\">Jan</contact>"},
        {"<docRef>F1</docRef>", "<docRef xsi:nil=\"0\">F1</docRef>"}},
       [](const XafAuditFile&, const ParsedAuditfile& read) {
         // Of the values used in these rows, "true" and "1" make an element nil, while "false" and
         // "0" leave its text in force.
         EXPECT_EQ(read.relations.at(0).contact, "Jan");
         EXPECT_EQ(read.transactions.at(0).lines.at(0).doc_ref, "F1");
       }},
      {"three bank accounts in a row",
       {{"</bankAccount>",
         "</bankAccount><bankAccount><bankAccNr>2</bankAccNr></bankAccount>\n"
         "<bankAccount><bankAccNr>3</bankAccNr></bankAccount>"}},
       [](const XafAuditFile&, const ParsedAuditfile& read) {
         const auto& accounts = read.relations.at(0).bank_accounts;
         ASSERT_EQ(accounts.size(), 3u);
         // The line break between the second and third account does not end the run. The first
         // account is checked in full, so that the added ones cannot have overwritten it.
         EXPECT_EQ(accounts[0].account_nr, "NL01BANK0001");
         EXPECT_EQ(accounts[0].bank_id, "BANKNL2A");
         EXPECT_EQ(accounts[2].account_nr, "3");
       }},
      {"text before the first period and inside a record is passed over",
       {{"<periods>", "<periods>voor"}, {"<header>", "<header>kop"}},
       [](const XafAuditFile&, const ParsedAuditfile& read) {
         // One period and not two: the word in front of it is neither refused nor made into a
         // record. The word at the start of the header likewise leaves its fields untouched.
         EXPECT_EQ(read.periods.size(), 1u);
         EXPECT_EQ(read.header.fiscal_year, 2024);
       }},
      {"entities, CDATA and comments in a text",
       {{"<companyName>Test BV</companyName>", "<companyName>  A &amp; B  </companyName>"},
        {"<accDesc>Kas</accDesc>", "<accDesc><![CDATA[  Kas  ]]></accDesc>"},
        {"<vatDesc>Hoog</vatDesc>", "<vatDesc>Ho<!-- c -->og<?pi x?></vatDesc>"}},
       [](const XafAuditFile& doc, const ParsedAuditfile& read) {
         // Blanks around plain text are trimmed and `&amp;` is decoded. Blanks inside CDATA are
         // kept, as the account description shows, and a comment or processing instruction inside
         // a text does not split it: "Ho" and "og" join to "Hoog".
         EXPECT_EQ(read.company_name, "A & B");
         EXPECT_EQ(doc.company.generalLedger.ledgerAccount.at(0).accDesc, "  Kas  ");
         EXPECT_EQ(read.vat_codes.at(0).description, "Hoog");
       }},
      {"attributes and unknown elements change nothing",
       {{"<auditfile ", "<auditfile version=\"3.2\" "},
        {"<company>", "<company id=\"c\"><extra a=\"1\"><accID>9</accID><x/></extra>"},
        {"<ledgerAccount>", "<ledgerAccount accID=\"9\">"},
        {"<amntTp>D</amntTp>",
         "<amntTp>D</amntTp><currency><curCode>USD</curCode>"
         "<curAmnt>11.00</curAmnt></currency>"}},
       [](const XafAuditFile&, const ParsedAuditfile& read) {
         // The 9 occurs twice in the edited text, as an attribute of the account and inside an
         // unknown element of the company. Neither is taken for the account's own `<accID>`.
         EXPECT_EQ(read.ledger_accounts.at(0).id, "1000");
         // The amount in the ledger's currency stays the line's amount; the 11.00 inside the
         // unknown `<currency>` is passed over.
         EXPECT_EQ(read.transactions.at(0).lines.at(0).amount.to_string(), "10.00");
       }},
      {"a prefixed element is matched by its local name",
       {{"<auditfile ", "<auditfile xmlns:xaf=\"http://www.auditfiles.nl/XAF/3.2\" "},
        {"<vatCode>", "<xaf:vatCode>"},
        {"</vatCode>", "</xaf:vatCode>"}},
       [](const XafAuditFile&, const ParsedAuditfile& read) {
         // The size is asserted first because a prefixed element that was not recognised would
         // leave the list empty, and the index below would then go past its end.
         ASSERT_EQ(read.vat_codes.size(), 1u);
         EXPECT_EQ(read.vat_codes[0].id, "H");
       }},
      {"transactions without journals",
       {{kLayoutJournal, ""}},
       [](const XafAuditFile&, const ParsedAuditfile& read) {
         EXPECT_TRUE(read.journals.empty());
         EXPECT_TRUE(read.transactions.empty());
         // The totals are read from the transactions element itself, so they are there even when
         // no journal follows.
         EXPECT_EQ(read.total_debit.to_string(), "10.00");
       }},
      {"a journal without description, three bookings in a row",
       {{"<desc>Memoriaal</desc>", ""}, {kLayoutBooking, three_bookings}},
       [](const XafAuditFile&, const ParsedAuditfile& read) {
         // A journal may do without a description and then gets an empty one, whereas a journal
         // without `<jrnID>` is refused.
         EXPECT_EQ(read.journals.at(0).description, "");
         ASSERT_EQ(read.transactions.size(), 3u);
         EXPECT_EQ(read.transactions[0].nr, "1");
         EXPECT_EQ(read.transactions[2].nr, "3");
       }},
      {"a booking without lines",
       {{kLayoutLine, ""}},
       [](const XafAuditFile&, const ParsedAuditfile& read) {
         ASSERT_EQ(read.transactions.size(), 1u);
         // The booking itself is kept when it has no lines. Nothing requires lines or drops the
         // record.
         EXPECT_TRUE(read.transactions[0].lines.empty());
       }},
      {"a line with an unknown element holding elements",
       {{"<desc>Regel</desc>", "<desc>Regel</desc><x><accID>9</accID><amnt>1</amnt></x>"}},
       [](const XafAuditFile&, const ParsedAuditfile& read) {
         // The unknown element holds an `<accID>` and an `<amnt>` of its own. They must neither
         // replace the line's values nor count as a second occurrence, which would be refused as a
         // duplicate.
         const ParsedTransactionLine& l = read.transactions.at(0).lines.at(0);
         EXPECT_EQ(l.account_id, "1000");
         EXPECT_EQ(l.amount.to_string(), "10.00");
       }},
      {"a line without its optional elements",
       {{"<docRef>F1</docRef>", ""}, {"<desc>Regel</desc>", ""}},
       [](const XafAuditFile& doc, const ParsedAuditfile& read) {
         const XafTransactionLine& raw =
             doc.company.transactions->journal.at(0).transaction.at(0).trLine.at(0);
         // The absent references are nullopt in the document, but the absent description is an
         // empty string, so for `desc` a reader of the record cannot tell absent from empty.
         EXPECT_EQ(raw.docRef, std::nullopt);
         EXPECT_EQ(raw.custSupID, std::nullopt);
         EXPECT_EQ(raw.invRef, std::nullopt);
         EXPECT_EQ(raw.desc, "");
         const ParsedTransactionLine& l = read.transactions.at(0).lines.at(0);
         EXPECT_EQ(l.doc_ref, std::nullopt);
         EXPECT_EQ(l.description, "");
       }},
      // As this system writes a line without a reference.
      {"an empty document reference",
       {{"<docRef>F1</docRef>", "<docRef/>"}},
       [](const XafAuditFile& doc, const ParsedAuditfile& read) {
         EXPECT_EQ(doc.company.transactions->journal.at(0).transaction.at(0).trLine.at(0).docRef,
                   "");
         // Empty in the document and absent after the conversion: `<docRef/>` and no `<docRef>` at
         // all give the same converted line.
         EXPECT_EQ(read.transactions.at(0).lines.at(0).doc_ref, std::nullopt);
       }},
      {"a line's children in another order",
       {{kLayoutLine,
         "<trLine><amntTp>C</amntTp><invRef>INV-1</invRef><amnt>10.00</amnt><desc>Regel</desc>"
         "<custSupID>D1</custSupID><effDate>2024-01-06</effDate><docRef>F1</docRef>"
         "<accID>1000</accID><nr>1</nr></trLine>"}},
       [](const XafAuditFile&, const ParsedAuditfile& read) {
         const ParsedTransactionLine& l = read.transactions.at(0).lines.at(0);
         // The side comes first in this edited line, before the amount it belongs to. Fields are
         // found by name, so that order has no effect on the result.
         EXPECT_EQ(l.debit_credit, DebitCredit::Credit);
         EXPECT_EQ(l.invoice_ref, "INV-1");
         EXPECT_EQ(l.relation_id, "D1");
         EXPECT_EQ(l.effective_date.to_string(), "2024-01-06");
         EXPECT_EQ(l.doc_ref, "F1");
       }},
  };
  for (const Case& c : cases) {
    // The checks are lambdas in the table above, and a failure in one reports its own line. The
    // trace adds the name of the row.
    SCOPED_TRACE(c.name);
    const std::string text = layout_document(c.edits);
    // The same text is read twice, first to the plain document and then with the conversion. A
    // failure here is thus one of reading, and a failure of the second call alone is one of
    // conversion.
    auto doc = read_xaf32_document(text);
    // Fatal, since the check dereferences both results. It leaves the whole test, so the rows
    // after a refused one are not run.
    ASSERT_TRUE(doc.has_value()) << doc.error();
    auto read = parse_xaf32_auditfile(text);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    c.check(*doc, *read);
  }
}

// These documents are complete in layout and are refused for a value, so the messages come without
// the "XAF parse error: " prefix.
TEST(XafConversionCases, RefusesTheFirstValueItCannotInterpret) {
  struct Case {
    std::string name;
    std::vector<LayoutEdit> edits;
    std::string message;
  };
  // Rows with a single edit fix the wording of one message. Rows with two or three bad values fix
  // the order in which they are looked at: whichever is named was tried first. On a line that is
  // the amount, then the side, then the date. Changing the order of the conversion steps breaks
  // these rows even when each check still works.
  const std::vector<Case> cases = {
      {"an empty amount",
       {{"<amnt>10.00</amnt>", "<amnt/>"}},
       "Invalid amount '': Invalid decimal: empty"},
      {"an amount with an exponent",
       {{"<amnt>10.00</amnt>", "<amnt>1e3</amnt>"}},
       "Invalid amount '1e3': Invalid decimal: unknown character"},
      {"an amount with two points",
       {{"<amnt>10.00</amnt>", "<amnt>1.2.3</amnt>"}},
       "Invalid amount '1.2.3': Invalid decimal: two decimal points"},
      {"an amount with a blank inside",
       {{"<amnt>10.00</amnt>", "<amnt>10 00</amnt>"}},
       "Invalid amount '10 00': Invalid decimal: unknown character"},
      {"a booking date with a time",
       {{"<trDt>2024-01-05</trDt>", "<trDt>2024-01-05x</trDt>"}},
       "Invalid date '2024-01-05x': trailing input"},
      {"a period start that is no date",
       {{"<startDatePeriod>2024-01-01</startDatePeriod>",
         "<startDatePeriod>2024-13-01</startDatePeriod>"}},
       "Invalid date '2024-13-01': input is out of range"},
      {"an empty period end",
       {{"<endDatePeriod>2024-01-31</endDatePeriod>", "<endDatePeriod/>"}},
       "Invalid date '': premature end of input"},
      {"a debit total with a comma",
       {{"<totalDebit>10.00</totalDebit>", "<totalDebit>10,00</totalDebit>"}},
       "Invalid totalDebit: Invalid decimal: unknown character"},
      {"an empty credit total",
       {{"<totalCredit>0.00</totalCredit>", "<totalCredit/>"}},
       "Invalid totalCredit: Invalid decimal: empty"},
      // In the conversion's order: accounts, then periods, then journals
      // with their bookings, then the totals.
      {"an account before a period",
       {{"<accTp>B</accTp>", "<accTp>X</accTp>"},
        {"<endDatePeriod>2024-01-31</endDatePeriod>", "<endDatePeriod>x</endDatePeriod>"}},
       "Unknown account type 'X' for account 1000"},
      {"a period before a journal",
       {{"<endDatePeriod>2024-01-31</endDatePeriod>", "<endDatePeriod>x</endDatePeriod>"},
        {"<jrnTp>M</jrnTp>", "<jrnTp>Q</jrnTp>"}},
       "Invalid date 'x': input contains invalid characters"},
      {"a booking before the totals",
       {{"<amntTp>D</amntTp>", "<amntTp>X</amntTp>"},
        {"<totalDebit>10.00</totalDebit>", "<totalDebit>x</totalDebit>"}},
       "Unknown amount type 'X' on line 1"},
      {"a line's amount before its side and date",
       {{"<amnt>10.00</amnt>", "<amnt>x</amnt>"},
        {"<amntTp>D</amntTp>", "<amntTp>X</amntTp>"},
        {"<effDate>2024-01-05</effDate>", "<effDate>x</effDate>"}},
       "Invalid amount 'x': Invalid decimal: unknown character"},
      {"a line's side before its date",
       {{"<amntTp>D</amntTp>", "<amntTp>X</amntTp>"},
        {"<effDate>2024-01-05</effDate>", "<effDate>x</effDate>"}},
       "Unknown amount type 'X' on line 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(layout_error(c.edits), c.message) << c.name;
  }
}

// What the conversion does with accepted values: which it trims, which it makes absent and which
// it passes on without judging them.
TEST(XafConversionCases, InterpretsValuesAsTheyAreWritten) {
  // A no-break space in UTF-8. The reading leaves it in place when it trims a text, so it shows
  // whether the conversion trims once more: for address parts it does, for the company's texts and
  // a period's description it does not.
  const std::string nbsp = "\xC2\xA0";
  struct Case {
    std::string name;
    std::vector<LayoutEdit> edits;
    std::function<void(const ParsedAuditfile&)> check;
  };
  // A lambda that needs `nbsp` captures its own copy, since the variable is a local of the test.
  const std::vector<Case> cases = {
      {"the relation's fields",
       {},
       [](const ParsedAuditfile& read) {
         // The whole record is compared, so a field that is filled by mistake shows up too. The
         // postal address is left at its default because the document has none.
         ParsedRelation expected;
         expected.id = "D1";
         expected.name = "Klant";
         expected.contact = "Jan";
         expected.email = "jan@klant.example";
         expected.commerce_nr = "123";
         expected.tax_registration_country = "NL";
         expected.tax_ident = "NL9";
         expected.street_address = {"Markt 1", "Zeist", "", ""};
         expected.bank_accounts = {{"NL01BANK0001", "BANKNL2A"}};
         EXPECT_EQ(read.relations.at(0), expected);
         EXPECT_EQ(read.vat_codes.at(0), (ParsedVatCode{"H", "Hoog", "1500", std::nullopt}));
       }},
      {"a relation without street address and with an empty postal address",
       {{"<streetAddress><streetname>Markt 1</streetname><city>Zeist</city></streetAddress>",
         "<postalAddress/>"}},
       [](const ParsedAuditfile& read) {
         const ParsedRelation& r = read.relations.at(0);
         // No element and an empty element give the same default address, so the converted
         // relation does not tell them apart.
         EXPECT_EQ(r.street_address, storage::Address{});
         EXPECT_EQ(r.postal_address, storage::Address{});
       }},
      {"address parts are trimmed, a blank part is empty",
       {{"<streetname>Markt 1</streetname><city>Zeist</city>",
         "<streetname>" + nbsp + "Markt 1</streetname><city> </city><country>DE</country>"}},
       [](const ParsedAuditfile& read) {
         // The no-break space before "Markt 1" is gone and the blank city is empty. The country is
         // the last of the four parts.
         EXPECT_EQ(read.relations.at(0).street_address,
                   (storage::Address{"Markt 1", "", "", "DE"}));
       }},
      {"a VAT account of blanks is absent",
       {{"<vatToPayAccID>1500</vatToPayAccID>",
         "<vatToPayAccID>   </vatToPayAccID><vatToClaimAccID> 1600 </vatToClaimAccID>"}},
       [](const ParsedAuditfile& read) {
         // Three blanks would be no usable account number, so the field becomes absent and not an
         // empty string. The other account, " 1600 ", loses its blanks and stays.
         EXPECT_EQ(read.vat_codes.at(0).to_pay_account_id, std::nullopt);
         EXPECT_EQ(read.vat_codes.at(0).to_claim_account_id, "1600");
       }},
      {"minus zero on the debit side",
       {{"<amnt>10.00</amnt>", "<amnt>-0.00</amnt>"}},
       [](const ParsedAuditfile& read) {
         const ParsedTransactionLine& l = read.transactions.at(0).lines.at(0);
         EXPECT_TRUE(l.amount.is_zero());
         // The minus sign of -0.00 does not survive and does not turn the line to the other side:
         // it stays a debit of zero.
         EXPECT_FALSE(l.amount.is_negative());
         EXPECT_EQ(l.debit_credit, DebitCredit::Debit);
       }},
      {"header dates are not judged",
       {{"<startDate>2024-01-01</startDate>", "<startDate>01-01-2024</startDate>"},
        {"<dateCreated>2025-01-10</dateCreated>", "<dateCreated>gisteren</dateCreated>"}},
       [](const ParsedAuditfile& read) {
         // Header dates are carried as text. The same values in a booking, a line or a period
         // would be parsed as dates and refused.
         EXPECT_EQ(read.header.start_date, "01-01-2024");
         EXPECT_EQ(read.header.date_created, "gisteren");
       }},
      {"declared totals and count that the lines do not make",
       {{"<totalDebit>10.00</totalDebit>", "<totalDebit>1000.00</totalDebit>"},
        {"<linesCount>1</linesCount>", "<linesCount>7</linesCount>"}},
       [](const ParsedAuditfile& read) {
         // Line and totals disagree here, 10.00 against 1000.00 and one line against seven.
         // Declared figures are passed on as they stand, so a caller that needs them to agree has
         // to compare them itself.
         EXPECT_EQ(read.total_debit.to_string(), "1000.00");
         EXPECT_EQ(read.lines_count, 7);
       }},
      {"bookings without any period",
       {{"<periods>" + kLayoutPeriod + "</periods>", "<periods/>"}},
       [](const ParsedAuditfile& read) {
         EXPECT_TRUE(read.periods.empty());
         // The booking names period 1, which the document no longer defines. That reference is not
         // looked up, so the booking is kept.
         EXPECT_EQ(read.transactions.size(), 1u);
       }},
      {"a period's description is not trimmed again",
       {{"<periodDesc>Januari</periodDesc>", "<periodDesc>Januari" + nbsp + "</periodDesc>"}},
       [nbsp](const ParsedAuditfile& read) {
         EXPECT_EQ(read.periods.at(0).description, "Januari" + nbsp);
       }},
      {"the company's texts as read",
       {{"<taxRegIdent>NL001</taxRegIdent>", "<taxRegIdent>NL001" + nbsp + "</taxRegIdent>"},
        {"<companyIdent>T1</companyIdent>", "<companyIdent>" + nbsp + "T1</companyIdent>"}},
       [nbsp](const ParsedAuditfile& read) {
         // The no-break space stays at the end of one text and at the start of the other, so
         // neither side is trimmed again.
         EXPECT_EQ(read.tax_reg_ident, "NL001" + nbsp);
         EXPECT_EQ(read.company_ident, nbsp + "T1");
         EXPECT_EQ(read.tax_registration_country, "NL");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = parse_xaf32_auditfile(layout_document(c.edits));
    ASSERT_TRUE(read.has_value()) << read.error().message;
    c.check(*read);
  }
}

// A value is quoted in part when long: the message may not grow with the file.
TEST(XafConversionCases, LongValuesAreQuotedInPart) {
  // A byte that cannot be part of a number, a date or a type code, so each row is refused. It is
  // one byte in UTF-8, which makes 200 characters and 200 bytes the same length here.
  const std::string long_text(100000, '\x01');
  // The first 200 of the 100000 characters, followed by the character U+2026, the ellipsis, as
  // three bytes of UTF-8.
  const std::string quoted = std::string(200, '\x01') + "\xE2\x80\xA6";
  struct Case {
    std::vector<LayoutEdit> edits;
    std::string message;
  };
  // Where a message names two values, a type and the identifier of its record, both are made long.
  // Each is cut on its own, so the second quotation stays bounded as well.
  const std::vector<Case> cases = {
      {{{"<amnt>10.00</amnt>", "<amnt>" + long_text + "</amnt>"}},
       "Invalid amount '" + quoted + "': Invalid decimal: unknown character"},
      {{{"<trDt>2024-01-05</trDt>", "<trDt>" + long_text + "</trDt>"}},
       "Invalid date '" + quoted + "': input contains invalid characters"},
      {{{"<accTp>B</accTp>", "<accTp>" + long_text + "</accTp>"},
        {"<accID>1000</accID><accDesc>", "<accID>" + long_text + "</accID><accDesc>"}},
       "Unknown account type '" + quoted + "' for account " + quoted},
      {{{"<jrnTp>M</jrnTp>", "<jrnTp>" + long_text + "</jrnTp>"},
        {"<jrnID>M</jrnID>", "<jrnID>" + long_text + "</jrnID>"}},
       "Unknown journal type '" + quoted + "' for journal " + quoted},
      {{{"<amntTp>D</amntTp>", "<amntTp>" + long_text + "</amntTp>"},
        {"<trLine><nr>1</nr>", "<trLine><nr>" + long_text + "</nr>"}},
       "Unknown amount type '" + quoted + "' on line " + quoted},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(layout_error(c.edits), c.message);
  }
}

// The choice of reader looks at the start of the bytes and is final: the chosen reader's refusal
// is returned, and the other reader is not tried afterwards.
TEST(AuditfileRoutingCases, TheHeadAloneChoosesTheReader) {
  // "CLAIR2." in the head of an XAF 3.2 file sends it to the older reader,
  // which finds no ledger at the root.
  const std::string xaf_named_clair = layout_document(
      {{"<softwareDesc>Test</softwareDesc>", "<softwareDesc>CLAIR2.x</softwareDesc>"}});
  // A CLAIR file whose version stands beyond the head goes to the XAF 3.2 reader.
  const std::string late_clair =
      "<?xml version=\"1.0\"?><!--" + std::string(2100, ' ') +
      "--><auditfile><header><auditfileVersion>CLAIR2.00</auditfileVersion>"
      "<fiscalYear>2024</fiscalYear></header><generalLedger/><transactions/></auditfile>";
  struct Case {
    std::string name;
    std::string bytes;
    // Shows which reader was chosen, as each words its refusal in its own way. The first document
    // is a good XAF 3.2 file and fails just because it went to the other reader; the second has
    // its version behind 2100 blanks and is refused for having no XAF 3.2 namespace.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"XAF 3.2 naming CLAIR2.", xaf_named_clair,
       "CLAIR parse error: missing field `generalLedger`"},
      {"CLAIR beyond the head", late_clair,
       "Not a valid XAF 3.2 file: missing namespace declaration "
       "'http://www.auditfiles.nl/XAF/3.2'"},
  };
  for (const Case& c : cases) {
    // Enters through `read_auditfile`, which makes the choice, where the other tests call the XAF
    // 3.2 functions directly.
    auto read = read_auditfile(c.bytes);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().message, c.message) << c.name;
  }
}

}  // namespace
}  // namespace tallvane::xaf
