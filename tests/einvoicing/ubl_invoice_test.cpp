/*
 * Checks how a booked sale becomes a UBL invoice and then XML, and which bookings are refused. The
 * database tests seed a company, book journal entries through an SQL runner and load them back by
 * id, comparing a compact text of the tax breakdown, the totals or an error string. The other
 * tests need no database and feed the tax split, writer, file name and endpoint functions
 * directly. Booking ids come from one counter in the fixture, so bookings have to go through its
 * helpers. One test runs the whole path, from booking to reading the written XML back.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "einvoicing/ubl_invoice.hpp"
#include "einvoicing/ubl_reader.hpp"
#include "einvoicing/ubl_writer.hpp"
#include "journal/booking_rules.hpp"
#include "support/ledger_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/ubl_rules.hpp"
#include "support/ubl_voorbeeld.hpp"
#include "support/xaf_schema_check.hpp"

namespace tallvane::einvoicing {
namespace {

using testing::C;
using testing::D;
using testing::dec;

// The key under which the fixture seeds, books and loads. SQL that spoils or extends the master
// data binds this same key, so the change hits the company whose invoice is then built.
constexpr std::string_view kUblSeller = "vb";

using testing::UblBookedLine;

// Voorbeeld BV: a Dutch company with everything its invoices need, two VAT
// rates, and customers at home, in the UK and in Germany.
class UblBooksTest : public testing::LedgerDbTest {
 protected:
  // The base SetUp runs first, because the company and the seed data are written through the
  // fixture's own helpers. The company is added before the seed, which fills in data under the
  // same key.
  void SetUp() override {
    LedgerDbTest::SetUp();
    add_company(kUblSeller, "Voorbeeld BV");
    testing::seed_voorbeeld_bv(runner(), kUblSeller);
  }

  // Wraps the fixture's exec so that the free helper functions can write to this test's database.
  // The lambda holds `this`, so it must not be kept beyond the fixture's life; the callers here
  // make a new one for each use.
  testing::UblSqlRunner runner() {
    return [this](std::string_view sql, const std::vector<storage::Value>& params) {
      exec(sql, params);
    };
  }

  // Books one entry under the next free id and returns that id for load() or refusal(). `reverses`
  // takes the id of an earlier entry, which makes the new one its reversal. Nothing is judged
  // here: entries that cannot become an invoice are booked the same way and refused later, at
  // loading.
  std::int64_t book(std::string_view journal, std::string_view day, std::string_view description,
                    const std::vector<UblBookedLine>& lines, std::string_view currency = "EUR",
                    std::optional<std::int64_t> reverses = std::nullopt) {
    const std::int64_t id = ++last_id_;
    testing::book_ubl_sale(runner(), kUblSeller, id, journal, day, description, lines, currency,
                           reverses);
    return id;
  }

  // Hands the helper the first free id and then moves the counter to the last id it returned, so
  // that a later book() does not reuse one. This needs a list that is not empty and has its
  // highest id at the end.
  std::vector<std::int64_t> book_the_seven_sales() {
    auto ids = testing::book_voorbeeld_sales(runner(), kUblSeller, last_id_ + 1);
    last_id_ = ids.back();
    return ids;
  }

  // For sales that must load. A refusal fails the test with its message but does not stop it: the
  // caller gets a default invoice and its own comparisons run on. Use refusal() where an error is
  // expected.
  UblInvoice load(std::int64_t id) {
    auto inv = load_ubl_invoice(db(), kUblSeller, id);
    EXPECT_TRUE(inv.has_value()) << (inv ? "" : inv.error().message);
    return inv ? *inv : UblInvoice{};
  }

  // Turns both outcomes into text, so that one comparison covers them: the error message when
  // loading is refused, "<built>" when it succeeds. A sale that is wrongly accepted then shows up
  // as "<built>" in the failure output.
  std::string refusal(std::int64_t id) {
    auto inv = load_ubl_invoice(db(), kUblSeller, id);
    return inv ? "<built>" : inv.error().message;
  }

 private:
  // The id used last, 0 before the first booking. GoogleTest makes a new fixture object for each
  // test, so numbering starts at 1 again every time.
  std::int64_t last_id_ = 0;
};

std::string ubl_cents_text(const core::Decimal& d) { return ubl_amount(d); }

// Writes the tax lines as category:percent:taxable/tax, joined by spaces, for example
// "S:9%:100.00/9.00 S:21%:100.00/21.00". The lines stay in the order of the invoice, so a
// comparison also pins that order. An invoice without tax lines gives an empty string.
std::string ubl_breakdown(const UblInvoice& inv) {
  std::string out;
  for (const auto& l : inv.tax_lines) {
    // Whatever is not Standard, Zero or Export shows as "K", so a category added to the enum needs
    // its own branch here to be told apart.
    const char* cat = l.category == UblTaxCategory::Standard ? "S"
                      : l.category == UblTaxCategory::Zero   ? "Z"
                      : l.category == UblTaxCategory::Export ? "G"
                                                             : "K";
    out += std::string(out.empty() ? "" : " ") + cat + ":" + l.percent.to_string() +
           "%:" + ubl_amount(l.taxable_amount) + "/" + ubl_amount(l.tax_amount);
  }
  return out;
}

TEST(UblFileStem, KeepsLettersDigitsHyphensAndReplacesEachOtherCharacter) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"INV-2024-000042", "INV-2024-000042"},
      {"2024/07 A", "2024_07_A"},
      {"a.b_c", "a_b_c"},
      {"caf\xC3\xA9", "caf_"},  // one underscore for a two-byte letter
      {"\xE2\x82\xAC"
       "1",
       "_1"},  // and for a three-byte sign
      {"../etc", "___etc"},
      {"", ""},
  };
  // Bytes of a multi-byte character collapse into one underscore, but neighbouring characters do
  // not: "../etc" has three replaced characters and keeps three underscores. An empty stem stays
  // empty, with no fallback name.
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_stem(c.in), c.out) << c.in;
}

// Each rate its own breakdown from the VAT code's rate on the booking date;
// zero-VAT revenue by the customer's place; debits lower the totals.
TEST_F(UblBooksTest, SortsTheSaleIntoOneBreakdownPerRate) {
  // The base of a rate comes from the booked revenue, not from dividing the VAT by the rate. With
  // 17.36 at 21% the division gives 82.67, while 82.64 was booked and is expected. With 7.00 at
  // 21% and 7.00 at 9% it gives 33.33 and 77.78, a cent above the revenue of 111.10, and the
  // larger base gives up that cent: 77.77. With 0.90 at 9% it gives 10.00 against 10.05 booked,
  // and the five cents must not turn into a zero-rated line of their own.
  const struct {
    std::string name;
    std::string day;
    std::vector<UblBookedLine> lines;
    std::string breakdown;
    std::string payable;
  } cases[] = {
      {"21%",
       "2024-03-15",
       {{"1300", "121.00", D, "K001"}, {"8000", "100.00", C}, {"1520", "21.00", C}},
       "S:21%:100.00/21.00",
       "121.00"},
      {"21% and 9% (never their average)",
       "2024-03-15",
       {{"1300", "230.00", D, "K001"},
        {"8000", "100.00", C},
        {"8010", "100.00", C},
        {"1520", "21.00", C},
        {"1521", "9.00", C}},
       "S:9%:100.00/9.00 S:21%:100.00/21.00",
       "230.00"},
      {"21% with untaxed revenue beside it",
       "2024-03-15",
       {{"1300", "171.00", D, "K001"},
        {"8000", "100.00", C},
        {"8100", "50.00", C},
        {"1520", "21.00", C}},
       "S:21%:100.00/21.00 Z:0%:50.00/0.00",
       "171.00"},
      {"the rate of the booking date",
       "2012-06-01",
       {{"1300", "119.00", D, "K001"}, {"8000", "100.00", C}, {"1520", "19.00", C}},
       "S:19%:100.00/19.00",
       "119.00"},
      {"a discount debited on revenue",
       "2024-03-15",
       {{"1300", "108.90", D, "K001"},
        {"8000", "100.00", C},
        {"8000", "10.00", D},
        {"1520", "18.90", C}},
       "S:21%:90.00/18.90",
       "108.90"},
      {"a VAT correction debited",
       "2024-03-15",
       {{"1300", "121.00", D, "K001"},
        {"8000", "100.00", C},
        {"1520", "23.00", C},
        {"1520", "2.00", D}},
       "S:21%:100.00/21.00",
       "121.00"},
      {"export outside the EU",
       "2024-03-15",
       {{"1300", "500.00", D, "UK01"}, {"8100", "500.00", C}},
       "G:0%:500.00/0.00",
       "500.00"},
      {"intra-community supply",
       "2024-03-15",
       {{"1300", "800.00", D, "DE01"}, {"8100", "800.00", C}},
       "K:0%:800.00/0.00",
       "800.00"},
      {"rounding of several bases to the largest",
       "2024-03-15",
       {{"1300", "125.10", D, "K001"},
        {"8000", "33.33", C},
        {"8010", "77.77", C},
        {"1520", "7.00", C},
        {"1521", "7.00", C}},
       "S:9%:77.77/7.00 S:21%:33.33/7.00",
       "125.10"},
      {"100.00 including 21% booked quickly (the VAT a cent above the net's)",
       "2024-03-15",
       {{"1300", "100.00", D, "K001"}, {"8000", "82.64", C}, {"1520", "17.36", C}},
       "S:21%:82.64/17.36",
       "100.00"},
      {"10.06 including 9%",
       "2024-03-15",
       {{"1300", "10.06", D, "K001"}, {"8010", "9.23", C}, {"1521", "0.83", C}},
       "S:9%:9.23/0.83",
       "10.06"},
      {"21% on 100.00 and 9% on 10.05, one revenue account: no invented zero line",
       "2024-03-15",
       {{"1300", "131.95", D, "K001"},
        {"8000", "100.00", C},
        {"8000", "10.05", C},
        {"1520", "21.00", C},
        {"1521", "0.90", C}},
       "S:9%:10.05/0.90 S:21%:100.00/21.00",
       "131.95"},
      {"a 0% export beside a 21% line",
       "2024-03-15",
       {{"1300", "171.00", D, "UK01"},
        {"8000", "100.00", C},
        {"8100", "50.00", C},
        {"1520", "21.00", C}},
       "S:21%:100.00/21.00 G:0%:50.00/0.00",
       "171.00"},
      {"a rounding difference under one euro",
       "2024-03-15",
       {{"1300", "121.40", D, "K001"},
        {"8000", "100.00", C},
        {"1520", "21.00", C},
        {"1522", "0.40", C}},
       "S:21%:100.00/21.00",
       "121.40"},
  };
  // The cases share one database, and each is loaded by its own id, so earlier sales must not leak
  // into later ones. The payable amount is what was booked on the receivable: in the last case it
  // is 121.40, though the breakdown adds up to 121.00.
  for (const auto& c : cases) {
    const auto id = book("VERK", c.day, "Advieswerk", c.lines);
    const UblInvoice inv = load(id);
    EXPECT_EQ(ubl_breakdown(inv), c.breakdown) << c.name;
    EXPECT_EQ(ubl_cents_text(ubl_totals(inv).payable), c.payable) << c.name;
    EXPECT_FALSE(inv.is_credit_note) << c.name;
  }
}

// Each refusal is compared as a whole string: the key, then after "|" the values that explain it.
// Changing the order or the format of those values breaks these cases even when the decision stays
// the same.
TEST_F(UblBooksTest, RefusesWhatCannotBeWrittenTruthfully) {
  // A second VAT code that has no account to pay to yet, so it plays no part in the cases of the
  // table. The updates after the loop attach it to an account that is already in use.
  exec(
      "INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id) VALUES "
      "(?1, 'H2', 'Hoog bis', '9', NULL)",
      {std::string(kUblSeller)});
  // The amounts sit close to the limits. A receivable of 122.00 against 121.00 is one euro off and
  // refused, while 0.40 off is accepted in the test above. VAT of 42.00 at 9% would need a base of
  // about 466.67, far over the revenue of 100.00. In the last case 21.00 and 0.90 point to bases
  // of 100.00 and 10.00, but the revenue is a single line of 110.05 that cannot be divided between
  // the rates.
  const struct {
    std::string name;
    std::string journal;
    std::vector<UblBookedLine> lines;
    std::string error;
  } cases[] = {
      {"a purchase",
       "MEM",
       {{"1300", "121.00", D, "K001"}, {"8000", "100.00", C}},
       "error.ubl.not_sales_journal"},
      {"no revenue",
       "VERK",
       {{"1300", "21.00", D, "K001"}, {"1520", "21.00", C}},
       "error.ubl.no_revenue"},
      {"a receivable a euro off the total",
       "VERK",
       {{"1300", "122.00", D, "K001"},
        {"8000", "100.00", C},
        {"1520", "21.00", C},
        {"1522", "1.00", C}},
       "error.ubl.payable_mismatch|payable=122.00&total=121.00"},
      {"VAT whose base exceeds the revenue",
       "VERK",
       {{"1300", "142.00", D, "K001"}, {"8000", "100.00", C}, {"1521", "42.00", C}},
       "error.ubl.vat_does_not_fit_revenue|vat=9:42.00&revenue=100.00"},
      {"two rates on one revenue line: no line for the second",
       "VERK",
       {{"1300", "131.95", D, "K001"},
        {"8000", "110.05", C},
        {"1520", "21.00", C},
        {"1521", "0.90", C}},
       "error.ubl.vat_does_not_fit_revenue|vat=21:21.00,9:0.90&revenue=110.05"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(book(c.journal, "2024-03-15", "x", c.lines)), c.error) << c.name;
  }
  // An account two codes share at different rates cannot tell its base.
  exec("UPDATE vat_codes SET to_pay_account_id = '1521' WHERE company_id = ?1 AND id = 'H2'",
       {std::string(kUblSeller)});
  // Sharing account 1521 is accepted while both codes have a rate of 9, because the 9.00 of VAT
  // then still leads to one base, 100.00.
  EXPECT_EQ(
      refusal(book("VERK", "2024-03-15", "x",
                   {{"1300", "109.00", D, "K001"}, {"8010", "100.00", C}, {"1521", "9.00", C}})),
      "<built>");
  // From here on the two codes on account 1521 differ in rate, 9 against 21; nothing else changes.
  exec("UPDATE vat_codes SET rate = '21' WHERE company_id = ?1 AND id = 'H2'",
       {std::string(kUblSeller)});
  // The same sale as before is now refused: 9.00 could stand for 100.00 at 9% or for about 42.86
  // at 21%. The message names the account, which is where the bookkeeper has to look.
  EXPECT_EQ(
      refusal(book("VERK", "2024-03-15", "x",
                   {{"1300", "109.00", D, "K001"}, {"8010", "100.00", C}, {"1521", "9.00", C}})),
      "error.ubl.vat_account_shared|account=1521");
}

// Each case spoils one piece of data and expects exactly that item in the error. Spoiling two at
// once would make the result depend on the order in which the loader checks them.
TEST_F(UblBooksTest, NamesTheMissingData) {
  const std::vector<UblBookedLine> sale = {
      {"1300", "121.00", D, "K001"}, {"8000", "100.00", C}, {"1520", "21.00", C}};
  // The customer's VAT number is tested with a supply to Germany without VAT. The case for the
  // domestic customer K001 tests the KVK number instead.
  const std::vector<UblBookedLine> to_germany = {{"1300", "800.00", D, "DE01"},
                                                 {"8100", "800.00", C}};
  // NULL, an empty string, blanks and a deleted row all have to count as missing. A country that
  // is filled in but is not a code, such as "Nederland" or "N L", is reported the same way. In the
  // last case the gap is in the booking itself, whose receivable names no customer, so its SQL
  // changes nothing and mentions ?1 just to accept the bound key.
  const struct {
    std::string sql;
    std::vector<UblBookedLine> lines;
    std::string item;
  } cases[] = {
      {"UPDATE companies SET street = ' ' WHERE id = ?1", sale, "supplier_address"},
      {"UPDATE companies SET postal_code = NULL WHERE id = ?1", sale, "supplier_address"},
      {"DELETE FROM settings WHERE company_id = ?1 AND key = 'company_kvk'", sale, "supplier_kvk"},
      {"UPDATE companies SET tax_ident = '' WHERE id = ?1", sale, "supplier_vat_number"},
      {"UPDATE settings SET value = '  ' WHERE company_id = ?1 AND key = 'company_iban'", sale,
       "supplier_iban"},
      {"UPDATE relations SET street_address_city = '' WHERE company_id = ?1 AND id = 'K001'", sale,
       "customer_address"},
      {"UPDATE relations SET commerce_nr = NULL WHERE company_id = ?1 AND id = 'K001'", sale,
       "customer_kvk"},
      {"UPDATE relations SET street_address_country = 'Nederland' WHERE company_id = ?1 AND id = "
       "'K001'",
       sale, "customer_country"},
      {"UPDATE companies SET country = 'N L' WHERE id = ?1", sale, "supplier_country"},
      {"UPDATE relations SET tax_ident = ' ' WHERE company_id = ?1 AND id = 'DE01'", to_germany,
       "customer_vat_number"},
      {"SELECT 1 WHERE ?1 IS NOT NULL",
       {{"1300", "121.00", D}, {"8000", "100.00", C}, {"1520", "21.00", C}},
       "customer"},
  };
  for (const auto& c : cases) {
    // The savepoint covers both the spoiled data and the sale booked on it, so the next case
    // starts from complete data again. The id counter lives in the fixture and is not rolled back;
    // ids simply go on rising.
    exec("SAVEPOINT missing");
    exec(c.sql, {std::string(kUblSeller)});
    EXPECT_EQ(refusal(book("VERK", "2024-03-15", "x", c.lines)),
              "error.ubl.missing_data|item=" + c.item)
        << c.sql;
    // Rolling back to a savepoint undoes the changes but leaves the savepoint open, so it still
    // has to be released. Otherwise the savepoints of the following cases would nest inside it.
    exec("ROLLBACK TO missing");
    exec("RELEASE missing");
  }
}

TEST_F(UblBooksTest, AReversalIsACreditNoteReferringToTheInvoice) {
  const auto sale = book(
      "VERK", "2024-03-15", "Advies",
      {{"1300", "121.00", D, "K001", "F-2024-7"}, {"8000", "100.00", C}, {"1520", "21.00", C}});
  // The reversal swaps the sides of the sale and carries no reference of its own. Only the id
  // passed last ties it to the sale.
  const auto reversal = book(
      "VERK", "2024-03-20", "Creditering",
      {{"1300", "121.00", C, "K001"}, {"8000", "100.00", D}, {"1520", "21.00", D}}, "EUR", sale);
  const UblInvoice cn = load(reversal);
  EXPECT_TRUE(cn.is_credit_note);
  // The number is the entry id padded to six digits: entry 2 gives "CN-2024-000002". The padding
  // expression holds for ids of up to six digits.
  EXPECT_EQ(cn.invoice_id, "CN-2024-" + std::string(6 - std::to_string(reversal).size(), '0') +
                               std::to_string(reversal));
  // "F-2024-7" stands on the receivable line of the sale, so it can reach the credit note only
  // through the reversal link.
  EXPECT_EQ(cn.billing_reference, "F-2024-7");
  // Revenue and VAT were debited here, yet the credit note shows positive amounts; the document
  // type, not a minus sign, says that money goes back.
  EXPECT_EQ(ubl_breakdown(cn), "S:21%:100.00/21.00");
  EXPECT_EQ(ubl_totals(cn).payable.to_string(), "121.00");

  // A return booked on revenue without a reversal link: its own invoice reference.
  const auto ret =
      book("VERK", "2024-03-21", "Retour",
           {{"1300", "60.50", C, "K001", "F-2024-3"}, {"8000", "50.00", D}, {"1520", "10.50", D}});
  EXPECT_EQ(load(ret).billing_reference, "F-2024-3");
  const auto bare =
      book("VERK", "2024-03-21", "Retour",
           {{"1300", "60.50", C, "K001"}, {"8000", "50.00", D}, {"1520", "10.50", D}});
  // With neither a link nor a reference on the line there is nothing to refer to, and the loader
  // refuses instead of writing a credit note without a reference.
  EXPECT_EQ(refusal(bare), "error.ubl.missing_data|item=billing_reference");
}

TEST_F(UblBooksTest, AForeignCurrencySaleCarriesItsVatInEuro) {
  // The last value of each line is the amount in euro. Both columns balance: 121.00 = 100.00 +
  // 21.00 in dollars and 110.00 = 90.91 + 19.09 in euro.
  const auto id = book("VERK", "2024-03-15", "Consultancy",
                       {{"1300", "121.00", D, "K001", std::nullopt, "110.00"},
                        {"8000", "100.00", C, std::nullopt, std::nullopt, "90.91"},
                        {"1520", "21.00", C, std::nullopt, std::nullopt, "19.09"}},
                       "USD");
  const UblInvoice inv = load(id);
  EXPECT_EQ(inv.currency, "USD");
  // An ASSERT, because the next check indexes the first tax line and must not run on an empty
  // list.
  ASSERT_EQ(inv.tax_lines.size(), 1U);
  EXPECT_EQ(inv.tax_lines[0].tax_amount_base, dec("19.09"));
  const std::string xml = write_ubl_invoice(inv);
  EXPECT_NE(xml.find("<cbc:TaxCurrencyCode>EUR</cbc:TaxCurrencyCode>"), std::string::npos);
  EXPECT_NE(xml.find("<cbc:TaxAmount currencyID=\"EUR\">19.09</cbc:TaxAmount>"), std::string::npos);
}

// Every document is valid UBL 2.1 and passes the EN 16931 and Peppol business
// rules (no fatal assert); no element is written empty.
TEST_F(UblBooksTest, EveryDocumentPassesTheSchemaAndTheBusinessRules) {
  const std::vector<std::int64_t> ids = book_the_seven_sales();
  const std::filesystem::path maindoc =
      std::filesystem::path(TALLVANE_TESTDATA_DIR) / "ubl" / "UBL-2.1" / "xsdrt" / "maindoc";
  // Matches an opening cbc or cac tag that is followed, after whitespace at most, by the closing
  // tag of the same name; \1 ties the two names together.
  const std::regex empty_element(R"(<(c[ab]c:[A-Za-z]+)[^>]*>\s*</\1>)");
  // Declared outside the loop, because the files written there are read by the rule check after
  // it.
  const testing::TempDir dir;
  std::vector<std::filesystem::path> written;
  for (const auto id : ids) {
    auto file = build_ubl_invoice(db(), kUblSeller, id);
    ASSERT_TRUE(file) << file.error().message;
    // The root element decides which schema applies. The space after the name limits the match to
    // a CreditNote tag with attributes, as the root has with its namespaces.
    const bool credit = file->xml.find("<CreditNote ") != std::string::npos;
    EXPECT_EQ(testing::xaf_schema_errors(
                  file->xml, maindoc / (credit ? "UBL-CreditNote-2.1.xsd" : "UBL-Invoice-2.1.xsd")),
              "")
        << file->xml;
    EXPECT_NE(file->xml.find(
                  "<cbc:CustomizationID>urn:cen.eu:en16931:2017#compliant#urn:fdc:peppol.eu:2017:"
                  "poacc:billing:3.0</cbc:CustomizationID>"),
              std::string::npos);
    EXPECT_EQ(file->xml.find("schemeID=\"EM\""), std::string::npos);
    EXPECT_FALSE(std::regex_search(file->xml, empty_element)) << file->xml;
    EXPECT_NE(file->xml.find("<cbc:BuyerReference>"), std::string::npos);
    written.push_back(dir.write(file->file_name, file->xml));
    // Uploaded again, it reads back as what was booked.
    const UblInvoice inv = load(id);
    // The expected amounts come from the same totals function the other tests use, so this part
    // shows that writing and reading lose nothing, not that the amounts themselves are right.
    const UblTotals totals = ubl_totals(inv);
    auto back = read_ubl_document(file->xml);
    ASSERT_TRUE(back.has_value()) << file->file_name;
    EXPECT_EQ(back->invoice_id, inv.invoice_id);
    EXPECT_EQ(back->is_credit_note, inv.is_credit_note);
    EXPECT_EQ(back->issue_date, inv.issue_date);
    EXPECT_EQ(back->payable_amount, totals.payable) << file->file_name;
    // The two are equal as long as the document has no allowances or charges at document level;
    // with those, the amount without tax would differ from the sum of the lines.
    EXPECT_EQ(back->tax_exclusive_amount, totals.line_extension) << file->file_name;
    if (inv.currency == "EUR") {
      EXPECT_EQ(back->tax_amount, totals.tax) << file->file_name;
    }
  }
  // The rule check gets all files in one call after the loop, so a failed ASSERT inside the loop
  // means that it does not run at all.
  const auto failures = testing::ubl_rule_failures(written);
  EXPECT_TRUE(failures.empty()) << testing::describe(failures);
}

// Gross amounts split as the quick booking splits them (VAT of the gross,
// the net the rest), alone and two rates in one sale, on one revenue account
// or one per rate: each breakdown holds the revenue booked at each rate, its
// VAT within the recipients' tolerance of taxable x rate (BR-S-09), and the
// totals add up to the gross (BR-CO-10, BR-CO-15).
TEST(UblBreakdown, EveryGrossAmountSplitsIntoTheRevenueBookedPerRate) {
  // A fixed seed, and an engine whose sequence the C++ standard lays down, give the same amounts
  // in every run, so a failing label can be reproduced.
  std::mt19937_64 random(20240315);
  // Small amounts are where a cent of rounding weighs most.
  auto gross = [&]() {
    // About a third of the draws stay between 0.01 and 20.00, the rest go up to 50000.00. The 1
    // added below rules out a gross amount of zero.
    const std::int64_t top = random() % 3 == 0 ? 2000 : 5000000;
    return core::Decimal::from_int(static_cast<std::int64_t>(random() % top) + 1)
        .checked_div(core::Decimal::from_int(100))
        ->rescale(2)
        .value();
  };
  struct Part {
    core::Decimal net, vat;
    std::uint8_t rate;
  };
  // The booking function returns the VAT first and the net second; Part has them the other way
  // round. For example, 100.00 at 21% gives 17.36 VAT and 82.64 net.
  auto split = [](const core::Decimal& g, std::uint8_t rate) {
    auto vat_net = journal::split_vat_inclusive(g, rate);
    EXPECT_TRUE(vat_net);
    return Part{vat_net->second, vat_net->first, rate};
  };
  // An ASSERT in this lambda leaves the lambda only, so the loops below go on with the next
  // amount. The label is what tells the failures apart.
  auto check = [](const std::vector<Part>& parts, bool one_account, const std::string& label) {
    std::vector<UblRevenueLine> revenue;
    std::vector<UblRateSum> rates;
    core::Decimal gross_total;
    core::Decimal untaxed;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      revenue.push_back({one_account ? "8000" : "80" + std::to_string(i), parts[i].net});
      // VAT that rounds to nothing is booked on no VAT line: revenue without VAT.
      if (parts[i].vat.is_zero()) {
        // For example, 0.02 at 21% holds about 0.0035 of VAT, which rounds to 0.00. Its net joins
        // the untaxed sum, and its rate must not appear among the breakdowns.
        untaxed += parts[i].net;
      } else {
        rates.push_back({core::Decimal::from_int(parts[i].rate), parts[i].vat, std::nullopt});
      }
      gross_total += parts[i].net + parts[i].vat;
    }
    auto lines = ubl_tax_lines(revenue, rates, UblTaxCategory::Zero);
    ASSERT_TRUE(lines) << label << ": " << lines.error().message;
    // One line for each rate that has VAT, plus one for all untaxed revenue together. Two tiny
    // parts thus share a single zero line.
    ASSERT_EQ(lines->size(), rates.size() + (untaxed.is_zero() ? 0 : 1)) << label;
    core::Decimal written;
    // The zero line is expected last. Its category is the one passed to ubl_tax_lines above, not
    // something derived from the revenue.
    if (!untaxed.is_zero()) {
      EXPECT_EQ(lines->back().category, UblTaxCategory::Zero) << label;
      EXPECT_EQ(lines->back().taxable_amount, untaxed) << label;
      EXPECT_TRUE(lines->back().tax_amount.is_zero()) << label;
      written += lines->back().taxable_amount;
    }
    for (const Part& part : parts) {
      if (part.vat.is_zero()) continue;
      // Looked up by percentage, so the order of the rated lines does not matter. The parts of one
      // sale must have different rates, or both would find the same line.
      const auto at = std::ranges::find(*lines, core::Decimal::from_int(part.rate),
                                        &UblTaxLine::percent);
      ASSERT_NE(at, lines->end()) << label;
      EXPECT_EQ(at->category, UblTaxCategory::Standard) << label;
      EXPECT_EQ(at->taxable_amount, part.net) << label;
      EXPECT_EQ(at->tax_amount, part.vat) << label;
      // BR-S-09: within 1.00 of taxable x rate rounded to cents.
      const core::Decimal expected =
          (at->taxable_amount * at->percent / core::Decimal::from_int(100)).round_dp(2);
      EXPECT_LT((at->tax_amount - expected).abs(), core::Decimal::from_int(1)) << label;
      written += at->taxable_amount + at->tax_amount;
    }
    // The lines must add up to the gross to the cent. The tolerance above applies to the VAT of a
    // rate, not to this sum.
    EXPECT_EQ(written, gross_total) << label;
  };
  for (const std::uint8_t rate : {21, 9}) {
    for (int i = 0; i < 1000; ++i) {
      const core::Decimal g = gross();
      check({split(g, rate)}, true, g.to_string() + " at " + std::to_string(rate));
    }
  }
  // Even rounds put both nets on one revenue account, odd rounds give each its own. The amounts
  // are kept in variables, because the split and the label must show the same draw.
  for (int i = 0; i < 500; ++i) {
    const core::Decimal high = gross();
    const core::Decimal low = gross();
    const std::string label = high.to_string() + " at 21 and " + low.to_string() + " at 9";
    check({split(high, 21), split(low, 9)}, i % 2 == 0, label);
  }
}

TEST(UblWriter, EscapesTextAndNeverWritesCharactersXmlForbids) {
  UblInvoice inv;
  // The control character is left out rather than replaced, so "F-1" remains. The same goes for
  // the note, which holds a vertical tab and the bytes of U+FFFE, a code point XML 1.0 does not
  // allow.
  inv.invoice_id = "F\x01-1";
  inv.note = "O'Brien <BV> & \"zn\"\x0B\xEF\xBF\xBE end";
  inv.supplier.name = "Voorbeeld BV";
  inv.customer.name = "Klant";
  // Both amounts lie exactly between two cents and go down to the even one: 10.00 and 2.00,
  // together 12.00. Adding first would give 12.01, equal to the payable amount, and leave no
  // rounding amount of 0.01 to write.
  inv.tax_lines.push_back(
      UblTaxLine{UblTaxCategory::Standard, dec("21"), dec("10.005"), dec("2.005"), std::nullopt});
  inv.payable_amount = dec("12.01");
  const std::string xml = write_ubl_invoice(inv);
  EXPECT_NE(xml.find("<cbc:ID>F-1</cbc:ID>"), std::string::npos);
  EXPECT_NE(xml.find("<cbc:Note>O&apos;Brien &lt;BV&gt; &amp; &quot;zn&quot; end</cbc:Note>"),
            std::string::npos);
  // Amounts rounded half-even first, totals the sums of what is written.
  EXPECT_NE(xml.find("<cbc:TaxableAmount currencyID=\"EUR\">10.00</cbc:TaxableAmount>"),
            std::string::npos);
  EXPECT_NE(xml.find("<cbc:TaxInclusiveAmount currencyID=\"EUR\">12.00</cbc:TaxInclusiveAmount>"),
            std::string::npos);
  EXPECT_NE(
      xml.find("<cbc:PayableRoundingAmount currencyID=\"EUR\">0.01</cbc:PayableRoundingAmount>"),
      std::string::npos);
}

TEST(UblWriter, WritesAmountsHalfEvenWithTwoDecimals) {
  const std::pair<std::string, std::string> cases[] = {
      {"0", "0.00"},   {"1234.5", "1234.50"}, {"0.125", "0.12"}, {"0.135", "0.14"},
      {"21", "21.00"}, {"-0.125", "-0.12"},   {"-3", "-3.00"},   {"0.004", "0.00"},
  };
  // The ties 0.125 and 0.135 go to the even cent, 0.12 and 0.14, and a negative tie mirrors the
  // positive one. A small remainder such as 0.004 still gives "0.00".
  for (const auto& [in, out] : cases) EXPECT_EQ(ubl_amount(dec(in)), out) << in;
}

TEST(UblWriter, EndpointIsTheKvkElseTheVatNumberUnderItsCountrysScheme) {
  // The KVK number counts only for a Dutch party: the German one has a register number, but its
  // VAT number is used. A country without a scheme in the list, here US, yields no endpoint, and
  // blank numbers count as absent.
  const struct {
    std::string country;
    std::optional<std::string> kvk, vat;
    std::string endpoint;
  } cases[] = {
      {"NL", "12345678", "NL859123456B01", "0106:12345678"},
      {"NL", std::nullopt, "NL859123456B01", "9944:NL859123456B01"},
      {"DE", "HRB 1234", "DE123456789", "9930:DE123456789"},
      {"GB", std::nullopt, "GB123456789", "9932:GB123456789"},
      {"US", std::nullopt, "12-3456789", "<none>"},
      {"NL", " ", " ", "<none>"},
  };
  for (const auto& c : cases) {
    UblParty p;
    p.country = c.country;
    p.kvk_number = c.kvk;
    p.vat_id = c.vat;
    auto e = ubl_endpoint(p);
    EXPECT_EQ(e ? e->scheme + ":" + e->id : "<none>", c.endpoint) << c.country;
  }
}

}  // namespace
}  // namespace tallvane::einvoicing
