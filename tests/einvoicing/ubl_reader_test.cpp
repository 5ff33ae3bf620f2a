// The UBL reader: what each field is read from, and the refusals.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "einvoicing/ubl_reader.hpp"

namespace tallvane::einvoicing {
namespace {

// A minimal invoice: `head` goes after the ID, `body` after the supplier.
std::string ubl_invoice(std::string_view head, std::string_view body,
                        std::string_view root = "Invoice") {
  // The namespace names are short placeholders, and some cases below use no prefixes at all, so
  // the reader must find elements by their local names. `root` fills both the opening and the
  // closing tag, which keeps the document well formed for a credit note too.
  return std::string("<?xml version=\"1.0\"?>\n<") + std::string(root) +
         " xmlns:cbc=\"urn:cbc\" xmlns:cac=\"urn:cac\"><cbc:ID>F-1</cbc:ID>" + std::string(head) +
         "<cac:AccountingSupplierParty><cac:Party><cac:PartyName><cbc:Name>Lev BV</cbc:Name>"
         "</cac:PartyName></cac:Party></cac:AccountingSupplierParty>" +
         std::string(body) + "</" + std::string(root) + ">";
}

std::string opt_text(const std::optional<std::string>& s) { return s ? *s : "<none>"; }
std::string opt_date(const std::optional<core::Date>& d) { return d ? d->to_string() : "<none>"; }
std::string opt_dec(const std::optional<core::Decimal>& d) { return d ? d->to_string() : "<none>"; }

// One row of the table: `field` picks a value from the document and returns it as text, so that
// dates, amounts, flags and lists can share one comparison.
struct UblFieldCase {
  const char* name;
  std::string xml;
  std::function<std::string(const UblDocument&)> field;
  std::string expected;
};

TEST(UblReader, ReadsEachFieldFromItsPlace) {
  // Carries an issue date of its own, as a trap: a reader that takes the first IssueDate anywhere
  // would report 2013-03-10 for a document that has no date.
  const std::string billing_ref =
      "<cac:BillingReference><cac:InvoiceDocumentReference><cbc:ID>F-0</cbc:ID>"
      "<cbc:IssueDate>2013-03-10</cbc:IssueDate></cac:InvoiceDocumentReference>"
      "</cac:BillingReference>";
  // The same kind of trap for the note, which here belongs to the payment terms and not to the
  // document.
  const std::string payment_terms =
      "<cac:PaymentTerms><cbc:Note>30 dagen</cbc:Note></cac:PaymentTerms>";
  const std::vector<UblFieldCase> cases = {
      {"issue date of the root",
       ubl_invoice("<cbc:IssueDate>2024-01-15</cbc:IssueDate>", billing_ref),
       [](const UblDocument& d) { return opt_date(d.issue_date); }, "2024-01-15"},
      {"a billing reference's date is not the document's", ubl_invoice("", billing_ref),
       [](const UblDocument& d) { return opt_date(d.issue_date); }, "<none>"},
      {"date written day first", ubl_invoice("<cbc:IssueDate>15-01-2024</cbc:IssueDate>", ""),
       [](const UblDocument& d) { return opt_date(d.issue_date); }, "<none>"},
      {"due date of the root only",
       ubl_invoice("<cbc:DueDate>2024-02-14</cbc:DueDate>",
                   "<cac:PaymentMeans><cbc:DueDate>2030-01-01</cbc:DueDate></cac:PaymentMeans>"),
       [](const UblDocument& d) { return opt_date(d.due_date); }, "2024-02-14"},
      {"no currency", ubl_invoice("", ""), [](const UblDocument& d) { return d.currency; }, "EUR"},
      {"currency as written",
       ubl_invoice("<cbc:DocumentCurrencyCode>usd</cbc:DocumentCurrencyCode>", ""),
       [](const UblDocument& d) { return d.currency; }, "usd"},
      {"tax currency of the root",
       ubl_invoice("<cbc:DocumentCurrencyCode>GBP</cbc:DocumentCurrencyCode>"
                   "<cbc:TaxCurrencyCode>EUR</cbc:TaxCurrencyCode>",
                   ""),
       [](const UblDocument& d) { return opt_text(d.tax_currency); }, "EUR"},
      {"the exchange rates of the root",
       ubl_invoice("<cbc:DocumentCurrencyCode>GBP</cbc:DocumentCurrencyCode>",
                   "<cac:TaxExchangeRate><cbc:SourceCurrencyCode>GBP</cbc:SourceCurrencyCode>"
                   "<cbc:TargetCurrencyCode>EUR</cbc:TargetCurrencyCode>"
                   "<cbc:CalculationRate>1.17</cbc:CalculationRate></cac:TaxExchangeRate>"
                   "<cac:PaymentExchangeRate><cbc:SourceCurrencyCode>EUR</cbc:SourceCurrencyCode>"
                   "<cbc:TargetCurrencyCode>GBP</cbc:TargetCurrencyCode>"
                   "<cbc:CalculationRate>twee</cbc:CalculationRate>"
                   "<cbc:MathematicOperatorCode>divide</cbc:MathematicOperatorCode>"
                   "</cac:PaymentExchangeRate>"
                   "<cac:PaymentTerms><cac:ExchangeRate><cbc:SourceCurrencyCode>USD"
                   "</cbc:SourceCurrencyCode></cac:ExchangeRate></cac:PaymentTerms>"),
       [](const UblDocument& d) {
         std::string out;
         for (const UblExchangeRate& r : d.exchange_rates) {
           out += r.source + ">" + r.target + ":" + opt_dec(r.rate) + (r.divide ? "/" : "*") + " ";
         }
         return out;
       },
       "GBP>EUR:1.17* EUR>GBP:<none>/ "},
      {"the tax in another currency, the first non-zero of each",
       ubl_invoice("<cbc:DocumentCurrencyCode>DKK</cbc:DocumentCurrencyCode>",
                   "<cac:TaxTotal><cbc:TaxAmount currencyID=\"DKK\">210.00</cbc:TaxAmount>"
                   "</cac:TaxTotal><cac:TaxTotal><cbc:TaxAmount currencyID=\"EUR\">0.00"
                   "</cbc:TaxAmount></cac:TaxTotal><cac:TaxTotal><cbc:TaxAmount "
                   "currencyID=\"EUR\">28.16</cbc:TaxAmount></cac:TaxTotal><cac:TaxTotal>"
                   "<cbc:TaxAmount currencyID=\"EUR\">99.00</cbc:TaxAmount></cac:TaxTotal>"),
       [](const UblDocument& d) {
         // The DKK total matches the document currency and becomes the tax amount. For EUR the
         // 0.00 is passed over, 28.16 is kept and the later 99.00 is ignored, so each other
         // currency shows up once at most.
         std::string out = d.tax_amount.to_string();
         for (const UblTaxInCurrency& t : d.taxes_in_other_currencies) {
           out += " " + t.currency + " " + t.amount.to_string();
         }
         return out;
       },
       "210.00 EUR 28.16"},
      {"first note of the root",
       ubl_invoice("<cbc:Note>een</cbc:Note><cbc:Note>twee</cbc:Note>", ""),
       [](const UblDocument& d) { return opt_text(d.note); }, "een"},
      {"payment terms' note is not the document's", ubl_invoice("", payment_terms),
       [](const UblDocument& d) { return opt_text(d.note); }, "<none>"},
      {"empty note element", ubl_invoice("<cbc:Note/>", ""),
       [](const UblDocument& d) { return opt_text(d.note); }, "<none>"},
      {"buyer reference", ubl_invoice("<cbc:BuyerReference>PO-9</cbc:BuyerReference>", ""),
       [](const UblDocument& d) { return opt_text(d.buyer_reference); }, "PO-9"},
      {"ampersand entity", ubl_invoice("<cbc:Note>A &amp; B</cbc:Note>", ""),
       [](const UblDocument& d) { return opt_text(d.note); }, "A & B"},
      {"credit note root", ubl_invoice("", "", "CreditNote"),
       [](const UblDocument& d) { return std::string(d.is_credit_note ? "yes" : "no"); }, "yes"},
      {"ID split by a comment kept whole",
       ubl_invoice("", "").replace(ubl_invoice("", "").find("F-1"), 3, "F-<!--x-->1"),
       [](const UblDocument& d) { return d.invoice_id; }, "F-1"},
      {"registration name when no party name",
       "<Invoice><ID>X</ID><AccountingSupplierParty><Party><PartyLegalEntity>"
       "<RegistrationName>Reg BV</RegistrationName><CompanyID>123</CompanyID></PartyLegalEntity>"
       "<PartyTaxScheme><CompanyID>NL1B01</CompanyID></PartyTaxScheme>"
       "</Party></AccountingSupplierParty><AccountingCustomerParty><Party><PartyName><Name>Klant"
       "</Name></PartyName></Party></AccountingCustomerParty></Invoice>",
       [](const UblDocument& d) {
         // CompanyID occurs twice with different meanings: under PartyLegalEntity it is the
         // registration number, under PartyTaxScheme the VAT number. Joining the fields in one
         // string shows that they are not swapped.
         return d.supplier_name + "|" + opt_text(d.supplier_reg_number) + "|" +
                opt_text(d.supplier_vat_id);
       },
       "Reg BV|123|NL1B01"},
      {"payable amount in CDATA with spaces",
       ubl_invoice(
           "",
           "<cac:LegalMonetaryTotal><cbc:PayableAmount currencyID=\"EUR\"><![CDATA[ 12.50 ]]>"
           "</cbc:PayableAmount></cac:LegalMonetaryTotal>"),
       [](const UblDocument& d) { return d.payable_amount.to_string(); }, "12.50"},
      {"document totals",
       ubl_invoice("",
                   "<cac:LegalMonetaryTotal><cbc:TaxExclusiveAmount>90.00</cbc:TaxExclusiveAmount>"
                   "<cbc:AllowanceTotalAmount>10.00</cbc:AllowanceTotalAmount>"
                   "<cbc:ChargeTotalAmount>0</cbc:ChargeTotalAmount>"
                   "<cbc:PrepaidAmount>5.00</cbc:PrepaidAmount>"
                   "<cbc:PayableRoundingAmount>-0.01</cbc:PayableRoundingAmount>"
                   "</cac:LegalMonetaryTotal>"),
       [](const UblDocument& d) {
         return d.tax_exclusive_amount.to_string() + "|" + opt_dec(d.allowance_total_amount) + "|" +
                opt_dec(d.charge_total_amount) + "|" + opt_dec(d.prepaid_amount) + "|" +
                opt_dec(d.payable_rounding_amount);
       },
       "90.00|10.00|0|5.00|-0.01"},
      {"first non-zero tax wins",
       ubl_invoice("",
                   "<cac:TaxTotal><cbc:TaxAmount>0.00</cbc:TaxAmount></cac:TaxTotal>"
                   "<cac:TaxTotal><cbc:TaxAmount>21.00</cbc:TaxAmount></cac:TaxTotal>"
                   "<cac:TaxTotal><cbc:TaxAmount>25.41</cbc:TaxAmount></cac:TaxTotal>"),
       [](const UblDocument& d) { return d.tax_amount.to_string(); }, "21.00"},
      {"tax in the accounting currency is not the document's",
       ubl_invoice(
           "<cbc:DocumentCurrencyCode>USD</cbc:DocumentCurrencyCode>",
           "<cac:TaxTotal><cbc:TaxAmount currencyID=\"EUR\">19.30</cbc:TaxAmount></cac:TaxTotal>"
           "<cac:TaxTotal><cbc:TaxAmount currencyID=\"USD\">21.00</cbc:TaxAmount></cac:TaxTotal>"),
       [](const UblDocument& d) { return d.tax_amount.to_string(); }, "21.00"},
      {"wrapper root keeps is_credit_note false",
       "<Envelope><CreditNote><ID>C-1</ID><AccountingSupplierParty><Party><PartyName><Name>L"
       "</Name></PartyName></Party></AccountingSupplierParty></CreditNote></Envelope>",
       [](const UblDocument& d) { return d.invoice_id + (d.is_credit_note ? "|cn" : "|inv"); },
       "C-1|inv"},
      {"cut off after the supplier; the open line is dropped",
       ubl_invoice("", "<cac:InvoiceLine><cbc:ID>1</cbc:ID>")
           .substr(0, ubl_invoice("", "<cac:InvoiceLine><cbc:ID>1</cbc:ID>").size() - 10),
       [](const UblDocument& d) { return std::to_string(d.lines.size()); }, "0"},
  };
  // The ASSERT keeps the field function from running on a document that was refused; it also ends
  // the test, so later rows are not tried after such a failure.
  for (const UblFieldCase& c : cases) {
    auto doc = read_ubl_document(c.xml);
    ASSERT_TRUE(doc.has_value()) << c.name << ": " << doc.error().message();
    EXPECT_EQ(c.field(*doc), c.expected) << c.name;
  }
}

TEST(UblReader, ReadsLinesAndAttachments) {
  // The parts that must leave no trace are mixed with the real ones: a self-closed attachment and
  // one of blanks only, a note inside a line, a text split by a comment, a rate that is a word and
  // an empty line at the end.
  const std::string xml = ubl_invoice(
      "",
      "<cac:AdditionalDocumentReference><cac:Attachment>"
      "<cbc:EmbeddedDocumentBinaryObject mimeCode=\"application/pdf\" filename=\"f&amp;1.pdf\">"
      "  QUJD  "
      "</cbc:EmbeddedDocumentBinaryObject></cac:Attachment></cac:AdditionalDocumentReference>"
      "<cac:AdditionalDocumentReference><cac:Attachment><cbc:EmbeddedDocumentBinaryObject/>"
      "<cbc:EmbeddedDocumentBinaryObject>   </cbc:EmbeddedDocumentBinaryObject>"
      "</cac:Attachment></cac:AdditionalDocumentReference>"
      "<cac:InvoiceLine><cbc:ID>1</cbc:ID><cbc:InvoicedQuantity "
      "unitCode=\"C62\">2</cbc:InvoicedQuantity>"
      "<cbc:LineExtensionAmount>100.00</cbc:LineExtensionAmount><cac:Item>"
      "<cbc:Description>Omschrijving</cbc:Description><cbc:Name>Naam</cbc:Name>"
      "<cac:ClassifiedTaxCategory><cbc:Percent>21.00</cbc:Percent></cac:ClassifiedTaxCategory>"
      "</cac:Item><cbc:Note>regel</cbc:Note></cac:InvoiceLine>"
      "<cac:InvoiceLine><cbc:ID>2</cbc:ID><cbc:CreditedQuantity>5</cbc:CreditedQuantity><cac:Item>"
      "<cbc:Name>Na<!-- -->am</cbc:Name><cac:ClassifiedTaxCategory><cbc:Percent>hoog</cbc:Percent>"
      "</cac:ClassifiedTaxCategory></cac:Item></cac:InvoiceLine><cac:InvoiceLine/>");
  auto doc = read_ubl_document(xml);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  // Three embedded objects are in the input, and the two without content are skipped. ASSERT
  // guards the index below.
  ASSERT_EQ(doc->attachments.size(), 1u);
  // The content is still Base64 text, trimmed of the spaces around it but not decoded. The file
  // name comes from an attribute, where the entity has to be resolved as well.
  EXPECT_EQ(doc->attachments[0],
            (UblAttachment{"QUJD", std::string("f&1.pdf"), std::string("application/pdf")}));
  // The self-closed third line yields nothing. The second is filled with defaults: quantity 1,
  // because CreditedQuantity does not count in an invoice line, amount zero, and no rate, because
  // "hoog" is not a number. Its name stops at the comment, giving "Na", whereas the document ID in
  // the table above is kept whole across one.
  ASSERT_EQ(doc->lines.size(), 2u);
  // The description wins over the name when an item has both, although both are filled in here.
  EXPECT_EQ(doc->lines[0],
            (UblLine{"1", "Omschrijving", core::Decimal::from_int(2),
                     *core::Decimal::parse("100.00"), core::Decimal::parse("21.00").value()}));
  // Compared as text too, which also pins the two decimals as written: "21.00", not "21".
  EXPECT_EQ(doc->lines[0].vat_percent->to_string(), "21.00");
  // A credited quantity in an invoice line is not its quantity.
  EXPECT_EQ(doc->lines[1],
            (UblLine{"2", "Na", core::Decimal::from_int(1), core::Decimal(), std::nullopt}));
  // The only note in this input belongs to a line, so it must not end up as the note of the
  // document.
  EXPECT_FALSE(doc->note.has_value());
}

// A document that must be refused, with the complete message it has to give. The messages are
// Dutch and compared to the letter, so rewording one means changing its row here.
struct UblRefusalCase {
  const char* name;
  std::string xml;
  std::string message;
};

TEST(UblReader, RefusesWithTheFirstFault) {
  // When several things are wrong, one is reported: without an ID and a supplier, the message is
  // about the ID. A decimal comma is refused and not read as 12.50 or 1250. A name given for the
  // customer does not make up for a missing supplier.
  const std::vector<UblRefusalCase> cases = {
      {"payable amount a word",
       ubl_invoice("",
                   "<cac:LegalMonetaryTotal><cbc:PayableAmount>abc</cbc:PayableAmount>"
                   "</cac:LegalMonetaryTotal>"),
       "Ongeldig getal: abc"},
      {"line amount with a decimal comma",
       ubl_invoice("",
                   "<cac:InvoiceLine><cbc:LineExtensionAmount>12,50</cbc:LineExtensionAmount>"
                   "</cac:InvoiceLine>"),
       "Ongeldig getal: 12,50"},
      {"neither ID nor supplier", "<Invoice><Note>x</Note></Invoice>", "Ontbrekend veld: ID"},
      {"no supplier", "<Invoice><ID>1</ID></Invoice>",
       "Ontbrekend veld: AccountingSupplierParty/Party/PartyName"},
      {"supplier only as the customer",
       "<Invoice><ID>1</ID><AccountingCustomerParty><Party><PartyName><Name>K</Name></PartyName>"
       "</Party></AccountingCustomerParty></Invoice>",
       "Ontbrekend veld: AccountingSupplierParty/Party/PartyName"},
  };
  // ASSERT_FALSE comes before error() is used, since a document that was read after all has no
  // error to ask for.
  for (const UblRefusalCase& c : cases) {
    auto doc = read_ubl_document(c.xml);
    ASSERT_FALSE(doc.has_value()) << c.name;
    EXPECT_EQ(doc.error().message(), c.message) << c.name;
  }
  // Four ways to break the XML itself: an entity that XML does not define by itself, a byte that
  // cannot occur in UTF-8, a closing tag with the wrong name and one closing tag too many. A
  // document that merely stops early is not among them; the table above shows one being read.
  for (const std::string& xml :
       {ubl_invoice("<cbc:Note>&nbsp;</cbc:Note>", ""),
        ubl_invoice("<cbc:Note>\xff</cbc:Note>", ""), std::string("<Invoice><ID>1</ID></Wrong>"),
        std::string("<Invoice><ID>1</ID></Invoice></Invoice>")}) {
    auto doc = read_ubl_document(xml);
    ASSERT_FALSE(doc.has_value()) << xml;
    // The kind tells faults in the XML apart from missing fields and bad numbers. Of the message
    // just the prefix is checked, so the detail after it may change.
    EXPECT_EQ(doc.error().kind, UblReadError::Kind::Xml) << xml;
    EXPECT_TRUE(doc.error().message().starts_with("XML-parsefout: ")) << doc.error().message();
  }
}

TEST(UblReader, AmountsArePlainNotation) {
  // Spaces around the number and a leading plus are dropped, and a point may stand at either end:
  // "1." reads as "1" and ".5" as "0.5". The number of decimals is kept, so "12.50" does not
  // become "12.5".
  const std::vector<std::pair<std::string, std::string>> read = {
      {" 12.50 ", "12.50"}, {"-3", "-3"}, {"+0.10", "0.10"}, {"1.", "1"}, {".5", "0.5"}};
  for (const auto& [text, value] : read) {
    auto d = parse_ubl_amount(text);
    ASSERT_TRUE(d.has_value()) << text;
    EXPECT_EQ(d->to_string(), value) << text;
  }
  // Refused are empty or blank text, exponents, digit separators, a decimal comma, a second point
  // or sign, and a sign or point without digits.
  for (const std::string text : {"", " ", "1e5", "1_000", "12,50", "1.2.3", "-", ".", "--1"}) {
    auto d = parse_ubl_amount(text);
    ASSERT_FALSE(d.has_value()) << text;
    // The error carries the text exactly as given, so for " " the blank is kept and not trimmed
    // away.
    EXPECT_EQ(d.error(), (UblReadError{UblReadError::Kind::InvalidNumber, text})) << text;
  }
}

}  // namespace
}  // namespace tallvane::einvoicing
