/*
 * Checks the CAMT.053 reader against sample bank files and against small documents built in the
 * code. The samples show that different schema versions and bank habits read into the expected
 * statements, and where a file's figures allow it the entries are added up against its balances.
 * The built documents each isolate a rule: signs, counterparties, dates, fallbacks and the exact
 * error texts. Tests go through parse_camt_ok when a document should read and through
 * parse_camt_error when it should not, so an unexpected outcome is reported with its message.
 */
#include "import_export/bank/camt053.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

namespace bank = tallvane::import_export::bank;
using tallvane::core::Date;
using tallvane::core::Decimal;

// Reads in binary mode, so that a byte-order mark or a carriage return reaches the parser
// unchanged. A missing file gives an empty text, which is reported here with its path; the test
// then continues with that empty text.
std::string read_camt_sample(const std::string& relative) {
  const std::filesystem::path path =
      std::filesystem::path(TALLVANE_SOURCE_DIR) / "tests" / "data" / "camt053" / relative;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  EXPECT_FALSE(out.str().empty()) << path;
  return out.str();
}

// Dereferenced without a check, as in camt_day below: for valid literals only.
Decimal camt_dec(std::string_view text) { return *Decimal::parse(text); }
Date camt_day(std::string_view text) { return *Date::parse(text); }

// Closing minus opening against the signed sum of the entries.
void expect_camt_balances_add_up(const bank::BankStatement& s) {
  // Entry amounts carry no sign, so the direction decides between adding and subtracting. A
  // statement from 27.00 to 20.00 with one debit of 7.00 gives -7.00 on both sides.
  Decimal sum;
  for (const bank::BankEntry& e : s.entries) {
    sum = e.credit_debit == bank::CreditDebit::Credit ? sum + e.amount : sum - e.amount;
  }
  EXPECT_EQ(s.closing_balance - s.opening_balance, sum) << s.account_iban;
}

// A statement around `entries`, with namespaces as banks write them.
std::string camt_doc(std::string_view entries, std::string_view statement_extra = "") {
  // Supplies the account, which a statement can't do without, and puts `statement_extra` before
  // the entries, where balances and the period belong. The texts go in unescaped, so a test can
  // pass broken markup as well.
  return std::string(
             "<?xml version='1.0' encoding='UTF-8'?>\n"
             "<Document xmlns='urn:iso:std:iso:20022:tech:xsd:camt.053.001.02' "
             "xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'><BkToCstmrStmt><Stmt>"
             "<Acct><Id><IBAN>NL91ABNA0417164300</IBAN></Id></Acct>") +
         std::string(statement_extra) + std::string(entries) + "</Stmt></BkToCstmrStmt></Document>";
}

// The amount is fixed at 10.00, which tests of balances count on. `booking` is the content of
// BookgDt rather than a date, so a test can give a DtTm instead of a Dt, or nothing at all.
std::string camt_entry(std::string_view direction, std::string_view inside = "",
                       std::string_view booking = "<Dt>2024-03-01</Dt>") {
  return "<Ntry><Amt Ccy='EUR'>10.00</Amt><CdtDbtInd>" + std::string(direction) +
         "</CdtDbtInd><BookgDt>" + std::string(booking) + "</BookgDt>" + std::string(inside) +
         "</Ntry>";
}

// A failed parse is recorded with its message and gives a file without statements. Callers must
// therefore check the size or use at(0), which throws, before they touch a statement.
bank::BankStatementFile parse_camt_ok(const std::string& doc) {
  auto r = bank::parse_camt053(doc);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? *r : bank::BankStatementFile{};
}

// An unexpected success returns a text that matches no expected message, so the caller's
// comparison fails and shows why. The kind of error is checked here once for all failure tests.
std::string parse_camt_error(const std::string& doc) {
  auto r = bank::parse_camt053(doc);
  if (r) return "(read without error)";
  EXPECT_EQ(r.error().kind, tallvane::storage::DomainError::Kind::Import);
  return r.error().message;
}

// Expected values of one sample. The amounts are texts, so that the number of decimals is compared
// too; what the samples share, such as the currency and the date, stands in the loop.
struct GenkgoCase {
  const char* file;
  const char* iban;
  const char* opening;
  const char* closing;
  const char* amount;
  bank::CreditDebit direction;
  std::optional<std::string> counterparty;
  std::optional<std::string> reference;
};

TEST(Camt053, EveryGenkgoVersionReads) {
  const auto credit = bank::CreditDebit::Credit;
  // An empty IBAN stands for an account that the sample identifies in another way or not at all.
  // The balances are expected as the files give them: in the first sample 18.15 + 8.85 makes 27.00
  // while the closing balance is -27.00, so the add-up check of the other tests would fail here.
  const GenkgoCase cases[] = {
      {"camt053.v2.minimal.xml", "NL26VAYB8060476890", "18.15", "-27.00", "8.85", credit,
       "NAME NAME", "4654654654654654"},
      {"camt053.v2.minimal.ultimate.xml", "NL26VAYB8060476890", "18.15", "-27.00", "8.85", credit,
       std::nullopt, "4654654654654654"},
      {"camt053.v2.with-party-ids.xml", "NL26VAYB8060476890", "18.15", "-27.00", "8.85", credit,
       "NAME NAME", "4654654654654654"},
      {"camt053.v2.five.decimals.xml", "NL26VAYB8060476890", "18.150", "27.050", "8.850", credit,
       std::nullopt, std::nullopt},
      {"camt053.v2.all-balance-types.xml", "", "1.01", "4.04", "8.850", credit, std::nullopt,
       std::nullopt},
      {"camt053.v2.with-account-name.xml", "CH2801234000123456789", "0", "0", "8.85", credit,
       std::nullopt, std::nullopt},
      {"camt053.v3.xml", "", "18.15", "-27.00", "8.85", credit, "NAME NAME", "4654654654654654"},
      {"camt053.v4.xml", "", "18.15", "-27.00", "8.85", credit, "NAME NAME", "4654654654654654"},
      {"camt053.v8.xml", "", "18.15", "-27.00", "8.85", credit, "NAME NAME", "4654654654654654"},
  };
  for (const GenkgoCase& c : cases) {
    // Names the sample in a failure message; without it a failed check in the loop would not tell
    // which file it concerns.
    SCOPED_TRACE(c.file);
    const auto file = parse_camt_ok(read_camt_sample(std::string("genkgo-camt/") + c.file));
    EXPECT_EQ(file.source_format, bank::SourceFormat::Camt053);
    // Guards the index below. A failure here ends the whole test, so later samples are not tried.
    ASSERT_EQ(file.statements.size(), 1u);
    const bank::BankStatement& s = file.statements[0];
    EXPECT_EQ(s.account_iban, c.iban);
    EXPECT_EQ(s.currency, "EUR");
    // Compared as text because "18.150" must keep its three decimals; an equal value with another
    // scale would not do.
    EXPECT_EQ(s.opening_balance.to_string(), c.opening);
    EXPECT_EQ(s.closing_balance.to_string(), c.closing);
    ASSERT_EQ(s.entries.size(), 1u);
    const bank::BankEntry& e = s.entries[0];
    EXPECT_EQ(e.amount.to_string(), c.amount);
    EXPECT_EQ(e.credit_debit, c.direction);
    EXPECT_EQ(e.date, camt_day("2014-12-31"));
    EXPECT_EQ(e.counterparty_name, c.counterparty);
    EXPECT_EQ(e.reference, c.reference);
    // With a single entry, both ends of the period are its booking date.
    EXPECT_EQ(s.from_date, camt_day("2014-12-31"));
    EXPECT_EQ(s.to_date, camt_day("2014-12-31"));
  }
}

TEST(Camt053, GenkgoDetails) {
  const auto v8 = parse_camt_ok(read_camt_sample("genkgo-camt/camt053.v8.xml"));
  ASSERT_EQ(v8.statements.size(), 1u);
  EXPECT_EQ(v8.statements[0].account_name, "FINPETROL");
  const bank::BankEntry& e8 = v8.statements[0].entries.at(0);
  // The value date is read apart from the booking date, which is 2014-12-31 for this same entry.
  EXPECT_EQ(e8.value_date, camt_day("2015-01-02"));
  EXPECT_EQ(e8.counterparty_iban, "NL56AGDH9619008421");
  EXPECT_EQ(e8.transaction_type, "PMNT");
  EXPECT_EQ(e8.entry_id, "AAAASESS-FP-CN_98765/01");

  const auto v3 = parse_camt_ok(read_camt_sample("genkgo-camt/camt053.v3.xml"));
  EXPECT_EQ(v3.statements.at(0).entries.at(0).counterparty_bic, "KREDBEBB");

  const auto multi = parse_camt_ok(read_camt_sample("genkgo-camt/camt053.v2.multi.statement.xml"));
  ASSERT_EQ(multi.statements.size(), 2u);
  // The second statement has balances of its own: 27.00 - 7.00 = 20.00. Nothing is carried over
  // from the first one.
  EXPECT_EQ(multi.statements[1].opening_balance.to_string(), "27.00");
  EXPECT_EQ(multi.statements[1].closing_balance.to_string(), "20.00");
  const bank::BankEntry& debit = multi.statements[1].entries.at(0);
  EXPECT_EQ(debit.credit_debit, bank::CreditDebit::Debit);
  // A debit keeps a positive amount; credit_debit alone tells that money went out.
  EXPECT_EQ(debit.amount.to_string(), "7.00");
  EXPECT_EQ(debit.counterparty_name, "Company Name 2");
  EXPECT_EQ(debit.description, "Transaction Description 2");
  for (const auto& s : multi.statements) expect_camt_balances_add_up(s);

  // A group header without statements reads as no statements.
  EXPECT_TRUE(
      parse_camt_ok(read_camt_sample("genkgo-camt/camt053.v2.wrong.xml")).statements.empty());

  // A booked balance dated by DtTm and no entries: the period stays unknown.
  const auto dttm = parse_camt_ok(read_camt_sample("genkgo-camt/camt53.only-Dt-with-DtTm.xml"));
  ASSERT_EQ(dttm.statements.size(), 1u);
  EXPECT_EQ(dttm.statements[0].opening_balance.to_string(), "5442.09000");
  EXPECT_TRUE(dttm.statements[0].entries.empty());
  // The date on the balance isn't taken for the period, and there are no entries to derive one
  // from.
  EXPECT_FALSE(dttm.statements[0].from_date.has_value());
  EXPECT_FALSE(dttm.statements[0].to_date.has_value());
}

TEST(Camt053, AbnAmroDayStatement) {
  const auto file =
      parse_camt_ok(read_camt_sample("moiristo-camt/abnamro-camt053-dagafschrift.xml"));
  ASSERT_EQ(file.statements.size(), 1u);
  const bank::BankStatement& s = file.statements[0];
  EXPECT_EQ(s.account_iban, "NL77ABNA0574908765");
  EXPECT_EQ(s.opening_balance, camt_dec("1000.01"));
  EXPECT_EQ(s.closing_balance, camt_dec("100.01"));
  ASSERT_EQ(s.entries.size(), 13u);
  expect_camt_balances_add_up(s);
  // The period runs from the earliest to the latest booking date, whatever the order in the file.
  // The last entry, checked below, is dated 2012-04-02, which is the start of the period and not
  // its end.
  EXPECT_EQ(s.from_date, camt_day("2012-04-02"));
  EXPECT_EQ(s.to_date, camt_day("2013-04-02"));

  // No details: the additional entry text is the description.
  EXPECT_EQ(s.entries[0].description, "11.11.111.111 Naam Adres 7 2960 Dorp");
  EXPECT_FALSE(s.entries[0].counterparty_name.has_value());
  // Incoming SEPA transfer: the debtor is the other party; its bank sits under RltdAgts.
  const bank::BankEntry& sct = s.entries[1];
  EXPECT_EQ(sct.credit_debit, bank::CreditDebit::Credit);
  EXPECT_EQ(sct.counterparty_name, "NAAM");
  EXPECT_EQ(sct.counterparty_iban, "NL46ABNA0499998748");
  EXPECT_EQ(sct.counterparty_bic, "ABNANL2A");
  EXPECT_EQ(sct.description, "OMSCHRIJVING");
  EXPECT_EQ(sct.entry_id, "3095D4322561459S0PS");
  EXPECT_EQ(sct.transaction_type, "PMNT");
  // Acceptgiro: structured reference, description from the entry text.
  EXPECT_EQ(s.entries[2].reference, "1234567812345678");
  // Outgoing transfer: the creditor is the other party.
  const bank::BankEntry& out = s.entries[5];
  EXPECT_EQ(out.credit_debit, bank::CreditDebit::Debit);
  EXPECT_EQ(out.counterparty_name, "Naam");
  EXPECT_EQ(out.counterparty_iban, "NL87SNSB0941352955");
  EXPECT_EQ(out.counterparty_bic, "SNSBNL2A");
  // The last one, a returned direct debit.
  const bank::BankEntry& last = s.entries[12];
  // The amount has no sign, even for a return; the debit direction lowers the balance by 921.00.
  EXPECT_EQ(last.amount, camt_dec("921.00"));
  EXPECT_EQ(last.credit_debit, bank::CreditDebit::Debit);
  EXPECT_EQ(last.counterparty_iban, "NL27ABNA0592326340");
  EXPECT_EQ(last.date, camt_day("2012-04-02"));
}

TEST(Camt053, DeVolksbankExports) {
  // Starts with a byte-order mark.
  const auto single = parse_camt_ok(read_camt_sample("ing2ofx-sns/sns-SNS_Enkele.xml"));
  ASSERT_EQ(single.statements.size(), 1u);
  const bank::BankStatement& s = single.statements[0];
  EXPECT_EQ(s.account_iban, "NL20LPLN0892606304");
  // Both balances are 250, yet their texts differ: each keeps the scale written in the file. The
  // three entries must therefore cancel out, which the add-up check below confirms.
  EXPECT_EQ(s.opening_balance.to_string(), "250");
  EXPECT_EQ(s.closing_balance.to_string(), "250.00");
  ASSERT_EQ(s.entries.size(), 3u);
  expect_camt_balances_add_up(s);
  EXPECT_EQ(s.entries[0].amount.to_string(), "0.75");
  EXPECT_EQ(s.entries[0].credit_debit, bank::CreditDebit::Debit);
  EXPECT_EQ(s.entries[0].description, "Kosten extra betaalpas met nr. 005");
  EXPECT_EQ(s.entries[2].credit_debit, bank::CreditDebit::Credit);
  EXPECT_EQ(s.entries[2].counterparty_name, "a Acchouder 1a, a Acchouder 2");
  EXPECT_EQ(s.entries[2].counterparty_iban, "NL94COBA0678011583");
  EXPECT_EQ(s.entries[2].counterparty_bic, "INGBNL2A");

  const auto history = parse_camt_ok(read_camt_sample("ing2ofx-sns/sns-transactie-historie.xml"));
  ASSERT_EQ(history.statements.size(), 4u);
  // Counted over the four statements together: 4 of the 9 entries belong to the last one, which
  // leaves 5 for the other three.
  std::size_t entries = 0;
  for (const auto& st : history.statements) {
    expect_camt_balances_add_up(st);
    entries += st.entries.size();
  }
  EXPECT_EQ(entries, 9u);
  const bank::BankStatement& fund = history.statements[3];
  EXPECT_EQ(fund.account_iban, "NL38RABO0192584529");
  ASSERT_EQ(fund.entries.size(), 4u);
  EXPECT_EQ(fund.from_date, camt_day("2023-05-05"));
  EXPECT_EQ(fund.to_date, camt_day("2023-05-09"));
  // Two Ustrd lines, joined by a space.
  EXPECT_EQ(fund.entries[0].description,
            "Voor u gekocht via Euronext Fund Services: 6,3042 Participaties ASN Duurzaam "
            "Mixfonds Neutraal aEUR 57,70. Valutadatum: 11/05/2023. Positie na transactie: "
            "434,2441 ASN Duurzaam Mixfonds Neutraal. (Trans.nr. 24712542)");
  EXPECT_EQ(fund.entries[0].amount.to_string(), "363.75");
}

TEST(Camt053, OtherPublicSamplesBalance) {
  for (const char* name :
       {"moiristo-camt/camt_germany_01.xml", "moiristo-camt/camt_switzerland_01.xml",
        "ofxstatement-iso20022/simple.xml", "ofxstatement-iso20022/camt053.xml"}) {
    SCOPED_TRACE(name);
    const auto file = parse_camt_ok(read_camt_sample(name));
    ASSERT_FALSE(file.statements.empty());
    // Compares balances with entries without fixed figures, so an entry that is skipped or given
    // the wrong sign shows as a difference.
    for (const auto& s : file.statements) expect_camt_balances_add_up(s);
  }
  // Booking dates with a zone ("2017-04-01+02:00") read as their date.
  const auto swiss = parse_camt_ok(read_camt_sample("ofxstatement-iso20022/davider80.xml"));
  ASSERT_EQ(swiss.statements.size(), 1u);
  // parse_camt_ok fails on a date that can't be read, so 16 entries also means 16 accepted dates.
  // A zone after the date is allowed, whereas a time after it in Dt is refused, as the Failures
  // test shows.
  EXPECT_EQ(swiss.statements[0].entries.size(), 16u);
}

TEST(Camt053, TheDamagedFileFailsAtItsMismatchedEndTag) {
  // The file fails as a whole: the statements and entries before the damage are not returned, so
  // an import can't take in half a file.
  EXPECT_EQ(parse_camt_error(read_camt_sample("moiristo-camt/camt_error.xml")),
            "CAMT.053 parse error: ill-formed document: expected `</Rsn>`, but `</RtrInf>` was "
            "found");
}

TEST(Camt053, BalancesCarryTheirSign) {
  // OPBD is the opening and CLBD the closing balance, both marked DBIT and so read as negative.
  // With the default credit entry the sum holds: -50.00 + 10.00 = -40.00.
  const std::string balances =
      "<Bal><Tp><CdOrPrtry><Cd>OPBD</Cd></CdOrPrtry></Tp><Amt Ccy='EUR'>50.00</Amt>"
      "<CdtDbtInd>DBIT</CdtDbtInd></Bal>"
      "<Bal><Tp><CdOrPrtry><Cd>CLBD</Cd></CdOrPrtry></Tp><Amt Ccy='EUR'>40.00</Amt>"
      "<CdtDbtInd>DBIT</CdtDbtInd></Bal>";
  const auto file = parse_camt_ok(camt_doc(camt_entry("CRDT"), balances));
  ASSERT_EQ(file.statements.size(), 1u);
  EXPECT_EQ(file.statements[0].opening_balance.to_string(), "-50.00");
  EXPECT_EQ(file.statements[0].closing_balance.to_string(), "-40.00");
  expect_camt_balances_add_up(file.statements[0]);
}

TEST(Camt053, CounterpartyFollowsTheDirection) {
  // Names both parties with their accounts and banks, and goes unchanged into a credit and a debit
  // entry, so the direction alone decides which side is picked. One bank code is written as BIC
  // and the other as BICFI; both element names are read.
  const std::string parties =
      "<NtryDtls><TxDtls><RltdPties>"
      "<Dbtr><Nm>Klant BV</Nm></Dbtr><DbtrAcct><Id><IBAN>NL02RABO0123456789</IBAN></Id></DbtrAcct>"
      "<Cdtr><Nm>Eigen Bedrijf</Nm></Cdtr><CdtrAcct><Id><IBAN>NL91ABNA0417164300</IBAN></Id>"
      "</CdtrAcct></RltdPties><RltdAgts><DbtrAgt><FinInstnId><BIC>RABONL2U</BIC></FinInstnId>"
      "</DbtrAgt><CdtrAgt><FinInstnId><BICFI>ABNANL2A</BICFI></FinInstnId></CdtrAgt></RltdAgts>"
      "</TxDtls></NtryDtls>";
  const auto file =
      parse_camt_ok(camt_doc(camt_entry("CRDT", parties) + camt_entry("DBIT", parties)));
  const auto& entries = file.statements.at(0).entries;
  ASSERT_EQ(entries.size(), 2u);
  // On a credit the debtor paid, so he is the other party.
  EXPECT_EQ(entries[0].counterparty_name, "Klant BV");
  EXPECT_EQ(entries[0].counterparty_iban, "NL02RABO0123456789");
  EXPECT_EQ(entries[0].counterparty_bic, "RABONL2U");
  // On a debit the creditor was paid, so the same details now give the other side.
  EXPECT_EQ(entries[1].counterparty_name, "Eigen Bedrijf");
  EXPECT_EQ(entries[1].counterparty_iban, "NL91ABNA0417164300");
  EXPECT_EQ(entries[1].counterparty_bic, "ABNANL2A");
}

TEST(Camt053, EmptyStatementPeriodComesFromFrToDtOrIsNull) {
  // Without entries the period comes from FrToDt. The date is cut from the text as written,
  // without conversion to UTC: midnight on 1 March at +01:00 is still 29 February in UTC, yet the
  // result is 1 March.
  const auto with_period = parse_camt_ok(
      camt_doc("",
               "<FrToDt><FrDtTm>2024-03-01T00:00:00+01:00</FrDtTm><ToDtTm>2024-03-31T23:59:59+01:00"
               "</ToDtTm></FrToDt>"));
  EXPECT_EQ(with_period.statements.at(0).from_date, camt_day("2024-03-01"));
  EXPECT_EQ(with_period.statements.at(0).to_date, camt_day("2024-03-31"));
  const auto without = parse_camt_ok(camt_doc(""));
  EXPECT_FALSE(without.statements.at(0).from_date.has_value());
  EXPECT_FALSE(without.statements.at(0).to_date.has_value());
}

TEST(Camt053, NamespacesAreMatchedByLocalNameAndTextIsLeftWhole) {
  // Uses a prefix on all elements, and a text that looks like a namespace declaration. Removing
  // namespaces by editing the raw document would damage that text; matching on local names leaves
  // it alone.
  const std::string doc =
      "<c:Document xmlns:c='urn:iso:std:iso:20022:tech:xsd:camt.053.001.02'><c:BkToCstmrStmt>"
      "<c:Stmt><c:Acct><c:Id><c:IBAN>NL91ABNA0417164300</c:IBAN></c:Id></c:Acct>"
      "<c:Ntry><c:Amt Ccy='EUR'>1.50</c:Amt><c:CdtDbtInd>CRDT</c:CdtDbtInd>"
      "<c:BookgDt><c:Dt>2024-03-01</c:Dt></c:BookgDt>"
      "<c:AddtlNtryInf>order xmlns=\"42\" paid</c:AddtlNtryInf></c:Ntry>"
      "</c:Stmt></c:BkToCstmrStmt></c:Document>";
  const auto file = parse_camt_ok(doc);
  const auto& e = file.statements.at(0).entries.at(0);
  EXPECT_EQ(e.amount.to_string(), "1.50");
  EXPECT_EQ(e.description, "order xmlns=\"42\" paid");
}

TEST(Camt053, SchemaValidRepeatsRead) {
  // Shows what happens to repeats: the remittance lines within one transaction are joined, the
  // first structured reference wins, and the second NtryDtls is ignored.
  const std::string details =
      "<NtryDtls><TxDtls><RmtInf><Ustrd>first line</Ustrd><Ustrd>second line</Ustrd>"
      "<Strd><CdtrRefInf><Ref>REF-1</Ref></CdtrRefInf></Strd>"
      "<Strd><CdtrRefInf><Ref>REF-2</Ref></CdtrRefInf></Strd></RmtInf></TxDtls></NtryDtls>"
      "<NtryDtls><TxDtls><RmtInf><Ustrd>other details</Ustrd></RmtInf></TxDtls></NtryDtls>";
  const auto file = parse_camt_ok(camt_doc(camt_entry("CRDT", details)));
  const auto& e = file.statements.at(0).entries.at(0);
  EXPECT_EQ(e.description, "first line second line");
  EXPECT_EQ(e.reference, "REF-1");
}

TEST(Camt053, BookingDateTimeGivesItsDate) {
  // A date may come as Dt or as DtTm. Fractions of a second and a zone are accepted, and so is a
  // time without a zone, as in the value date; the time itself is dropped.
  const auto file =
      parse_camt_ok(camt_doc(camt_entry("DBIT", "<ValDt><DtTm>2024-03-02T08:00:00</DtTm></ValDt>",
                                        "<DtTm>2024-03-01T23:15:00.000+01:00</DtTm>")));
  const auto& e = file.statements.at(0).entries.at(0);
  EXPECT_EQ(e.date, camt_day("2024-03-01"));
  EXPECT_EQ(e.value_date, camt_day("2024-03-02"));
}

TEST(Camt053, StatementFieldsAndBalanceFallbacks) {
  const auto no_ccy = parse_camt_ok(camt_doc(""));
  EXPECT_EQ(no_ccy.statements.at(0).currency, "EUR");
  // A statement without balances reads with 0 for them rather than failing.
  EXPECT_EQ(no_ccy.statements.at(0).opening_balance.to_string(), "0");
  // Three balances try the fallback. OPBD has an amount that is no number and is passed over;
  // PRCD, the previous closing balance, then serves as opening balance, with the spaces around
  // 12.50 removed. The third has a proprietary type and counts for neither, so the closing balance
  // stays "0".
  const std::string usd =
      "<Document><BkToCstmrStmt><Stmt><Acct><Id><Othr><Id>12345</Id></Othr></Id><Ccy>USD</Ccy>"
      "<Ownr><Id><OrgId><Othr><Id>1</Id></Othr></OrgId></Id></Ownr></Acct>"
      "<Bal><Tp><CdOrPrtry><Cd>OPBD</Cd></CdOrPrtry></Tp><Amt>n/a</Amt></Bal>"
      "<Bal><Tp><CdOrPrtry><Cd>PRCD</Cd></CdOrPrtry></Tp><Amt> 12.50 </Amt></Bal>"
      "<Bal><Tp><CdOrPrtry><Prtry>X</Prtry></CdOrPrtry></Tp><Amt>1</Amt></Bal>"
      "</Stmt></BkToCstmrStmt></Document>";
  const auto file = parse_camt_ok(usd);
  const bank::BankStatement& s = file.statements.at(0);
  EXPECT_EQ(s.currency, "USD");
  // The account number under Othr isn't taken for an IBAN; the field stays empty.
  EXPECT_EQ(s.account_iban, "");
  // An owner identified without a name is schema-valid: no name, no error.
  EXPECT_FALSE(s.account_name.has_value());
  EXPECT_EQ(s.opening_balance.to_string(), "12.50");
  EXPECT_EQ(s.closing_balance.to_string(), "0");
}

TEST(Camt053, EntryFieldRules) {
  const std::string entries =
      // Children in another order, a lower-case direction, a value date that is no date.
      "<Ntry><BookgDt><Dt>2024-03-03</Dt></BookgDt><CdtDbtInd>crdt</CdtDbtInd>"
      "<Amt> 12.50 </Amt><ValDt><Dt>15-01-2024</Dt></ValDt>"
      "<NtryDtls><TxDtls><RmtInf><Ustrd></Ustrd></RmtInf></TxDtls></NtryDtls>"
      "<AddtlNtryInf>SEPA Incasso</AddtlNtryInf></Ntry>"
      // Two TxDtls: the first counts; a name written with white space around it.
      "<Ntry><Amt>1</Amt><CdtDbtInd>DBIT</CdtDbtInd><BookgDt><Dt>2024-03-01</Dt></BookgDt>"
      "<NtryDtls><TxDtls><RltdPties><Cdtr><Nm>\n   Energie  Levering NV \n</Nm></Cdtr>"
      "</RltdPties><RmtInf><Ustrd>eerste</Ustrd></RmtInf></TxDtls>"
      "<TxDtls><RmtInf><Ustrd>tweede</Ustrd></RmtInf></TxDtls></NtryDtls>"
      "<AddtlNtryInf/></Ntry>"
      "<Ntry><Amt>2</Amt><CdtDbtInd>CRDT</CdtDbtInd><BookgDt><Dt>2024-03-02</Dt></BookgDt>"
      "<AddtlNtryInf/></Ntry>";
  const auto file = parse_camt_ok(camt_doc(entries));
  const bank::BankStatement& s = file.statements.at(0);
  ASSERT_EQ(s.entries.size(), 3u);
  // The direction is matched with its case: "crdt" is not CRDT and reads as Debit.
  EXPECT_EQ(s.entries[0].credit_debit, bank::CreditDebit::Debit);
  EXPECT_EQ(s.entries[0].amount.to_string(), "12.50");
  // A value date that can't be read is dropped and the entry kept. A booking date in the wrong
  // form fails the whole file, as the Failures test shows.
  EXPECT_FALSE(s.entries[0].value_date.has_value());
  // An empty Ustrd counts as no description, so the additional entry text takes its place.
  EXPECT_EQ(s.entries[0].description, "SEPA Incasso");
  // White space is removed at the ends only; the double space inside the name stays.
  EXPECT_EQ(s.entries[1].counterparty_name, "Energie  Levering NV");
  EXPECT_EQ(s.entries[1].description, "eerste");
  // With no details and an empty additional text the description is an empty string, not an error.
  EXPECT_EQ(s.entries[2].description, "");
  // The entries are dated the 3rd, the 1st and the 2nd, so the period can't come from the first
  // and last in the file.
  EXPECT_EQ(s.from_date, camt_day("2024-03-01"));
  EXPECT_EQ(s.to_date, camt_day("2024-03-03"));
}

TEST(Camt053, RecordFailures) {
  struct Case {
    std::string doc;
    const char* message;
  };
  // Documents whose structure is refused. BIC and BICFI fill the same field, so both together
  // count as a duplicate. A child element splits the text of Amt into two pieces, which is a
  // duplicate too. Repeated Bal elements must stand next to each other: two in a row are read in
  // BalancesCarryTheirSign, but another element between them makes the second a duplicate. The
  // UTF-16 text contains zero bytes, so its length of 12 is given; without it the string would end
  // at the first zero.
  const Case cases[] = {
      {camt_doc(camt_entry("CRDT",
                           "<NtryDtls><TxDtls><RltdPties><DbtrAgt><FinInstnId><BIC>A</BIC>"
                           "<BICFI>B</BICFI></FinInstnId></DbtrAgt></RltdPties></TxDtls>"
                           "</NtryDtls>")),
       "CAMT.053 parse error: duplicate field `BIC`"},
      {camt_doc(camt_entry("CRDT", "<NtryDtls><TxDtls><RmtInf/><RmtInf/></TxDtls></NtryDtls>")),
       "CAMT.053 parse error: duplicate field `RmtInf`"},
      {camt_doc("<Ntry><Amt>1<Sub/>2</Amt><CdtDbtInd>CRDT</CdtDbtInd></Ntry>"),
       "CAMT.053 parse error: duplicate field `$text`"},
      {camt_doc(camt_entry("CRDT", "<ValDt/>")), "CAMT.053 parse error: missing field `Dt`"},
      {camt_doc("<Ntry><Amt>1</Amt><CdtDbtInd>CRDT<x:Code/></CdtDbtInd></Ntry>"),
       "CAMT.053 parse error: unexpected Start(\"x:Code\")"},
      {camt_doc("<Bal><Tp><CdOrPrtry/></Tp><Amt>1</Amt></Bal><TxsSummry/>"
                "<Bal><Tp><CdOrPrtry/></Tp><Amt>1</Amt></Bal>"),
       "CAMT.053 parse error: duplicate field `Bal`"},
      {camt_doc("<Bal><Amt>1</Amt></Bal>"), "CAMT.053 parse error: missing field `Tp`"},
      {camt_doc(camt_entry("CRDT", "<BkTxCd><Domn><Fmly/></Domn></BkTxCd>")),
       "CAMT.053 parse error: missing field `Cd`"},
      {std::string("\xFF\xFE<\0D\0o\0c\0>\0", 12),  // UTF-16
       "Failed to read CAMT.053 file: stream did not contain valid UTF-8"},
  };
  // Appends the document to a failure, since the message alone would not show which case it came
  // from.
  for (const Case& c : cases) EXPECT_EQ(parse_camt_error(c.doc), c.message) << c.doc;
}

TEST(Camt053, PartyWithoutNameReads) {
  // The debtor has an identification but no Nm. The entry must still read, with an absent name
  // rather than an empty one.
  const std::string details =
      "<NtryDtls><TxDtls><RltdPties><Dbtr><Id><OrgId><Othr><Id>123</Id></Othr></OrgId></Id>"
      "</Dbtr></RltdPties></TxDtls></NtryDtls>";
  const auto file = parse_camt_ok(camt_doc(camt_entry("CRDT", details)));
  EXPECT_FALSE(file.statements.at(0).entries.at(0).counterparty_name.has_value());
}

TEST(Camt053, Failures) {
  struct Case {
    std::string doc;
    const char* message;
  };
  // Values and structure that fail the file. A comma as decimal sign and a minus are both refused:
  // the direction carries the sign, so "-8.85" marked DBIT would be ambiguous. Entries must be
  // adjacent, like balances. XML itself doesn't define the entity nbsp; in "a &nbsp; b" its name
  // takes up positions 3 to 6, reported as 3..7 with the end excluded. The last case holds a lone
  // byte E9, which is no valid UTF-8.
  const Case cases[] = {
      {camt_doc("<Ntry><Amt>1.234,56</Amt><CdtDbtInd>CRDT</CdtDbtInd><BookgDt><Dt>2024-03-01</Dt>"
                "</BookgDt></Ntry>"),
       "Invalid amount '1.234,56': Invalid decimal: unknown character"},
      {camt_doc("<Ntry><Amt>-8.85</Amt><CdtDbtInd>DBIT</CdtDbtInd><BookgDt><Dt>2024-03-01</Dt>"
                "</BookgDt></Ntry>"),
       "Invalid amount '-8.85': an entry amount has no sign"},
      {camt_doc(camt_entry("CRDT", "", "<Dt>2024-01-15T10:30:00</Dt>")),
       "Invalid date '2024-01-15T10:30:00': trailing input"},
      {camt_doc(camt_entry("CRDT", "", "")), "CAMT.053 parse error: missing field `Dt`"},
      {camt_doc("<Ntry><CdtDbtInd>CRDT</CdtDbtInd></Ntry>"),
       "CAMT.053 parse error: missing field `Amt`"},
      {"<Document><BkToCstmrStmt><Stmt></Stmt></BkToCstmrStmt></Document>",
       "CAMT.053 parse error: missing field `Acct`"},
      {"<Document><BkToCstmrNtfctn/></Document>",
       "CAMT.053 parse error: missing field `BkToCstmrStmt`"},
      {camt_doc(camt_entry("CRDT") + "<TxsSummry/>" + camt_entry("CRDT")),
       "CAMT.053 parse error: duplicate field `Ntry`"},
      {camt_doc(camt_entry("CRDT") + "stray"),
       "CAMT.053 parse error: invalid type: string \"stray\", expected struct CamtEntry"},
      {camt_doc(camt_entry("CRDT", "<AddtlNtryInf>a &nbsp; b</AddtlNtryInf>")),
       "CAMT.053 parse error: at 3..7: unrecognized entity `nbsp`"},
      {"", "CAMT.053 parse error: unexpected Eof"},
      {"<Document>caf\xE9</Document>",
       "Failed to read CAMT.053 file: stream did not contain valid UTF-8"},
  };
  // The full text is compared, so a change of wording in the reader has to be made here as well.
  for (const Case& c : cases) EXPECT_EQ(parse_camt_error(c.doc), c.message) << c.doc;
}

TEST(Camt053, SizeCap) {
  const std::string doc = camt_doc(camt_entry("CRDT"));
  // The second argument replaces the default limit. The message is built from doc.size(), so the
  // expectation stays right when the helper documents change length.
  EXPECT_EQ(bank::parse_camt053(doc, 64).error().message,
            "CAMT.053 parse error: document of " + std::to_string(doc.size()) +
                " bytes is larger than the limit of 64 bytes");
}

}  // namespace

namespace {

// Every cut of a real statement either reads or fails with a message.
TEST(Camt053, EveryTruncationFailsCleanly) {
  const std::string doc = read_camt_sample("genkgo-camt/camt053.v2.minimal.xml");
  std::size_t failures = 0;
  // Starts with the empty text and stops one byte short of the whole document, which is checked
  // separately after the loop.
  for (std::size_t n = 0; n < doc.size(); ++n) {
    // Each cut is a view on the same text, so nothing is copied on the caller's side.
    auto r = bank::parse_camt053(std::string_view(doc).substr(0, n));
    if (!r) {
      ++failures;
      EXPECT_FALSE(r.error().message.empty());
    }
  }
  // Only the cuts after the root's end tag still read.
  EXPECT_GE(failures, doc.size() - 20);
  EXPECT_TRUE(bank::parse_camt053(doc).has_value());
}

}  // namespace

namespace {

TEST(Camt053, EntryDateRange) {
  // No entries means no date, not some default day.
  EXPECT_FALSE(bank::earliest_entry_date({}).has_value());
  std::vector<bank::BankEntry> entries(3);
  // The earliest date is in the middle and the latest comes first, so taking the ends of the list
  // would give a wrong answer for both.
  entries[0].date = camt_day("2024-03-03");
  entries[1].date = camt_day("2024-03-01");
  entries[2].date = camt_day("2024-03-02");
  EXPECT_EQ(bank::earliest_entry_date(entries), camt_day("2024-03-01"));
  EXPECT_EQ(bank::latest_entry_date(entries), camt_day("2024-03-03"));
}

}  // namespace
