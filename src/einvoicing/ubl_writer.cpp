/*
 * Writes a UblInvoice as UBL XML by appending to one string, with no tree in between.
 * write_ubl_invoice first derives the totals from the rounded tax lines, then emits the elements
 * from top to bottom through UblOut, with helpers for a party and a tax category. The order of the
 * statements is the order of the document, and the UBL schemas prescribe that order, so a block
 * cannot be moved freely. Text from the record passes through ubl_append_text, which escapes it,
 * and amounts through ubl_amount_text, which gives two decimals; tag names and fixed codes go out
 * as they are.
 */
#include "einvoicing/ubl_writer.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace tallvane::einvoicing {

namespace {

// This and the profile below tell a recipient which Peppol billing rules and process the document
// follows. They are compared as whole strings, so every character counts.
constexpr std::string_view kUblCustomization =
    "urn:cen.eu:en16931:2017#compliant#urn:fdc:peppol.eu:2017:poacc:billing:3.0";
constexpr std::string_view kUblProfile = "urn:fdc:peppol.eu:2017:poacc:billing:01:1.0";
// Used when the note is blank, since an invoice line needs an item name.
constexpr std::string_view kUblDefaultItemName = "Diensten/goederen volgens factuur";

// The escaping of valid UTF-8: the runs between the characters that change
// go to the output whole.
void ubl_append_escaped(std::string& out, std::string_view text) {
  std::size_t run = 0;  // where the text not yet copied begins
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::string_view replacement;
    std::size_t dropped = 0;
    switch (c) {
      case '&':
        replacement = "&amp;";
        break;
      case '<':
        replacement = "&lt;";
        break;
      case '>':
        replacement = "&gt;";
        break;
      case '"':
        replacement = "&quot;";
        break;
      case '\'':
        replacement = "&apos;";
        break;
      default:
        if (c < 0x20 && c != '\t' && c != '\n') {
          dropped = 1;  // CR too: a parser would turn it into LF
        } else if (c == 0xEF && i + 2 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) == 0xBF &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xBE ||
                    static_cast<unsigned char>(text[i + 2]) == 0xBF)) {
          dropped = 3;  // U+FFFE and U+FFFF are EF BF BE / EF BF BF
        } else {
          // The character stays in the current run and is copied with it later.
          continue;
        }
        break;
    }
    // For "a&b" this copies "a" at i = 1, adds "&amp;" and moves run to 2; the "b" follows after
    // the loop.
    out.append(text, run, i - run);
    out += replacement;
    // The loop's own step does the last byte: three bytes dropped from i = 4 make i 6 and run 7.
    if (dropped > 0) i += dropped - 1;
    run = i + 1;
  }
  out.append(text, run, text.size() - run);
}

// Element content and attribute values: the five XML escapes, and characters
// XML 1.0 forbids (most C0 controls, U+FFFE, U+FFFF) dropped, so no recipient's
// parser stops on the document. Text that is not UTF-8 is read as U+FFFD.
void ubl_append_text(std::string& out, std::string_view raw) {
  // Most values are plain ASCII that nothing changes: copied whole at once.
  static constexpr std::array<bool, 256> kPlain = [] {
    // A false entry merely sends the text the slower way, where DEL, for instance, is still kept.
    // A true entry for a character that needs escaping would let it out raw.
    std::array<bool, 256> plain{};
    for (std::size_t c = 0x20; c < 0x7F; ++c) plain[c] = true;
    plain['\t'] = plain['\n'] = true;
    for (const char c : {'&', '<', '>', '"', '\''}) plain[static_cast<unsigned char>(c)] = false;
    return plain;
  }();
  if (std::ranges::all_of(raw, [](char c) { return kPlain[static_cast<unsigned char>(c)]; })) {
    out += raw;
    return;
  }
  if (core::is_valid_utf8(raw)) {
    ubl_append_escaped(out, raw);
  } else {
    ubl_append_escaped(out, core::utf8_lossy(raw));
  }
}

std::string ubl_amount_text(const core::Decimal& amount) {
  // Exactly two decimals; a zero may come back without any.
  std::string text = amount.round_dp(2).to_string();
  const auto point = text.find('.');
  if (point == std::string::npos) return text + ".00";
  // "12.5" has its point at 2 and a size of 4, so 4 - 2 - 1 = 1 decimal and one "0" is added.
  // std::min keeps the unsigned difference from wrapping below zero.
  text.append(2 - std::min<std::size_t>(2, text.size() - point - 1), '0');
  return text;
}

// White space alone counts as blank, so such a field is left out and gives no element without
// content.
bool ubl_blank(const std::optional<std::string>& field) {
  return !field || core::trim(*field).empty();
}

// The text so far and the document currency. The currency is a view into the invoice, which must
// outlive this object. Nothing checks that open and close come in pairs with the same tag and
// level; that is up to the caller.
struct UblOut {
  std::string text;
  std::string_view currency;

  void indent(int level) {
    // Ten levels; the document goes five deep.
    static constexpr std::string_view kSpaces = "                    ";
    text += kSpaces.substr(0, static_cast<std::size_t>(level) * 2);
  }
  // "<tag" after the indentation; the caller closes the start tag.
  void start(int level, std::string_view tag) {
    indent(level);
    text += '<';
    text += tag;
  }
  void end(std::string_view tag) {
    text += std::string_view("</");
    text += tag;
    text += std::string_view(">\n");
  }
  void line(int level, std::string_view tag, std::string_view value) {
    start(level, tag);
    text += '>';
    ubl_append_text(text, value);
    // An end tag has no attributes, so a tag passed with some is cut at its first space. Without a
    // space, find gives npos and the tag is taken whole.
    end(tag.substr(0, tag.find(' ')));
  }
  void amount(int level, std::string_view tag, const core::Decimal& value,
              std::string_view currency_id) {
    start(level, tag);
    text += std::string_view(" currencyID=\"");
    ubl_append_text(text, currency_id);
    text += std::string_view("\">");
    text += ubl_amount_text(value);
    end(tag);
  }
  // Labels the amount with the document currency; an amount in the tax currency needs the longer
  // form.
  void amount(int level, std::string_view tag, const core::Decimal& value) {
    amount(level, tag, value, currency);
  }
  void open(int level, std::string_view tag) {
    start(level, tag);
    text += std::string_view(">\n");
  }
  void close(int level, std::string_view tag) {
    indent(level);
    end(tag);
  }
  // The scheme goes out unescaped and must be a plain code; the value is escaped.
  void with_scheme(int level, std::string_view tag, std::string_view scheme,
                   std::string_view value) {
    start(level, tag);
    text += std::string_view(" schemeID=\"");
    text += scheme;
    text += std::string_view("\">");
    ubl_append_text(text, value);
    end(tag);
  }
};

std::string_view ubl_category_code(UblTaxCategory category) {
  switch (category) {
    case UblTaxCategory::Standard:
      return "S";
    case UblTaxCategory::Zero:
      return "Z";
    case UblTaxCategory::Export:
      return "G";
    case UblTaxCategory::IntraCommunity:
      return "K";
  }
  // For a value that is none of the enumerators. The switch has no default, so a compiler can warn
  // when a new category lacks its case.
  return "S";
}

// Serves both the tax breakdown and the invoice lines, and the tag passed in tells the two apart.
// Code, percentage, reason and scheme stand in schema order.
void ubl_write_category(UblOut& o, int indent, std::string_view tag, const UblTaxLine& line) {
  o.open(indent, tag);
  o.line(indent + 1, "cbc:ID", ubl_category_code(line.category));
  o.text.append(static_cast<std::size_t>(indent + 1) * 2, ' ');
  o.text += "<cbc:Percent>";
  // The percentage takes the amount format: 21 is written as 21.00.
  o.text += ubl_amount_text(line.percent);
  o.text += "</cbc:Percent>\n";
  // The exemption reason only on the breakdown (an invoice line's category has none).
  if (tag == "cac:TaxCategory") {
    if (line.category == UblTaxCategory::Export) {
      o.line(indent + 1, "cbc:TaxExemptionReasonCode", "VATEX-EU-G");
      o.line(indent + 1, "cbc:TaxExemptionReason", "Export outside the EU");
    } else if (line.category == UblTaxCategory::IntraCommunity) {
      o.line(indent + 1, "cbc:TaxExemptionReasonCode", "VATEX-EU-IC");
      o.line(indent + 1, "cbc:TaxExemptionReason", "Intra-Community supply");
    }
  }
  o.open(indent + 1, "cac:TaxScheme");
  o.line(indent + 2, "cbc:ID", "VAT");
  o.close(indent + 1, "cac:TaxScheme");
  o.close(indent, tag);
}

// Called inside the supplier or customer element, hence the fixed level 2. A blank VAT number or
// e-mail address drops its whole group, while name and country are written in every case.
void ubl_write_party(UblOut& o, const UblParty& p) {
  o.open(2, "cac:Party");
  // A party for which no electronic address can be formed goes out without EndpointID.
  if (auto endpoint = ubl_endpoint(p))
    o.with_scheme(3, "cbc:EndpointID", endpoint->scheme, endpoint->id);
  o.open(3, "cac:PartyName");
  o.line(4, "cbc:Name", p.name);
  o.close(3, "cac:PartyName");
  o.open(3, "cac:PostalAddress");
  if (!ubl_blank(p.street)) o.line(4, "cbc:StreetName", *p.street);
  if (!ubl_blank(p.city)) o.line(4, "cbc:CityName", *p.city);
  if (!ubl_blank(p.postal_code)) o.line(4, "cbc:PostalZone", *p.postal_code);
  o.open(4, "cac:Country");
  o.line(5, "cbc:IdentificationCode", p.country);
  o.close(4, "cac:Country");
  o.close(3, "cac:PostalAddress");
  if (!ubl_blank(p.vat_id)) {
    o.open(3, "cac:PartyTaxScheme");
    o.line(4, "cbc:CompanyID", *p.vat_id);
    o.open(4, "cac:TaxScheme");
    o.line(5, "cbc:ID", "VAT");
    o.close(4, "cac:TaxScheme");
    o.close(3, "cac:PartyTaxScheme");
  }
  o.open(3, "cac:PartyLegalEntity");
  // The record holds one name, which serves here and as the PartyName above.
  o.line(4, "cbc:RegistrationName", p.name);
  if (!ubl_blank(p.kvk_number)) {
    // 0106 is the Dutch Chamber of Commerce; another country's register number goes without a
    // scheme.
    if (p.country == "NL") {
      o.with_scheme(4, "cbc:CompanyID", "0106", *p.kvk_number);
    } else {
      o.line(4, "cbc:CompanyID", *p.kvk_number);
    }
  }
  o.close(3, "cac:PartyLegalEntity");
  if (!ubl_blank(p.email)) {
    o.open(3, "cac:Contact");
    o.line(4, "cbc:ElectronicMail", *p.email);
    o.close(3, "cac:Contact");
  }
  o.close(2, "cac:Party");
}

}  // namespace

// Gives callers outside the writer the same two-decimal text as the document carries.
std::string ubl_amount(const core::Decimal& amount) { return ubl_amount_text(amount); }

// A Dutch party with a KvK number is addressed by that number, before any VAT number. Otherwise
// the VAT number is used with its country's scheme, so a Dutch party with just a VAT number gets
// 9944. No VAT number, or a country outside the table, gives no endpoint.
std::optional<UblEndpoint> ubl_endpoint(const UblParty& party) {
  if (party.country == "NL" && !ubl_blank(party.kvk_number)) {
    return UblEndpoint{"0106", std::string(core::trim(*party.kvk_number))};
  }
  if (ubl_blank(party.vat_id)) return std::nullopt;
  // The electronic-address schemes of a VAT number, by the party's country.
  static constexpr std::pair<std::string_view, std::string_view> kVatSchemes[] = {
      {"AD", "9922"}, {"AL", "9923"}, {"AT", "9914"}, {"BA", "9924"}, {"BE", "9925"},
      {"BG", "9926"}, {"CH", "9927"}, {"CY", "9928"}, {"CZ", "9929"}, {"DE", "9930"},
      {"EE", "9931"}, {"ES", "9920"}, {"FR", "9957"}, {"GB", "9932"}, {"GR", "9933"},
      {"HR", "9934"}, {"HU", "9910"}, {"IE", "9935"}, {"IT", "9906"}, {"LI", "9936"},
      {"LT", "9937"}, {"LU", "9938"}, {"LV", "9939"}, {"MC", "9940"}, {"ME", "9941"},
      {"MK", "9942"}, {"MT", "9943"}, {"NL", "9944"}, {"PL", "9945"}, {"PT", "9946"},
      {"RO", "9947"}, {"RS", "9948"}, {"SE", "9955"}, {"SI", "9949"}, {"SK", "9950"},
      {"SM", "9951"}, {"TR", "9952"}, {"VA", "9953"},
  };
  // Goes by the party's country, not by the prefix of the VAT number: a Greek number begins with
  // EL, but the party is found under GR. The comparison is exact, so the country code must be in
  // capitals.
  for (const auto& [country, scheme] : kVatSchemes) {
    if (party.country == country) {
      return UblEndpoint{std::string(scheme), std::string(core::trim(*party.vat_id))};
    }
  }
  return std::nullopt;
}

UblTotals ubl_totals(const UblInvoice& invoice) {
  UblTotals t;
  for (const auto& line : invoice.tax_lines) {
    // Each line is rounded before it is added, so the totals equal the sum of the amounts written.
    // Two lines of 10.004 appear as 10.00 each and total 20.00, where rounding the sum 20.008
    // would give 20.01.
    t.line_extension += line.taxable_amount.round_dp(2);
    t.tax += line.tax_amount.round_dp(2);
    // A line without a base amount adds nothing to the total in the tax currency.
    if (line.tax_amount_base) t.tax_base += line.tax_amount_base->round_dp(2);
  }
  t.tax_inclusive = t.line_extension + t.tax;
  t.payable = invoice.payable_amount.round_dp(2);
  // Signed: 121.00 booked against 120.99 written gives 0.01, and 100.00 against 100.02 gives
  // -0.02.
  t.rounding = t.payable - t.tax_inclusive;
  return t;
}

// Has no way to refuse, so the data a recipient requires must have been checked when the record
// was made.
std::string write_ubl_invoice(const UblInvoice& inv) {
  UblOut o;
  // An invoice of one rate with both parties in full comes to some 4 KiB.
  o.text.reserve(8192);
  o.currency = inv.currency;
  // Root, line and quantity names differ between the two UBL schemas and must switch together.
  const std::string_view root = inv.is_credit_note ? "CreditNote" : "Invoice";
  const std::string_view line_tag = inv.is_credit_note ? "cac:CreditNoteLine" : "cac:InvoiceLine";
  const std::string_view qty_tag =
      inv.is_credit_note ? "cbc:CreditedQuantity" : "cbc:InvoicedQuantity";
  const UblTotals totals = ubl_totals(inv);

  o.text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  o.text += "<";
  o.text += root;
  // The UBL 2.1 namespaces all share the standard's fixed URN prefix.
  constexpr std::string_view kUblNamespace = "urn:oasis:names:specification:ubl:schema:xsd:";
  // The root name is also part of the default namespace, which ends in Invoice-2 or CreditNote-2
  // to match.
  for (const std::string_view part :
       {std::string_view(" xmlns=\""), kUblNamespace, root, std::string_view("-2\" xmlns:cac=\""),
        kUblNamespace, std::string_view("CommonAggregateComponents-2\" xmlns:cbc=\""),
        kUblNamespace, std::string_view("CommonBasicComponents-2\">\n")}) {
    o.text += part;
  }
  o.line(1, "cbc:CustomizationID", kUblCustomization);
  o.line(1, "cbc:ProfileID", kUblProfile);
  o.line(1, "cbc:ID", inv.invoice_id);
  o.line(1, "cbc:IssueDate", inv.issue_date.to_string());
  // The UBL credit note has no DueDate under its root; its due date goes into PaymentMeans further
  // down.
  if (inv.is_credit_note) {
    o.line(1, "cbc:CreditNoteTypeCode", "381");
  } else {
    o.line(1, "cbc:DueDate", inv.due_date.to_string());
    o.line(1, "cbc:InvoiceTypeCode", "380");
  }
  if (!core::trim(inv.note).empty()) o.line(1, "cbc:Note", inv.note);
  o.line(1, "cbc:DocumentCurrencyCode", inv.currency);
  // Governs both TaxCurrencyCode here and the second TaxTotal below, which belong together.
  const bool foreign = inv.currency != inv.tax_currency;
  if (foreign) o.line(1, "cbc:TaxCurrencyCode", inv.tax_currency);
  if (!core::trim(inv.buyer_reference).empty())
    o.line(1, "cbc:BuyerReference", inv.buyer_reference);
  if (inv.billing_reference && !core::trim(*inv.billing_reference).empty()) {
    o.open(1, "cac:BillingReference");
    o.open(2, "cac:InvoiceDocumentReference");
    o.line(3, "cbc:ID", *inv.billing_reference);
    o.close(2, "cac:InvoiceDocumentReference");
    o.close(1, "cac:BillingReference");
  }
  o.open(1, "cac:AccountingSupplierParty");
  ubl_write_party(o, inv.supplier);
  o.close(1, "cac:AccountingSupplierParty");
  o.open(1, "cac:AccountingCustomerParty");
  ubl_write_party(o, inv.customer);
  o.close(1, "cac:AccountingCustomerParty");
  bool intra_community = false;
  for (const auto& line : inv.tax_lines)
    intra_community |= line.category == UblTaxCategory::IntraCommunity;
  // One intra-community line among several is enough to call for this block.
  if (intra_community) {
    // An intra-community supply names when and to which country it went.
    o.open(1, "cac:Delivery");
    // The record has no delivery date or address of its own: the issue date and the customer's
    // country are used.
    o.line(2, "cbc:ActualDeliveryDate", inv.issue_date.to_string());
    o.open(2, "cac:DeliveryLocation");
    o.open(3, "cac:Address");
    o.open(4, "cac:Country");
    o.line(5, "cbc:IdentificationCode", inv.customer.country);
    o.close(4, "cac:Country");
    o.close(3, "cac:Address");
    o.close(2, "cac:DeliveryLocation");
    o.close(1, "cac:Delivery");
  }
  // Without a supplier IBAN the whole block is left out, and with it the due date of a credit
  // note.
  if (!ubl_blank(inv.supplier.iban)) {
    o.open(1, "cac:PaymentMeans");
    o.line(2, "cbc:PaymentMeansCode", "30");
    if (inv.is_credit_note) o.line(2, "cbc:PaymentDueDate", inv.due_date.to_string());
    // The invoice number is the reference to be quoted with the payment.
    o.line(2, "cbc:PaymentID", inv.invoice_id);
    o.open(2, "cac:PayeeFinancialAccount");
    o.line(3, "cbc:ID", *inv.supplier.iban);
    o.close(2, "cac:PayeeFinancialAccount");
    o.close(1, "cac:PaymentMeans");
  }
  o.open(1, "cac:TaxTotal");
  // Equals the sum of the subtotals that follow, as both are rounded line by line.
  o.amount(2, "cbc:TaxAmount", totals.tax);
  for (const auto& line : inv.tax_lines) {
    o.open(2, "cac:TaxSubtotal");
    o.amount(3, "cbc:TaxableAmount", line.taxable_amount);
    o.amount(3, "cbc:TaxAmount", line.tax_amount);
    ubl_write_category(o, 3, "cac:TaxCategory", line);
    o.close(2, "cac:TaxSubtotal");
  }
  o.close(1, "cac:TaxTotal");
  if (foreign) {
    // The VAT in the tax currency: a total without breakdown.
    o.open(1, "cac:TaxTotal");
    // The currency is passed explicitly, because the shorter form would label this amount with the
    // document currency.
    o.amount(2, "cbc:TaxAmount", totals.tax_base, inv.tax_currency);
    o.close(1, "cac:TaxTotal");
  }
  o.open(1, "cac:LegalMonetaryTotal");
  o.amount(2, "cbc:LineExtensionAmount", totals.line_extension);
  // No allowance or charge is written at document level, so the total without tax is the sum of
  // the lines.
  o.amount(2, "cbc:TaxExclusiveAmount", totals.line_extension);
  o.amount(2, "cbc:TaxInclusiveAmount", totals.tax_inclusive);
  // Recipients add this to the total with tax and expect the payable amount: 120.99 + 0.01 =
  // 121.00. At zero the element is left out.
  if (!totals.rounding.is_zero()) o.amount(2, "cbc:PayableRoundingAmount", totals.rounding);
  o.amount(2, "cbc:PayableAmount", totals.payable);
  o.close(1, "cac:LegalMonetaryTotal");
  const std::string item_name =
      core::trim(inv.note).empty() ? std::string(kUblDefaultItemName) : inv.note;
  int line_nr = 0;
  for (const auto& line : inv.tax_lines) {
    o.open(1, line_tag);
    o.line(2, "cbc:ID", std::to_string(++line_nr));
    // A price is never negative: a line that lowers the total has quantity -1.
    const bool lowers = line.taxable_amount.round_dp(2).is_negative();
    // Put together by hand because of the unitCode attribute; the four spaces are the indentation
    // of level 2.
    o.text += "    <";
    o.text += qty_tag;
    o.text += " unitCode=\"C62\">";
    o.text += lowers ? "-1" : "1";
    o.text += "</";
    o.text += qty_tag;
    o.text += ">\n";
    o.amount(2, "cbc:LineExtensionAmount", line.taxable_amount);
    o.open(2, "cac:Item");
    o.line(3, "cbc:Name", item_name);
    ubl_write_category(o, 3, "cac:ClassifiedTaxCategory", line);
    o.close(2, "cac:Item");
    o.open(2, "cac:Price");
    o.amount(3, "cbc:PriceAmount", line.taxable_amount.abs());
    o.close(2, "cac:Price");
    o.close(1, line_tag);
  }
  o.text += "</";
  o.text += root;
  o.text += ">\n";
  // o.text is a member, so a plain return would copy the whole document; o is not used after this.
  return std::move(o.text);
}

}  // namespace tallvane::einvoicing
