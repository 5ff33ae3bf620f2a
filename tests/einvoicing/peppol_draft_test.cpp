// The draft purchase of a received document: sides, amounts below zero, and
// the document-level amounts that make it balance.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "einvoicing/peppol_draft.hpp"

namespace tallvane::einvoicing {
namespace {

// Builds small documents in memory, turns them into draft purchases and compares the lines as
// short strings. The letters E, V and C serve as account ids, so a summary shows at once where a
// line was booked. The recurring rule is that debit equals credit, with the creditor line last,
// carrying the relation and, in a foreign currency, the base amount that closes the entry. The
// later tests cover whose VAT is charged and which exchange rate is taken from the document.
// Amounts are compared as text, so their scale matters too.
core::Decimal draft_dec(const char* text) { return core::Decimal::parse(text).value(); }

// Totals are taken as given and not derived from the lines, which lets a case state a document
// that does not add up. Currency, VAT number, country and the document-level amounts stay at their
// defaults until a test sets them.
UblDocument draft_document(bool credit_note, std::vector<const char*> line_amounts, const char* tax,
                           const char* payable) {
  UblDocument d;
  d.invoice_id = "F-1";
  d.supplier_name = "Lev";
  d.is_credit_note = credit_note;
  for (const char* a : line_amounts)
    d.lines.push_back(
        UblLine{"1", "regel", core::Decimal::from_int(1), draft_dec(a), std::nullopt});
  d.tax_amount = draft_dec(tax);
  d.payable_amount = draft_dec(payable);
  return d;
}

// "account side amount description" per line.
std::vector<std::string> draft_summary(const PeppolDraft& draft) {
  std::vector<std::string> out;
  for (const DraftLine& l : draft.lines) {
    out.push_back(l.account_id + " " + l.debit_credit + " " + l.amount.to_string() + " " +
                  l.description);
  }
  return out;
}

struct DraftCase {
  const char* name;
  UblDocument document;
  std::vector<std::string> expected;
};

TEST(PeppolDraft, BalancesWhateverTheDocumentHolds) {
  // Expected lines start empty because the document-level amounts, and with them the lines, are
  // filled in below.
  DraftCase allowances{"allowance, charge, prepaid and rounding",
                       draft_document(false, {"100.00"}, "21.00", "105.99"),
                       {}};
  allowances.document.allowance_total_amount = draft_dec("10.00");
  allowances.document.charge_total_amount = draft_dec("5.00");
  allowances.document.prepaid_amount = draft_dec("10.00");
  allowances.document.payable_rounding_amount = draft_dec("0.99");
  // 100 - 10 + 5 = 95 exclusive, 21 tax... a document whose tax is 19.95 would
  // be consistent; this one states 21.00, so the difference shows.
  allowances.expected = {"E Debit 100.00 regel",
                         "E Credit 10.00 Korting op factuur",
                         "E Debit 5.00 Toeslag op factuur",
                         "V Debit 21.00 BTW voorbelasting",
                         "E Debit 0.99 Afronding",
                         "C Credit 10.00 Vooruitbetaald: Lev",
                         "E Credit 1.00 Verschil in document",
                         "C Credit 105.99 Crediteur: Lev"};
  // Amounts in the draft are never negative here: a minus sign or a credit note turns the side
  // instead. In the negative invoice, -100.00 goes to credit and 20.00 stays debit, so 20 + 96.80
  // equals 100 + 16.80. A document amount of "50" keeps its scale and is not padded to 50.00.
  const std::vector<DraftCase> cases = {
      {"plain invoice",
       draft_document(false, {"100.00"}, "21.00", "121.00"),
       {"E Debit 100.00 regel", "V Debit 21.00 BTW voorbelasting",
        "C Credit 121.00 Crediteur: Lev"}},
      {"credit note keeps its amounts, turns the sides",
       draft_document(true, {"100.00"}, "21.00", "121.00"),
       {"E Credit 100.00 regel", "V Credit 21.00 BTW voorbelasting",
        "C Debit 121.00 Crediteur: Lev"}},
      {"an invoice of negative amounts books as a credit",
       draft_document(false, {"-100.00", "20.00"}, "-16.80", "-96.80"),
       {"E Credit 100.00 regel", "E Debit 20.00 regel", "V Credit 16.80 BTW voorbelasting",
        "C Debit 96.80 Crediteur: Lev"}},
      {"no tax, no VAT line",
       draft_document(false, {"50"}, "0.00", "50"),
       {"E Debit 50 regel", "C Credit 50 Crediteur: Lev"}},
      allowances,
  };
  for (const DraftCase& c : cases) {
    const PeppolDraft draft = build_peppol_draft(c.document, DraftAccounts{"E", "V", "C"}, "R9");
    EXPECT_EQ(draft_summary(draft), c.expected) << c.name;
    core::Decimal debit;
    core::Decimal credit;
    // The conditional picks which of the two sums to add to; a side other than "Debit" counts as
    // credit. Both sums start at zero.
    for (const DraftLine& l : draft.lines) (l.debit_credit == "Debit" ? debit : credit) += l.amount;
    EXPECT_EQ(debit, credit) << c.name;
    EXPECT_EQ(draft.lines.back().relation_id, std::optional<std::string>("R9")) << c.name;
    // Line numbers start at 1, so the last one equals the number of lines.
    EXPECT_EQ(draft.lines.back().line_nr, static_cast<std::int64_t>(draft.lines.size())) << c.name;
  }
}

// Whose VAT the document charges: the country of the supplier's VAT number,
// else of its address; unknown counts as Dutch.
TEST(PeppolDraft, ForeignVatIsTheVatNumbersCountryElseTheAddresss) {
  struct Case {
    std::optional<std::string> vat_id;
    std::optional<std::string> country;
    bool foreign;
  };
  // The prefix of the VAT number decides before the address: NL with a Belgian address is not
  // foreign. A number without letters in front says nothing, so the address DE decides. Case and
  // blanks do not matter, and empty strings count as unknown, hence Dutch.
  const std::vector<Case> cases = {
      {"GB123456789", "GB", true},  {"NL001234567B01", "BE", false},
      {"nl001234567b01", std::nullopt, false}, {"EL123456789", std::nullopt, true},
      {"123456789", "DE", true},   {std::nullopt, " nl ", false},
      {std::nullopt, "SE", true},  {std::nullopt, std::nullopt, false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    UblDocument d = draft_document(false, {"100.00"}, "25.00", "125.00");
    d.supplier_vat_id = c.vat_id;
    d.supplier_country = c.country;
    EXPECT_EQ(charges_foreign_vat(d), c.foreign)
        << c.vat_id.value_or("-") << " " << c.country.value_or("-");
  }
  // The reader takes the country from the supplier's postal address, not the buyer's.
  const auto read = read_ubl_document(
      "<Invoice><ID>F-1</ID><AccountingSupplierParty><Party><PartyName><Name>Ltd</Name>"
      "</PartyName><PostalAddress><Country><IdentificationCode>GB</IdentificationCode></Country>"
      "</PostalAddress></Party></AccountingSupplierParty><AccountingCustomerParty><Party>"
      "<PostalAddress><Country><IdentificationCode>NL</IdentificationCode></Country>"
      "</PostalAddress></Party></AccountingCustomerParty></Invoice>");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->supplier_country, std::optional<std::string>("GB"));
  EXPECT_TRUE(charges_foreign_vat(*read));

  // Not reclaimable: the VAT line says so, on the account it is given.
  DraftAccounts accounts{"E", "E", "C"};
  accounts.vat_reclaimable = false;
  const PeppolDraft draft =
      build_peppol_draft(draft_document(false, {"100.00"}, "25.00", "125.00"), accounts, "R9");
  EXPECT_EQ(draft_summary(draft),
            (std::vector<std::string>{"E Debit 100.00 regel",
                                      "E Debit 25.00 Buitenlandse BTW (niet aftrekbaar)",
                                      "C Credit 125.00 Crediteur: Lev"}));
}

// The rate to the company's currency as the document states it, either way
// round; a draft in that currency carries every line's base amount, the
// creditor what balances the others.
TEST(PeppolDraft, ForeignCurrencyCarriesTheDocumentsRateAndBaseAmounts) {
  // The flag tells whether the stated rate divides. The result is euros for one pound: 0.8 divided
  // gives 1 / 0.8 = 1.25, and euros to pounds at 0.85 gives 1 / 0.85, rounded to eight decimals as
  // 1.17647059. Euros to pounds with the flag set is turned round twice, so 1.17 stays 1.17. A
  // zero rate gives no result, since it cannot be inverted or used.
  const struct {
    const char* name;
    UblExchangeRate rate;
    const char* expected;  // "-" for none
  } cases[] = {
      {"pounds to euros", {"GBP", "EUR", draft_dec("1.17"), false}, "1.17"},
      {"pounds to euros, divided", {"gbp", "eur", draft_dec("0.8"), true}, "1.25"},
      {"euros to pounds", {"EUR", "GBP", draft_dec("0.85"), false}, "1.17647059"},
      {"euros to pounds, divided", {"EUR", "GBP", draft_dec("1.17"), true}, "1.17"},
      {"another pair", {"USD", "EUR", draft_dec("0.9"), false}, "-"},
      {"a rate of zero", {"GBP", "EUR", draft_dec("0"), false}, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UblDocument d = draft_document(false, {"100.00"}, "21.00", "121.00");
    d.currency = "GBP";
    d.exchange_rates = {c.rate};
    const auto rate = document_exchange_rate(d, "EUR");
    EXPECT_EQ(rate ? rate->to_string() : "-", std::string(c.expected));
    EXPECT_FALSE(document_exchange_rate(d, "GBP")) << "a document in the company's currency";
  }

  // The second line has a base amount that needs rounding: 33.33 × 1.1111 = 37.032963, booked as
  // 37.03. Rounding line by line is why the creditor's base is the sum of the others, which keeps
  // the entry balanced in euros too.
  UblDocument d = draft_document(false, {"100.00", "33.33"}, "28.00", "161.33");
  // Lower case on purpose: the rate must still be found and the draft must carry GBP.
  d.currency = "gbp";
  d.exchange_rates = {{"GBP", "EUR", draft_dec("1.1111"), false}};
  d.taxes_in_other_currencies = {{"EUR", draft_dec("31.11")}};
  const PeppolDraft draft = build_peppol_draft(d, DraftAccounts{"E", "V", "C"}, std::nullopt);
  EXPECT_EQ(draft.currency, "GBP");
  ASSERT_TRUE(draft.exchange_rate);
  EXPECT_EQ(draft.exchange_rate->to_string(), "1.1111");
  std::vector<std::string> bases;
  for (const DraftLine& l : draft.lines) {
    bases.push_back(l.account_id + " " + (l.base_amount ? l.base_amount->to_string() : "-"));
  }
  // 111.11 + 37.03 + the document's 31.11 = 179.25 on the creditor.
  EXPECT_EQ(bases, (std::vector<std::string>{"E 111.11", "E 37.03", "V 31.11", "C 179.25"}));
  // The supplier is no relation: its name keeps its invoice apart.
  EXPECT_EQ(draft.lines.back().doc_ref, std::optional<std::string>("Lev"));

  // Without a rate: the currency only; the booking asks for the rate.
  d.exchange_rates.clear();
  const PeppolDraft bare = build_peppol_draft(d, DraftAccounts{"E", "V", "C"}, "R9");
  EXPECT_EQ(bare.currency, "GBP");
  EXPECT_FALSE(bare.exchange_rate);
  for (const DraftLine& l : bare.lines) EXPECT_FALSE(l.base_amount) << l.description;
  // With relation R9 known, the supplier's name is not needed as a reference, unlike in the draft
  // above without one.
  EXPECT_FALSE(bare.lines.back().doc_ref);
}

}  // namespace
}  // namespace tallvane::einvoicing
