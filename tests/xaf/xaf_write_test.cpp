// Writing audit files: the writer's answers to the schema's facets, each
// case checked by xmllint against the published schema (country and currency
// codes, amounts to cents with totals of the written amounts, texts cut by
// characters, characters XML 1.0 forbids, no empty general ledger, an
// identifier too long shortened wherever the file names it, a number too long
// refused naming its record), the chunked output, and the
// gathering of a company's year from the database (the company as stored,
// the year's period dates, base-currency amounts, posted bookings only,
// period 0 for opening bookings, no cap on the rows).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/periods_repo.hpp"
#include "storage/settings.hpp"
#include "storage/transactions_repo.hpp"
#include "support/ledger_fixture.hpp"
#include "support/xaf_schema_check.hpp"
#include "xaf/read_auditfile.hpp"
#include "xaf/text_bounds.hpp"
#include "xaf/xaf_export.hpp"
#include "xaf/xaf_writer.hpp"

namespace tallvane::xaf {
namespace {

using storage::DebitCredit;
using testing::C;
using testing::D;
using testing::date;
using testing::dec;

// The data directory is a compile-time macro, so the tests find the schema whatever directory they
// run from. xaf_schema_errors takes this path and answers with text, and the tests read an empty
// answer as a valid document.
const std::filesystem::path kWriteTestSchema =
    std::filesystem::path(TALLVANE_TESTDATA_DIR) / "xaf" / "XmlAuditfileFinancieel3.2.xsd";

// Builds one booking line with no foreign amount. The fixed effective date matches the date of the
// small document's booking and lies in its only period, March. The amount is text so that a case
// can pass more than two decimals, such as "10.005", without a detour through floating point.
XafExportLine xaf_test_line(std::string nr, std::string account, std::string amount,
                            DebitCredit side) {
  XafExportLine x;
  x.line.line_nr = std::move(nr);
  x.line.account_id = std::move(account);
  x.line.description = "regel";
  x.line.effective_date = date("2024-03-15");
  x.line.amount = dec(amount);
  x.line.debit_credit = side;
  return x;
}

// A small valid document: one relation, two accounts, a VAT code, a period
// and one booking.
XafExportData xaf_small_document() {
  // The parts refer to each other: the booking names period 3 and its lines name accounts 1300 and
  // 8000. A case that changes one of these ids has to change the references as well, or it tests a
  // dangling reference instead.
  XafExportData d;
  d.fiscal_year = 2024;
  d.start_date = date("2024-01-01");
  d.end_date = date("2024-12-31");
  d.currency = "EUR";
  d.date_created = date("2025-02-01");
  d.company_ident = "acme";
  d.company_name = "Acme BV";
  d.tax_registration_country = "NL";
  d.street_address = {"Markt 1", "Gouda", "2801 JA", "NL"};
  XafExportRelation r;
  r.id = "K1";
  r.name = "Klant";
  r.tax_registration_country = "NL";
  r.street_address = {"Dorpsstraat 1", "Utrecht", "3511 AA", "NL"};
  r.bank_accounts = {{"NL91ABNA0417164300", std::nullopt}};
  d.relations = {r};
  d.ledger_accounts = {{"1300", "Debiteuren", storage::AccountType::Balance},
                       {"8000", "Omzet", storage::AccountType::ProfitLoss}};
  d.vat_codes = {{"H", "Hoog", std::nullopt, std::nullopt}};
  d.periods = {{3, "Maart", date("2024-03-01"), date("2024-03-31")}};
  XafExportTransaction t{42, "Factuur", 3, date("2024-03-15"), {}};
  // 121.00 on both sides keeps the booking balanced. A case that changes one amount changes the
  // other too, so that balancing to cents does not alter the expected figures.
  t.lines = {xaf_test_line("1", "1300", "121.00", D), xaf_test_line("2", "8000", "121.00", C)};
  d.journals = {{"VERK", "Verkoop", storage::JournalType::Sales, {t}}};
  return d;
}

// Joins the chunks handed to the sink into one string; returning true asks the writer to go on. A
// failure is recorded without ending the test, so the caller then gets whatever was written up to
// that point. The error message is only read when the expectation fails, which is why ok.error()
// is harmless on success.
std::string xaf_written(const XafExportData& d) {
  std::string out;
  auto ok = write_xaf_auditfile(d, [&](std::string_view chunk) {
    out += chunk;
    return true;
  });
  EXPECT_TRUE(ok) << ok.error().message;
  return out;
}

// Both helpers return references into the document's vectors and need a journal with a booking of
// two lines. Adding lines may move the vector's storage, so use the reference before a push_back,
// not across one.
XafExportLine& xaf_first_line(XafExportData& d) { return d.journals[0].transactions[0].lines[0]; }
XafExportLine& xaf_second_line(XafExportData& d) { return d.journals[0].transactions[0].lines[1]; }

// Each case changes a fresh copy of the small document, writes it, validates it and then looks for
// texts that must or must not occur anywhere in the output. Because the search covers the whole
// document, a text listed as absent may not come from another record either.
TEST(XafWriterTest, EachDocumentPassesTheSchemaAndWritesWhatItsFacetsAllow) {
  struct Case {
    std::string name;
    std::function<void(XafExportData&)> change;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // One character of two bytes in UTF-8. Fifty of them are 100 bytes, so a limit counted in bytes
  // would cut the name after 25 characters and the case would fail.
  const std::string e_acute = "\xC3\xA9";
  std::string fifty_e;
  for (int i = 0; i < 50; ++i) fifty_e += e_acute;
  const std::vector<Case> cases = {
      {"lower-case codes are upper-cased",
       [](XafExportData& d) {
         d.tax_registration_country = "nl";
         d.relations[0].tax_registration_country = "de";
         d.relations[0].street_address.country = "de";
       },
       {"<taxRegistrationCountry>NL</taxRegistrationCountry>",
        "<taxRegistrationCountry>DE</taxRegistrationCountry>", "<country>DE</country>"},
       {">nl<", ">de<"}},
      {"a relation without a country has no country elements",
       [](XafExportData& d) {
         d.relations[0].tax_registration_country = "";
         // A country name instead of a two-letter code: the element has to be left out, since
         // neither the name nor a cut-down form of it is a valid code.
         d.relations[0].street_address.country = "Nederland";
         // The company's address country is emptied as well, because the case expects no country
         // element in the whole document, not just none in the relation.
         d.street_address.country = "";
       },
       {"<custSupName>Klant</custSupName>"},
       {"<country>", "Nederland", "<taxRegistrationCountry></taxRegistrationCountry>"}},
      {"the company's required country falls back to NL",
       [](XafExportData& d) {
         d.tax_registration_country = "";
         d.street_address.country = "";
       },
       {"<taxRegistrationCountry>NL</taxRegistrationCountry>"},
       {}},
      {"amounts half to even at cents, totals the written sum",
       [](XafExportData& d) {
         // Ties go to the even cent: 10.005 becomes 10.00 and 10.015 becomes 10.02. Each side then
         // totals 10.00 + 10.02 = 20.02, the sum of the amounts as written. The unrounded sum
         // would show as 20.020, which is listed as absent.
         xaf_first_line(d).line.amount = dec("10.005");
         xaf_second_line(d).line.amount = dec("10.005");
         // The third and fourth lines mirror each other, so the booking still balances after
         // rounding and no cent has to be moved.
         XafExportLine more = xaf_test_line("3", "1300", "10.015", D);
         XafExportLine less = xaf_test_line("4", "8000", "10.015", C);
         d.journals[0].transactions[0].lines.push_back(more);
         d.journals[0].transactions[0].lines.push_back(less);
       },
       {"<amnt>10.00</amnt>", "<amnt>10.02</amnt>", "<totalDebit>20.02</totalDebit>",
        "<totalCredit>20.02</totalCredit>", "<linesCount>4</linesCount>"},
       {"10.005", "10.015", "20.020"}},
      {"names cut to fifty characters, not bytes",
       [&](XafExportData& d) { d.relations[0].name = fifty_e + "xyz"; },
       {"<custSupName>" + fifty_e + "</custSupName>"},
       {"xyz"}},
      {"characters XML 1.0 forbids are dropped, broken UTF-8 replaced",
       [](XafExportData& d) {
         // The literal is split after each escape because a hex escape takes in all hex digits
         // that follow: "\x01B" would be read as a single escape. The lone byte FF is not valid
         // UTF-8 and becomes U+FFFD, while U+FFFE (EF BF BE) is well-formed but not allowed in XML
         // 1.0 and disappears.
         d.journals[0].transactions[0].description =
             "A\x01"
             "B\x1F"
             "C\xFF"
             "D\xEF\xBF\xBE"
             "E";
         d.company_name = "Jansen & <Zn>";
       },
       {"<desc>ABC\xEF\xBF\xBD"
        "DE</desc>",
        "<companyName>Jansen &amp; &lt;Zn&gt;</companyName>"},
       {"\x01", "\x1F"}},
      {"no accounts: no general ledger at all",
       [](XafExportData& d) {
         // The journals go too, since their lines would otherwise name accounts that no longer
         // exist. With no lines left the totals are written as "0", not "0.00".
         d.ledger_accounts.clear();
         d.journals.clear();
       },
       {"<linesCount>0</linesCount>", "<totalDebit>0</totalDebit>"},
       {"generalLedger"}},
      {"a foreign line keeps its own amount and currency",
       [](XafExportData& d) {
         // The code is upper-cased and 131.456 is rounded to 131.46. The expected text includes
         // line breaks and indentation, so a change in the writer's layout breaks this case even
         // if the XML means the same.
         xaf_first_line(d).foreign = XafForeignAmount{"usd", dec("131.456")};
         // An unusable currency code must not reach the file. The document still has to pass the
         // schema with this line in it.
         xaf_second_line(d).foreign = XafForeignAmount{"XXX-not-a-code", dec("131.46")};
       },
       {"<currency>\n              <curCode>USD</curCode>\n              "
        "<curAmnt>131.46</curAmnt>"},
       {"XXX-not-a-code", "131.456"}},
      {"opening period 0 and a missing VAT account reference",
       [](XafExportData& d) {
         d.periods.insert(d.periods.begin(),
                          {0, "Openingsbalans", date("2024-01-01"), date("2024-01-01")});
         d.journals[0].transactions[0].period_number = 0;
         // Account 1520 is not among the document's ledger accounts, so the reference is dropped.
         // The reference to 1300 stays because that account is in the file.
         d.vat_codes[0].to_pay_account_id = "1520";
         d.vat_codes[0].to_claim_account_id = "1300";
       },
       {"<periodNumber>0</periodNumber>", "<vatToClaimAccID>1300</vatToClaimAccID>"},
       {"1520"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XafExportData d = xaf_small_document();
    c.change(d);
    const std::string doc = xaf_written(d);
    EXPECT_EQ(testing::xaf_schema_errors(doc, kWriteTestSchema), "");
    for (const std::string& s : c.present) EXPECT_NE(doc.find(s), std::string::npos) << s;
    for (const std::string& s : c.absent) EXPECT_EQ(doc.find(s), std::string::npos) << s;
    // Besides satisfying the schema, the output must be readable by the program's own reader. A
    // failure here ends the test, so later cases do not run.
    auto back = read_auditfile(doc);
    ASSERT_TRUE(back) << back.error().message;
  }
}

TEST(XafWriterTest, ALongIdentifierIsWrittenShortenedWhereverTheFileNamesIt) {
  // Ids stored before the system bounded them, and a scenario's company id.
  const std::string relation(36, 'r');
  // 40 characters, against a limit of 35. The other ids here are over it as well: 36 for the
  // relation and the VAT code, 40 for the journal and 37 for the company.
  const std::string account = "rekening-met-een-veel-te-lange-naam-1300";
  const std::string journal(40, 'j');
  const std::string vat(36, 'v');
  const std::string company = "acme__scn_20260101T000000Z_0123456789";
  XafExportData d = xaf_small_document();
  d.relations[0].id = relation;
  d.ledger_accounts[0].id = account;
  d.vat_codes[0].id = vat;
  // The same stored account id is used in three places: the account itself, this VAT reference and
  // a booking line. All three must be shortened to the same text, or the references in the file no
  // longer resolve.
  d.vat_codes[0].to_claim_account_id = account;
  d.journals[0].id = journal;
  d.company_ident = company;
  xaf_first_line(d).line.account_id = account;
  xaf_first_line(d).line.relation_id = relation;
  // Two long ids that begin alike stay two records.
  XafExportRelation twin = d.relations[0];
  // The twin equals the first id for 36 characters and differs only in the 37th. A plain cut at 35
  // would give both relations the same id.
  twin.id = relation + "2";
  d.relations.push_back(twin);
  // 35 characters of two bytes each are within the limit and stay as stored.
  std::string thirty_five_wide;
  // 35 characters but 70 bytes: an id at the limit must pass unchanged, which fails if the length
  // is taken in bytes.
  for (int i = 0; i < 35; ++i) thirty_five_wide += "\xC3\xA9";
  d.ledger_accounts[1].id = thirty_five_wide;
  xaf_second_line(d).line.account_id = thirty_five_wide;
  // Descriptions over what the system's own reading of a file holds them to.
  d.journals[0].transactions[0].description = std::string(1500, 'b');
  // Both descriptions, of 1500 and 1200 characters, are expected back at 999.
  xaf_first_line(d).line.description = std::string(1200, 'l');

  const std::string doc = xaf_written(d);
  EXPECT_EQ(testing::xaf_schema_errors(doc, kWriteTestSchema), "");
  // Searching the whole document for the full stored ids catches any single place where the writer
  // forgot to shorten one.
  for (const std::string& stored : {relation, account, journal, vat, company}) {
    EXPECT_EQ(doc.find(stored), std::string::npos) << stored;
  }
  EXPECT_NE(doc.find("<accID>" + thirty_five_wide + "</accID>"), std::string::npos);
  auto back = read_auditfile(doc);
  ASSERT_TRUE(back) << back.error().message;
  const ParsedAuditfile& file = *back;
  ASSERT_EQ(file.relations.size(), 2u);
  const std::string& written_relation = file.relations[0].id;
  EXPECT_EQ(code_point_count(written_relation), 35u);
  // The shortened id keeps the first 26 characters and a "~". With the total of 35 checked above,
  // that leaves 8 characters after the mark.
  EXPECT_TRUE(written_relation.starts_with(relation.substr(0, 26) + "~")) << written_relation;
  EXPECT_NE(file.relations[1].id, written_relation);
  ASSERT_EQ(file.transactions.size(), 1u);
  const ParsedTransaction& t = file.transactions[0];
  // From here on the checks compare references with the ids of the records they point to, as read
  // back, so they hold whatever the shortened text is.
  EXPECT_EQ(t.journal_id, file.journals.at(0).id);
  EXPECT_EQ(code_point_count(t.journal_id), 35u);
  EXPECT_EQ(t.lines.at(0).relation_id, written_relation);
  EXPECT_EQ(t.lines.at(0).account_id, file.ledger_accounts.at(0).id);
  EXPECT_EQ(file.vat_codes.at(0).to_claim_account_id, file.ledger_accounts.at(0).id);
  EXPECT_EQ(code_point_count(file.vat_codes.at(0).id), 35u);
  EXPECT_EQ(code_point_count(file.company_ident), 35u);
  EXPECT_EQ(t.description, std::string(999, 'b'));
  EXPECT_EQ(t.lines.at(0).description, std::string(999, 'l'));
}

// The key is the exact error message: a message id, then the field, its limit and the record
// concerned. Every value is one character over its limit (31 for 30, 36 for 35), except in the
// last case, where two ids collide.
TEST(XafWriterTest, AValueTheFileCannotShortenIsRefusedNamingItsRecordBeforeAnyOutput) {
  struct Case {
    std::string key;
    std::function<void(XafExportData&)> set;
  };
  const std::vector<Case> cases = {
      {"error.xaf.text_too_long|field=taxRegIdent&max=30&entity=company&id=acme",
       [](XafExportData& d) { d.tax_reg_ident = std::string(31, '1'); }},
      {"error.xaf.text_too_long|field=taxRegIdent&max=30&entity=relation&id=K1",
       [](XafExportData& d) { d.relations[0].tax_ident = std::string(31, '1'); }},
      {"error.xaf.text_too_long|field=bankAccNr&max=35&entity=relation&id=K1",
       [](XafExportData& d) { d.relations[0].bank_accounts[0].account_nr = std::string(36, '1'); }},
      {"error.xaf.text_too_long|field=bankIdCd&max=35&entity=relation&id=K 1",
       [](XafExportData& d) {
         // The "&" separates parameters in the message, so the one inside the id comes out as a
         // space: "K&1" is reported as "K 1".
         d.relations[0].id = "K&1";
         d.relations[0].bank_accounts[0].bank_id = std::string(36, 'B');
       }},
      // A shortened id that is another record's own is refused, not merged.
      {"error.xaf.text_too_long|field=custSupID&max=35&entity=relation&id=" + std::string(36, 'r'),
       [](XafExportData& d) {
         // Copied before the id changes, so that it is an otherwise ordinary second relation.
         XafExportRelation other = d.relations[0];
         d.relations[0].id = std::string(36, 'r');
         auto probe = d;
         probe.relations.resize(1);
         // The probe holds only the long id. Writing and reading it back yields the shortened
         // form, which the second relation then gets as its own stored id. This way the case does
         // not depend on how the shortening is computed.
         other.id = read_auditfile(xaf_written(probe))->relations.at(0).id;
         d.relations.push_back(other);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    XafExportData d = xaf_small_document();
    c.set(d);
    bool called = false;
    // The assignment also yields true, so the sink would let the writer continue. A flag still
    // false afterwards shows that the refusal came before the first chunk, and no receiver was
    // left with half a file.
    auto refused = write_xaf_auditfile(d, [&](std::string_view) { return called = true; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, storage::DomainError::Kind::Validation);
    EXPECT_EQ(refused.error().message, c.key);
    EXPECT_FALSE(called);
    // The check on its own must refuse the same data, so a caller can learn of the problem before
    // it starts sending output.
    EXPECT_FALSE(check_xaf_export(d));
  }
}

TEST(XafWriterTest, TheChunksMakeTheSameDocumentAndAStoppedSinkFails) {
  XafExportData d = xaf_small_document();
  // The extra relations, R0 to R2999, make the document large enough to need more than one chunk.
  // Both halves of the test rely on that.
  for (int i = 0; i < 3000; ++i) {
    XafExportRelation r = d.relations[0];
    r.id = "R" + std::to_string(i);
    d.relations.push_back(r);
  }
  const std::string whole = xaf_written(d);
  auto totals = check_xaf_export(d);
  ASSERT_TRUE(totals);
  // The pulling form takes the totals from check_xaf_export, so the check has to succeed first. It
  // shares ownership of the data through the pointer, so the source does not depend on the local d
  // staying alive.
  XafChunkSource next = xaf_auditfile_chunks(std::make_shared<const XafExportData>(d), *totals);
  std::string joined;
  int chunks = 0;
  while (auto chunk = next()) {
    joined += *chunk;
    ++chunks;
  }
  EXPECT_EQ(joined, whole);
  EXPECT_GT(chunks, 1);
  EXPECT_TRUE(whole.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<auditfile xmlns="));
  EXPECT_TRUE(whole.ends_with("\n</auditfile>"));

  int calls = 0;
  // The sink accepts the first chunk (1 < 2) and refuses the second (2 < 2 is false). The count
  // staying at 2 shows that the writer does not call it again after a refusal.
  auto stopped = write_xaf_auditfile(d, [&](std::string_view) { return ++calls < 2; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "XML write error: the receiver stopped");
  EXPECT_EQ(calls, 2);
}

// For a booking with base amounts, the line's amount becomes the base amount and the original goes
// to the foreign part: 100.00 USD is mapped to 92.13 with USD 100.00 beside it. The second booking
// has neither, so its amount passes through and no foreign part is set.
TEST(XafWriterTest, AStoredLineIsWrittenInTheBaseCurrency) {
  storage::Transaction usd = testing::booking("VERK", "2024-03-15", "Export",
                                              {{"1300", "100.00", D}, {"8000", "100.00", C}});
  usd.id = 7;
  usd.currency = "USD";
  usd.lines[0].base_amount = dec("92.13");
  usd.lines[1].base_amount = dec("92.13");
  storage::Transaction eur = testing::booking("VERK", "2024-03-16", "Binnenland",
                                              {{"1300", "50.005", D}, {"8000", "50.005", C}});
  eur.id = 8;
  const storage::Transaction both[] = {usd, eur};
  const std::vector<XafExportTransaction> mapped = map_transactions_to_xaf(both);
  ASSERT_EQ(mapped.size(), 2u);
  EXPECT_EQ(mapped[0].nr, 7);
  EXPECT_EQ(mapped[0].lines[0].line.amount, dec("92.13"));
  EXPECT_EQ(mapped[0].lines[0].foreign, (XafForeignAmount{"USD", dec("100.00")}));
  EXPECT_EQ(mapped[1].lines[1].line.amount, dec("50.005"));  // rounded when written
  EXPECT_EQ(mapped[1].lines[1].line.line_nr, "2");
  EXPECT_FALSE(mapped[1].lines[1].foreign);
}

// Each line rounded to cents on its own, and the difference that leaves a
// balanced booking given a cent at a time to the lines rounded most toward
// it: every written booking balances, each line within a cent of its amount.
TEST(XafWriterTest, EveryWrittenBookingBalancesInCents) {
  // In the first case 0.015, 0.005 and 0.010 round to 0.02, 0.00 and 0.01, leaving the debit a
  // cent too high. The debit, rounded up by half a cent, goes back to 0.01. In the fifth, three
  // debits of 0.004 round to nothing against a credit of 0.01, so the first of these equals is
  // raised to 0.01. The fourth already balances at 1.00 after rounding and stays as it is.
  const struct {
    std::vector<testing::LineSpec> lines;
    std::string written;
  } cases[] = {
      {{{"1300", "0.015", D}, {"8000", "0.005", C}, {"8010", "0.010", C}}, "0.01 0.00 0.01"},
      {{{"1300", "50.005", D}, {"8000", "50.005", C}}, "50.00 50.00"},
      {{{"1300", "1.00", D}, {"8000", "0.333", C}, {"8000", "0.333", C}, {"8000", "0.334", C}},
       "1.00 0.33 0.33 0.34"},
      {{{"1300", "0.335", D}, {"1300", "0.345", D}, {"1300", "0.325", D}, {"8000", "1.005", C}},
       "0.34 0.34 0.32 1.00"},
      {{{"1300", "0.004", D}, {"1300", "0.004", D}, {"1300", "0.004", D}, {"8000", "0.012", C}},
       "0.01 0.00 0.00 0.01"},
      {{{"1300", "0.006", D}, {"1300", "0.006", D}, {"8000", "0.012", C}}, "0.00 0.01 0.01"},
  };
  for (const auto& c : cases) {
    storage::Transaction t = testing::booking("MEM", "2024-03-15", "x", {});
    for (const testing::LineSpec& spec : c.lines) {
      storage::TransactionLine l;
      // Numbers run from 1: the size is taken before the line is added.
      l.line_nr = static_cast<std::int64_t>(t.lines.size() + 1);
      l.account_id = spec.account_id;
      l.effective_date = t.date;
      l.amount = dec(spec.amount);
      l.debit_credit = spec.side;
      t.lines.push_back(std::move(l));
    }
    const storage::Transaction one[] = {t};
    const std::vector<XafExportTransaction> mapped = map_transactions_to_xaf(one);
    ASSERT_EQ(mapped.size(), 1u);
    // The amounts come in the order of the booking's lines, and the loop below relies on that to
    // pair each one with its original by index.
    const std::vector<core::Decimal> amounts = xaf_written_amounts(mapped[0]);
    std::string text;
    core::Decimal balance;
    for (std::size_t i = 0; i < amounts.size(); ++i) {
      text += (text.empty() ? "" : " ") + amounts[i].to_string();
      // Debits count as positive and credits as negative, so a balanced booking ends at exactly
      // zero. Decimal arithmetic leaves no tolerance to choose.
      balance += t.lines[i].debit_credit == D ? amounts[i] : -amounts[i];
      // Strictly less than a cent: a line may be rounded the other way, but not moved a whole cent
      // from its amount.
      EXPECT_LT((amounts[i] - t.lines[i].amount).abs(), dec("0.01")) << c.written;
    }
    EXPECT_EQ(text, c.written);
    EXPECT_TRUE(balance.is_zero()) << c.written;
  }
}

// Adds nothing to the ledger fixture; it gives these database tests a suite name of their own.
class XafAssembleTest : public testing::LedgerTest {};

TEST_F(XafAssembleTest, TheYearIsGatheredAsStoredInTheBaseCurrency) {
  add_company("april", "April BV");
  // The tax country is stored in lower case on purpose. Gathering must return it as stored, and
  // only the writer turns it into NL, which the end of the test checks.
  exec(
      "UPDATE companies SET tax_ident = 'NL001234567B01', tax_registration_country = 'nl', "
      "street = 'Markt 1', city = 'Gouda', postal_code = '2801 JA', country = 'NL' "
      "WHERE id = 'april'");
  // A fiscal year starting in April makes 2024 run into 2025, and a default currency other than
  // the base currency shows which of the two the export uses. The settings are stored before the
  // periods are created below.
  exec(
      "INSERT INTO settings (company_id, key, value) VALUES ('april', "
      "'fiscal_year_start_month', '4'), ('april', 'default_currency', 'USD')");
  ASSERT_TRUE(storage::ensure_fiscal_periods(db(), "april", 2024));
  exec(
      "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
      "('april', '1100', 'Bank', 'Balance'), ('april', '8000', 'Omzet', 'ProfitLoss')");
  // The only booking in LEEG belongs to fiscal year 2025, so this journal has to be missing from
  // the 2024 export.
  exec(
      "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
      "('april', 'VERK', 'Verkoop', 'Sales'), ('april', 'BEGIN', 'Begin', 'Opening'), "
      "('april', 'LEEG', 'Leeg', 'Memorial')");
  // Opening (period 0), a dollar sale, one held back and one of next year.
  struct Stored {
    std::int64_t id;
    const char* journal;
    int year;
    int period;
    const char* day;
    // Null stands for a booking in euros, which is also stored without a base amount.
    const char* currency;
    int posted;
  };
  // Periods count from April, so May is period 2 and June is period 3. Bookings 3 and 4 each
  // differ from an exported one in a single respect that matters: one is not posted, the other is
  // in another fiscal year.
  const Stored bookings[] = {{1, "BEGIN", 2024, 0, "2024-04-01", nullptr, 1},
                             {2, "VERK", 2024, 2, "2024-05-10", "USD", 1},
                             {3, "VERK", 2024, 3, "2024-06-10", nullptr, 0},
                             {4, "LEEG", 2025, 1, "2025-04-10", nullptr, 1}};
  for (const Stored& b : bookings) {
    exec(
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
        "fiscal_year, date, currency, is_posted) VALUES ('april', ?1, ?2, 'boeking', ?3, ?4, "
        "?5, ?6, ?7)",
        {b.id, std::string(b.journal), std::int64_t{b.period}, std::int64_t{b.year},
         std::string(b.day), std::string(b.currency ? b.currency : "EUR"), std::int64_t{b.posted}});
    // Both lines share the same parameters, so each booking balances in its own currency and in
    // the base currency. A dollar booking gets 92.13 as base amount, a euro booking gets NULL.
    exec(
        "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
        "effective_date, description, amount, debit_credit, base_amount) VALUES "
        "('april', ?1, 1, '1100', ?2, 'r', '100.00', 'Debit', ?3), "
        "('april', ?1, 2, '8000', ?2, 'r', '100.00', 'Credit', ?3)",
        {b.id, std::string(b.day),
         b.currency ? storage::Value(std::string("92.13")) : storage::Value(storage::Null{})});
  }

  auto data = assemble_xaf_export(*pool(), "april", 2024);
  ASSERT_TRUE(data) << data.error().message;
  EXPECT_EQ(data->start_date, date("2024-04-01"));
  EXPECT_EQ(data->end_date, date("2025-03-31"));
  EXPECT_EQ(data->currency, "EUR");  // the base currency, not default_currency
  EXPECT_EQ(data->company_name, "April BV");
  EXPECT_EQ(data->tax_reg_ident, "NL001234567B01");
  EXPECT_EQ(data->tax_registration_country, "nl");
  EXPECT_EQ(data->street_address, (storage::Address{"Markt 1", "Gouda", "2801 JA", "NL"}));
  // Twelve months and the opening period 0, which comes first and starts on the first day of the
  // fiscal year.
  ASSERT_EQ(data->periods.size(), 13u);
  EXPECT_EQ(data->periods[0].number, 0);
  EXPECT_EQ(data->periods[0].start_date, date("2024-04-01"));
  ASSERT_EQ(data->journals.size(), 2u);
  EXPECT_EQ(data->journals[0].id, "BEGIN");
  ASSERT_EQ(data->journals[1].transactions.size(), 1u);  // the held booking stays out
  const XafExportLine& usd = data->journals[1].transactions[0].lines[0];
  EXPECT_EQ(usd.line.amount, dec("92.13"));
  ASSERT_TRUE(usd.foreign);
  EXPECT_EQ(usd.foreign->currency, "USD");
  EXPECT_EQ(usd.foreign->amount, dec("100.00"));
  EXPECT_FALSE(data->journals[0].transactions[0].lines[0].foreign);

  const std::string doc = xaf_written(*data);
  EXPECT_EQ(testing::xaf_schema_errors(doc, kWriteTestSchema), "");
  EXPECT_NE(doc.find("<taxRegistrationCountry>NL</taxRegistrationCountry>"), std::string::npos);
  // The opening booking's 100.00 plus the dollar sale's 92.13. Counting the sale in dollars would
  // give 200.00, and letting in the held booking or next year's would add another 100.00.
  EXPECT_NE(doc.find("<totalDebit>192.13</totalDebit>"), std::string::npos);
}

TEST_F(XafAssembleTest, NoRowsAreLeftOutOfALargeCompany) {
  // The recursion stops once i reaches 100001, so it inserts that many relations, one more than a
  // round cap of 100000 would let through.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100001) "
      "INSERT INTO relations (company_id, id, name) SELECT 'default', printf('R%06d', i), 'R' "
      "FROM n");
  auto data = assemble_xaf_export(*pool(), "default", testing::kYear);
  ASSERT_TRUE(data) << data.error().message;
  EXPECT_EQ(data->relations.size(), 100002u);  // with the fixture's DEB001
}

}  // namespace
}  // namespace tallvane::xaf
