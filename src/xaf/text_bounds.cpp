/*
 * Measures the texts of a parsed audit file against fixed limits and reports the first one that is
 * too long, with its field, limit and record. check_text_bounds walks the file in a fixed order
 * and hands the texts to one Bounds collector, which keeps the first violation and ignores later
 * ones. The order of the check calls therefore decides which error the user sees. The walk does
 * not stop early; result() turns what was kept into the error at the end.
 */
#include "xaf/text_bounds.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace tallvane::xaf {

namespace {

using storage::DomainError;

// The schema's bounds (XmlAuditfileFinancieel3.2.xsd simple types).
constexpr std::size_t kIdentification = 35;  // IdentificationString35
constexpr std::size_t kText999 = 999;        // String999, and every unbounded text
constexpr std::size_t kString50 = 50;
constexpr std::size_t kString30 = 30;
constexpr std::size_t kString20 = 20;
constexpr std::size_t kString10 = 10;
constexpr std::size_t kCountryCode = 2;   // CountrycodeIso3166
constexpr std::size_t kCurrencyCode = 3;  // CurrencycodeIso4217
// A CLAIR address names its country in up to 50 characters.
constexpr std::size_t kAddressCountry = 50;

// A record's id as an error parameter: cut to its own bound (a too long id
// is refused by itself first) and without the parameter separators.
std::string param_id(std::string_view id) {
  std::string out;
  std::size_t points = 0;
  for (const char c : id) {
    const bool starts_point = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    // A character counts at its first byte, so the cut falls between characters: of an id with 36
    // characters the loop stops at the first byte of the last one and keeps 35 whole ones.
    if (starts_point && ++points > kIdentification) break;
    // '|' ends the error key and '&' separates its parameters, so the id "A|B&C" is quoted as "A B
    // C".
    out.push_back(c == '|' || c == '&' ? ' ' : c);
  }
  return out;
}

// Collects the first text over its bound.
class Bounds {
 public:
  // An empty `id` or `line` leaves its parameter out. A name too long for relation 1001 gives
  // "error.xaf.text_too_long|field=custSupName&max=50&id=1001".
  void check(std::string_view field, std::string_view text, std::size_t max,
             std::string_view id = {}, std::string_view line = {}) {
    // A text never has more code points than bytes, so the cheap byte test settles most texts.
    // Thirty two-byte characters are 60 bytes: over 50 by size, but accepted by the count.
    if (found_ || text.size() <= max || code_point_count(text) <= max) return;
    std::string key = "error.xaf.text_too_long|field=" + std::string(field) +
                      "&max=" + std::to_string(max);
    if (!id.empty()) key += "&id=" + param_id(id);
    if (!line.empty()) key += "&line=" + param_id(line);
    found_ = std::move(key);
  }
  // An absent text passes. There is no line parameter here, which is why the optional texts of a
  // booking line are tested by hand and go to check directly.
  void maybe(std::string_view field, const std::optional<std::string>& text, std::size_t max,
             std::string_view id = {}) {
    if (text) check(field, *text, max, id);
  }
  void address(std::string_view prefix, const storage::Address& a, std::string_view id) {
    const std::string p(prefix);
    check(p + ".streetname", a.street, kText999, id);
    check(p + ".city", a.city, kString50, id);
    check(p + ".postalCode", a.postal_code, kString10, id);
    check(p + ".country", a.country, kAddressCountry, id);
  }
  storage::Result<void> result() const {
    if (found_) return storage::fail(DomainError::validation(*found_));
    return {};
  }

 private:
  // Empty until the first violation and not replaced after it.
  std::optional<std::string> found_;
};

}  // namespace

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx): "é" is C3 A9, of which
// only C3 counts. It does not test whether the text is valid UTF-8.
std::size_t code_point_count(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

storage::Result<void> check_text_bounds(const ParsedAuditfile& file) {
  Bounds b;
  const ParsedHeader& h = file.header;
  // The header's dates are still text at this point, unlike those of periods and bookings, so they
  // need a bound as well.
  b.check("startDate", h.start_date, kText999);
  b.check("endDate", h.end_date, kText999);
  b.check("curCode", h.cur_code, kCurrencyCode);
  b.check("dateCreated", h.date_created, kText999);
  b.check("softwareDesc", h.software_desc, kString50);
  b.check("softwareVersion", h.software_version, kString20);
  b.check("companyIdent", file.company_ident, kIdentification);
  b.check("companyName", file.company_name, kText999);
  b.check("taxRegistrationCountry", file.tax_registration_country, kCountryCode);
  b.check("taxRegIdent", file.tax_reg_ident, kString30);

  for (const ParsedRelation& r : file.relations) {
    // The id goes first and quotes no id. If it is too long, that is the error kept, not a later
    // one that would quote it cut.
    b.check("custSupID", r.id, kIdentification);
    b.check("custSupName", r.name, kString50, r.id);
    b.maybe("contact", r.contact, kString50, r.id);
    b.maybe("telephone", r.telephone, kString30, r.id);
    b.maybe("fax", r.fax, kString30, r.id);
    b.maybe("eMail", r.email, kText999, r.id);
    b.maybe("website", r.website, kText999, r.id);
    b.maybe("commerceNr", r.commerce_nr, kText999, r.id);
    // The prefix tells this field from the company's field of the same name.
    b.maybe("customerSupplier.taxRegistrationCountry", r.tax_registration_country, kCountryCode,
            r.id);
    b.maybe("customerSupplier.taxRegIdent", r.tax_ident, kString30, r.id);
    b.address("streetAddress", r.street_address, r.id);
    if (r.postal_address) b.address("postalAddress", *r.postal_address, r.id);
    for (const storage::BankAccount& acc : r.bank_accounts) {
      b.check("bankAccNr", acc.account_nr, kIdentification, r.id);
      b.maybe("bankIdCd", acc.bank_id, kIdentification, r.id);
    }
  }
  for (const ParsedLedgerAccount& a : file.ledger_accounts) {
    b.check("accID", a.id, kIdentification);
    b.check("accDesc", a.description, kText999, a.id);
    b.maybe("ledgerAccount.category", a.category, kText999, a.id);
    b.maybe("ledgerAccount.rgsCode", a.rgs_code, kText999, a.id);
  }
  for (const ParsedVatCode& v : file.vat_codes) {
    b.check("vatID", v.id, kIdentification);
    b.check("vatDesc", v.description, kText999, v.id);
    b.maybe("vatToPayAccID", v.to_pay_account_id, kIdentification, v.id);
    b.maybe("vatToClaimAccID", v.to_claim_account_id, kIdentification, v.id);
  }
  for (const ParsedPeriod& p : file.periods) {
    // A period has no text id, so its number stands in for one.
    b.check("periodDesc", p.description, kString50, std::to_string(p.number));
  }
  for (const ParsedJournal& j : file.journals) {
    b.check("jrnID", j.id, kIdentification);
    b.check("journal.desc", j.description, kText999, j.id);
  }
  for (const ParsedTransaction& t : file.transactions) {
    // Tested before the booking number itself, so the number quoted here may still be over its
    // bound; param_id then cuts it.
    b.check("transaction.jrnID", t.journal_id, kIdentification, t.nr);
    b.check("transaction.nr", t.nr, kIdentification);
    b.check("transaction.desc", t.description, kText999, t.nr);
    for (const ParsedTransactionLine& l : t.lines) {
      b.check("trLine.nr", l.line_nr, kIdentification, t.nr);
      b.check("trLine.accID", l.account_id, kIdentification, t.nr, l.line_nr);
      b.check("trLine.desc", l.description, kText999, t.nr, l.line_nr);
      if (l.doc_ref) b.check("trLine.docRef", *l.doc_ref, kText999, t.nr, l.line_nr);
      if (l.relation_id) b.check("trLine.custSupID", *l.relation_id, kIdentification, t.nr, l.line_nr);
      if (l.invoice_ref) b.check("trLine.invRef", *l.invoice_ref, kText999, t.nr, l.line_nr);
    }
  }
  if (file.opening_balance) {
    b.check("opBalDesc", file.opening_balance->description, kText999);
    for (const ParsedOpeningLine& l : file.opening_balance->lines) {
      b.check("obLine.nr", l.line_nr, kIdentification);
      // Opening lines belong to no record with an id: the id stays empty and only "&line=" is
      // added.
      b.check("obLine.accID", l.account_id, kIdentification, {}, l.line_nr);
    }
  }
  return b.result();
}

}  // namespace tallvane::xaf
