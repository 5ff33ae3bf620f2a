/*
 * Turns the bytes of an invoice or credit note into a UblDocument in one forward pass. read()
 * pulls parser events; start() and end() keep the stack of open element names, and text is matched
 * by its parent's and its own element name and stored in the open line or in the document. Tax
 * amounts are merely collected on the way, because which one counts depends on the document
 * currency; finish() checks the required fields and then chooses. The first refusal ends the read,
 * and a reader object serves one document, as its state is not reset.
 */
#include "einvoicing/ubl_reader.hpp"

#include <algorithm>
#include <utility>

#include "core/text.hpp"
#include "core/xml_reader.hpp"

namespace tallvane::einvoicing {

namespace {

namespace xml = core::xml;

bool ubl_is_line(std::string_view name) {
  return name == "InvoiceLine" || name == "CreditNoteLine";
}

bool ubl_is_root_kind(std::string_view name) { return name == "Invoice" || name == "CreditNote"; }

bool ubl_is_exchange_rate(std::string_view name) {
  // The name must be longer than the 12 characters of "ExchangeRate" itself, so TaxExchangeRate
  // (15) matches and a bare ExchangeRate does not.
  return name.size() > 12 && name.ends_with("ExchangeRate");
}

// A TaxTotal amount outside the lines, with the currency it is written in.
struct UblTaxCandidate {
  core::Decimal amount;
  std::optional<std::string> currency;
};

// File name and type from the start tag, held until the element's text arrives and completes the
// attachment.
struct UblPendingAttachment {
  std::optional<std::string> filename;
  std::optional<std::string> mime_code;
};

class UblDocumentReader {
 public:
  explicit UblDocumentReader(std::string_view bytes)
      : reader_(bytes, xml::ReaderOptions{.max_bytes = kMaxUblDocumentBytes,
                                          .max_depth = 256,
                                          .empty_elements = xml::EmptyElements::OwnEvent,
                                          .text_trim = xml::TextTrim::BothEnds,
                                          .open_at_end = xml::OpenAtEnd::Allowed,
                                          .utf8 = xml::Utf8Handling::Checked}) {}

  std::expected<UblDocument, UblReadError> read() {
    for (;;) {
      const xml::Event* e = reader_.next();
      // Null means the parser refused the input; a regular end arrives as the EndOfInput event
      // instead.
      if (e == nullptr) return fail(UblReadError::Kind::Xml, reader_.error());
      switch (e->kind) {
        case xml::EventKind::StartElement:
          start(*e);
          break;
        case xml::EventKind::EndElement:
          end(e->local_name);
          break;
        case xml::EventKind::Text:
        case xml::EventKind::CData:
          // Text accumulates until the next start or end tag, and the rules run again on the whole
          // of it. A PayableAmount delivered as "12" and then ".50" is first stored as 12 and then
          // overwritten with 12.50.
          text_.append(e->text);
          if (auto ok = apply_field_rules(); !ok) return std::unexpected(std::move(ok.error()));
          break;
        case xml::EventKind::EndOfInput:
          return finish();
        // The remaining events, empty elements among them, change nothing: path_ and text_ stay as
        // they are, and the field of an empty element keeps its default.
        default:
          break;
      }
    }
  }

 private:
  static std::unexpected<UblReadError> fail(UblReadError::Kind kind, std::string detail) {
    return std::unexpected(UblReadError{kind, std::move(detail)});
  }

  // A value that cannot be resolved becomes an empty string, not an absent one, and does not
  // refuse the document.
  static std::optional<std::string> attribute_value(const xml::Attribute& a) {
    std::string value;
    std::string error;
    if (!xml::Reader::resolve(a.raw_value, value, error)) value.clear();
    return value;
  }

  // The tests need path_ as it was before this element: empty means the element is the root, size
  // 1 that it is a child of the root. The push therefore comes after them.
  void start(const xml::Event& e) {
    const std::string_view name = e.local_name;
    if (path_.empty() && name == "CreditNote") doc_.is_credit_note = true;
    // From here to the line's end tag, text other than an attachment's goes to the line rules,
    // which keeps the line's ID, note and tax out of the document's fields.
    if (ubl_is_line(name)) line_ = UblLine{};
    if (name == "EmbeddedDocumentBinaryObject") {
      UblPendingAttachment pending;
      xml::AttributeCursor cursor(e);
      xml::Attribute a;
      while (cursor.next(a)) {
        if (a.local_name == "filename") pending.filename = attribute_value(a);
        if (a.local_name == "mimeCode") pending.mime_code = attribute_value(a);
      }
      attachment_ = std::move(pending);
    }
    // Cleared at each start tag, so a currency cannot carry over from one TaxAmount to the next.
    tax_currency_.reset();
    if (name == "TaxAmount") {
      xml::AttributeCursor cursor(e);
      xml::Attribute a;
      while (cursor.next(a)) {
        if (a.local_name == "currencyID") tax_currency_ = attribute_value(a);
      }
    }
    if (name == "AccountingSupplierParty") ++supplier_depth_;
    // The entry is made at the start tag; the children of this element then fill it through
    // back().
    if (path_.size() == 1 && ubl_is_exchange_rate(name)) doc_.exchange_rates.emplace_back();
    tax_element_open_ = 0;
    path_.emplace_back(name);
    text_.clear();
  }

  // Closes the element and drops what was waiting on it: an attachment whose element held no text
  // is not recorded, while a line joins the document even if its fields still have their defaults.
  void end(std::string_view name) {
    tax_element_open_ = 0;
    if (name == "EmbeddedDocumentBinaryObject") attachment_.reset();
    if (ubl_is_line(name) && line_) {
      doc_.lines.push_back(std::move(*line_));
      line_.reset();
    }
    if (!path_.empty()) {
      if (path_.back() == "AccountingSupplierParty" && supplier_depth_ > 0) --supplier_depth_;
      path_.pop_back();
    }
    text_.clear();
  }

  std::expected<void, UblReadError> apply_field_rules() {
    if (text_.empty() || path_.empty()) return {};
    const std::string_view current = path_.back();
    const std::string_view parent =
        path_.size() >= 2 ? std::string_view(path_[path_.size() - 2]) : std::string_view();
    // Tested before the line rules, so an attachment inside a line joins the document's list as
    // well.
    if (current == "EmbeddedDocumentBinaryObject") {
      if (attachment_) {
        doc_.attachments.push_back(UblAttachment{std::string(core::trim(text_)),
                                                 std::move(attachment_->filename),
                                                 std::move(attachment_->mime_code)});
        attachment_.reset();
      }
      return {};
    }
    if (line_) return apply_line_rules(*line_, parent, current);
    return apply_document_rules(parent, current);
  }

  // Fields of the open line. An unreadable quantity or net amount refuses the whole document, and
  // a quantity counts only under its own kind of line; other elements are passed over.
  std::expected<void, UblReadError> apply_line_rules(UblLine& line, std::string_view parent,
                                                     std::string_view current) {
    if (parent == "Item" && (current == "Name" || current == "Description")) {
      // Name and Description share one field, and the one read first stays.
      if (line.description.empty()) line.description = text_;
    } else if (ubl_is_line(parent) && current == "ID") {
      line.line_id = text_;
    } else if ((parent == "InvoiceLine" && current == "InvoicedQuantity") ||
               (parent == "CreditNoteLine" && current == "CreditedQuantity")) {
      auto q = parse_ubl_amount(text_);
      if (!q) return std::unexpected(std::move(q.error()));
      line.quantity = *q;
    } else if (ubl_is_line(parent) && current == "LineExtensionAmount") {
      auto a = parse_ubl_amount(text_);
      if (!a) return std::unexpected(std::move(a.error()));
      line.net_amount = *a;
    } else if (parent == "ClassifiedTaxCategory" && current == "Percent") {
      auto p = parse_ubl_amount(text_);
      // Unlike the quantity, a percentage that does not read leaves the rate absent and the
      // document accepted.
      line.vat_percent = p ? std::optional<core::Decimal>(*p) : std::nullopt;
    }
    return {};
  }

  // On a refusal the field keeps its earlier value, though the refusal ends the read anyway.
  std::expected<void, UblReadError> set_amount(core::Decimal& field) {
    auto a = parse_ubl_amount(text_);
    if (!a) return std::unexpected(std::move(a.error()));
    field = *a;
    return {};
  }

  // For totals that may be absent: without the element the field has no value, which differs from
  // a written 0.00.
  std::expected<void, UblReadError> set_amount(std::optional<core::Decimal>& field) {
    auto a = parse_ubl_amount(text_);
    if (!a) return std::unexpected(std::move(a.error()));
    field = *a;
    return {};
  }

  std::expected<void, UblReadError> apply_document_rules(std::string_view parent,
                                                         std::string_view current) {
    // The root's own children: the root's name is whatever the document's is.
    const bool root_child = path_.size() == 2;
    const bool supplier_open = supplier_depth_ > 0;
    // Goes by the parent's name, not by depth as the dates do: an ID under a root of another name
    // is not taken, which leads to the missing ID refusal in finish().
    if (ubl_is_root_kind(parent) && current == "ID") {
      doc_.invoice_id = text_;
    } else if (root_child && current == "IssueDate") {
      // A date that does not read raises no refusal here, unlike an amount.
      doc_.issue_date = core::Date::parse(text_);
    } else if (root_child && current == "DueDate") {
      doc_.due_date = core::Date::parse(text_);
    } else if (root_child && current == "DocumentCurrencyCode") {
      doc_.currency = text_;
    } else if (root_child && current == "Note") {
      if (!doc_.note) doc_.note = text_;
    } else if (root_child && current == "BuyerReference") {
      doc_.buyer_reference = text_;
    } else if (root_child && current == "TaxCurrencyCode") {
      doc_.tax_currency = text_;
    } else if (path_.size() == 3 && ubl_is_exchange_rate(parent) && !doc_.exchange_rates.empty()) {
      UblExchangeRate& rate = doc_.exchange_rates.back();
      if (current == "SourceCurrencyCode") rate.source = std::string(core::trim(text_));
      if (current == "TargetCurrencyCode") rate.target = std::string(core::trim(text_));
      if (current == "MathematicOperatorCode") {
        rate.divide = core::ascii_uppercase(core::trim(text_)) == "DIVIDE";
      }
      if (current == "CalculationRate") {
        // A rate that does not read is no rate: the booking then asks for one.
        auto value = parse_ubl_amount(text_);
        rate.rate = value && value->is_positive() ? std::optional<core::Decimal>(*value)
                                                  : std::nullopt;
      }
    } else if (parent == "TaxTotal" && current == "TaxAmount") {
      auto a = parse_ubl_amount(text_);
      if (!a) return std::unexpected(std::move(a.error()));
      // Text split by a comment or CDATA is seen again whole: replace the
      // candidate this element already gave.
      if (tax_element_open_ == path_.size() && !taxes_.empty()) taxes_.pop_back();
      taxes_.push_back(UblTaxCandidate{*a, tax_currency_});
      // Marks this element as having given its candidate. start() and end() set 0, which
      // path_.size() cannot equal here, so the next TaxAmount adds a new one, while "2" and then
      // "21" within one element leave just 21.
      tax_element_open_ = path_.size();
    } else if (parent == "LegalMonetaryTotal") {
      if (current == "PayableAmount") return set_amount(doc_.payable_amount);
      if (current == "TaxExclusiveAmount") return set_amount(doc_.tax_exclusive_amount);
      if (current == "AllowanceTotalAmount") return set_amount(doc_.allowance_total_amount);
      if (current == "ChargeTotalAmount") return set_amount(doc_.charge_total_amount);
      if (current == "PrepaidAmount") return set_amount(doc_.prepaid_amount);
      if (current == "PayableRoundingAmount") return set_amount(doc_.payable_rounding_amount);
    } else if (supplier_open && parent == "PartyName" && current == "Name") {
      // The party name and the registration name further down fill the same field; whichever is
      // read first stays.
      if (doc_.supplier_name.empty()) doc_.supplier_name = text_;
    } else if (supplier_open && parent == "PartyTaxScheme" && current == "CompanyID") {
      if (!doc_.supplier_vat_id) doc_.supplier_vat_id = text_;
    } else if (supplier_open && parent == "PartyLegalEntity" && current == "RegistrationName") {
      if (doc_.supplier_name.empty()) doc_.supplier_name = text_;
    } else if (supplier_open && parent == "PartyLegalEntity" && current == "CompanyID") {
      if (!doc_.supplier_reg_number) doc_.supplier_reg_number = text_;
    } else if (supplier_open && parent == "Country" && current == "IdentificationCode" &&
               path_.size() >= 3 && path_[path_.size() - 3] == "PostalAddress") {
      // The grandparent must be PostalAddress, so a country elsewhere in the supplier's data, such
      // as in a registration address, is not taken. The first one read stays.
      if (!doc_.supplier_country) doc_.supplier_country = std::string(core::trim(text_));
    }
    return {};
  }

  // The document's tax: the first non-zero amount in its own currency (an
  // amount without currency counts as its own), else the first non-zero
  // amount at all, else the first amount written.
  void settle_tax() {
    const UblTaxCandidate* first_own = nullptr;
    const UblTaxCandidate* first_any = nullptr;
    for (const UblTaxCandidate& c : taxes_) {
      const bool own = !c.currency || *c.currency == doc_.currency;
      if (c.amount != core::Decimal()) {
        // In a EUR document with 23.10 USD followed by 21.00 EUR, the USD amount is merely
        // remembered and the EUR amount ends the search.
        if (own) {
          doc_.tax_amount = c.amount;
          return;
        }
        if (first_any == nullptr) first_any = &c;
      } else if (own && first_own == nullptr) {
        first_own = &c;
      }
    }
    // Reached when no amount in the document's own currency is non-zero: 0.00 EUR with 23.10 USD
    // gives 23.10. Without any candidate, tax_amount keeps its default.
    if (first_any != nullptr) {
      doc_.tax_amount = first_any->amount;
    } else if (first_own != nullptr) {
      doc_.tax_amount = first_own->amount;
    } else if (!taxes_.empty()) {
      doc_.tax_amount = taxes_.front().amount;
    }
  }

  // The tax totals written in another currency than the document's, the
  // first non-zero one of each.
  void settle_other_currency_taxes() {
    for (const UblTaxCandidate& c : taxes_) {
      if (!c.currency || *c.currency == doc_.currency || c.amount == core::Decimal()) continue;
      // One entry per currency: of 0.00, 5.00 and 7.00 USD in a EUR document, the zero is skipped,
      // 5.00 is kept and 7.00 finds USD already there.
      const bool seen = std::ranges::any_of(doc_.taxes_in_other_currencies,
                                            [&](const UblTaxInCurrency& t) {
                                              return t.currency == *c.currency;
                                            });
      if (!seen) doc_.taxes_in_other_currencies.push_back({*c.currency, c.amount});
    }
  }

  // Elements may still be open here. A line is added by its end tag, so one that was not closed is
  // not in the result.
  std::expected<UblDocument, UblReadError> finish() {
    if (doc_.invoice_id.empty()) return fail(UblReadError::Kind::MissingField, "ID");
    if (doc_.supplier_name.empty()) {
      return fail(UblReadError::Kind::MissingField, "AccountingSupplierParty/Party/PartyName");
    }
    // Both steps compare with doc_.currency and so must wait for the end of the input, when a
    // DocumentCurrencyCode has been read wherever it stood.
    settle_tax();
    settle_other_currency_taxes();
    return std::move(doc_);
  }

  xml::Reader reader_;
  // Local names of the open elements, root first. They are copies, so the views the rules take of
  // them do not depend on the parser's event.
  std::vector<std::string> path_;
  std::string text_;
  std::optional<UblLine> line_;
  std::optional<UblPendingAttachment> attachment_;
  std::optional<std::string> tax_currency_;
  std::vector<UblTaxCandidate> taxes_;
  // The depth of the TaxAmount whose text is being read, else 0.
  std::size_t tax_element_open_ = 0;
  // Number of open AccountingSupplierParty elements. Above zero, party fields are the supplier's;
  // the customer's party uses the same inner element names and is ignored through this.
  std::size_t supplier_depth_ = 0;
  UblDocument doc_;
};

}  // namespace

std::string UblReadError::message() const {
  switch (kind) {
    case Kind::Xml:
      return "XML-parsefout: " + detail;
    case Kind::InvalidNumber:
      return "Ongeldig getal: " + detail;
    case Kind::MissingField:
      return "Ontbrekend veld: " + detail;
  }
  return detail;
}

// The notation is settled here, before Decimal::parse sees the text: "1,234.50" is refused at the
// comma and "1e3" at the e, while "-0.5" goes through.
std::expected<core::Decimal, UblReadError> parse_ubl_amount(std::string_view text) {
  const std::string_view t = core::trim(text);
  auto refuse = [&] {
    return std::unexpected(
        UblReadError{UblReadError::Kind::InvalidNumber, std::string(xml::message_excerpt(text))});
  };
  std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  std::size_t digits = 0;
  bool point = false;
  for (; i < t.size(); ++i) {
    if (core::is_ascii_digit(t[i])) {
      ++digits;
    } else if (t[i] == '.' && !point) {
      point = true;
    } else {
      return refuse();
    }
  }
  // An empty text, a lone sign and a lone point pass the loop and are refused here.
  if (digits == 0) return refuse();
  auto value = core::Decimal::parse(t);
  if (!value) return refuse();
  return *value;
}

std::expected<UblDocument, UblReadError> read_ubl_document(std::string_view bytes) {
  return UblDocumentReader(bytes).read();
}

}  // namespace tallvane::einvoicing
