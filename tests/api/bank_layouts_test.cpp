// Each bank's layout read as the bank writes it, through the real server's
// statement upload: de Volksbank's own account and balance before each line,
// ING's English exports, no balance where a CSV file gives none, and ABN
// AMRO's MT940 with its lower-case mark naming its account by the IBAN its
// TAB export gives the same account, lines stored under the account as the
// file writes it not stored again. A database whose built-in rows an
// earlier version wrote reads the same after the start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bank_fixture.hpp"
#include "banking/staging_identity.hpp"
#include "core/json.hpp"
#include "import_export/bank/mt940.hpp"
#include "storage/seed_bank_profiles.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

class BankLayoutsTest : public BankApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    add_bank_people();
    start();
  }
};

std::string layout_text_or_dash(const json& value) {
  return value.is_null() ? "-" : value.get<std::string>();
}

struct LayoutStatement {
  const char* account;
  std::size_t lines;
  const char* opening;  // "-": null
  const char* closing;
};

struct LayoutCase {
  const char* file;
  const char* format;
  std::vector<LayoutStatement> statements;
};

void expect_layout(const json& answer, const std::vector<LayoutStatement>& want) {
  ASSERT_EQ(answer["statements"].size(), want.size()) << answer.dump();
  std::size_t lines = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].account);
    const json& s = answer["statements"][i];
    EXPECT_EQ(s["account_iban"], want[i].account);
    EXPECT_EQ(s["entries"].size(), want[i].lines);
    EXPECT_EQ(layout_text_or_dash(s["opening_balance"]), want[i].opening);
    EXPECT_EQ(layout_text_or_dash(s["closing_balance"]), want[i].closing);
    if (*want[i].opening == '-') {
      EXPECT_TRUE(s["balances_agree"].is_null());
    } else {
      EXPECT_EQ(s["balances_agree"], true);
    }
    lines += want[i].lines;
  }
  EXPECT_EQ(answer["stored"], lines);
}

TEST_F(BankLayoutsTest, EachCsvExportGivesItsOwnAccountsAndTheBalancesItWrites) {
  const std::vector<LayoutCase> cases = {
      {"bankcsv/sns/sns-twee-rekeningen.csv",
       "sns",
       {{"NL00SNSB9999999999", 3, "1000.00", "1956.50"},
        {"NL00SNSB8888888888", 2, "5000.00", "4512.34"}}},
      {"bankcsv/asn/ofxstatement-dutch_transactie-historie_NL00ASNB9999999999_20220717204133.csv",
       "asn",
       {{"NL00ASNB9999999999", 11, "130.44", "84.24"}}},
      {"bankcsv/regiobank/regiobank-kosten.csv",
       "regiobank",
       {{"NL00RBRB9999999999", 1, "154.21", "150.71"}}},
      {"bankcsv/ing/ing-savings-english.csv", "ing", {{"V 123-45678", 3, "2497.50", "2750.00"}}},
      {"bankcsv/ing/ing-current-english.csv",
       "ing",
       {{"NL12INGB0001234567", 2, "1290.00", "1465.25"}}},
      {"bankcsv/knab/knab-kosten.csv", "knab", {{"NL99KNAB9999999999", 1, "-", "-"}}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string content = bank_sample_file(c.file);
    const json named = upload_ok(content, std::string("&format=") + c.format);
    expect_layout(named, c.statements);
    // Recognised without a named format, the file reads the same.
    EXPECT_EQ(upload_ok(content, "")["statements"], named["statements"]);
  }
}

TEST_F(BankLayoutsTest, BuiltInRowsOfAnEarlierVersionReadTheOwnAccountAfterTheStart) {
  // The row as the earlier version seeded it: no own-account column.
  exec("UPDATE bank_profiles SET own_account_column = NULL WHERE id = 'sns'");
  ASSERT_TRUE(storage::seed_bank_profiles(db()));
  EXPECT_EQ(count("SELECT own_account_column FROM bank_profiles WHERE id = 'sns'"), 1);
  const json read = upload_ok(bank_sample_file("bankcsv/sns/sns-twee-rekeningen.csv"),
                              "&format=sns&account_iban=NL00SNSB9999999999");
  expect_layout(read, {{"NL00SNSB9999999999", 3, "1000.00", "1956.50"},
                       {"NL00SNSB8888888888", 2, "5000.00", "4512.34"}});
}

TEST_F(BankLayoutsTest, AbnAmroMt940AndItsTabExportNameOneAccountOneWay) {
  const std::string mt940 =
      "ABNANL2A\n940\nABNANL2A\n:20:ABN AMRO BANK NV\n:25:123456789\n:28:13501/1\n"
      ":60F:C120511EUR100,00\n:61:1205120514d1,01N946NONREF\n"
      ":86:/TRTP/SEPA OVERBOEKING/IBAN/NL86INGB0002445588/BIC/INGBNL2A/NAME/NAAMXXX \n"
      "1/REMI/OMSCHRIJVING/EREF/NOTPROVIDED\n:62F:C120514EUR98,99\n-\n";
  const json read = upload_ok(mt940, "&format=mt940");
  ASSERT_EQ(read["statements"].size(), 1U) << read.dump();
  const json& s = read["statements"][0];
  EXPECT_EQ(s["account_iban"], "NL02ABNA0123456789");
  EXPECT_EQ(s["opening_balance"], "100.00");
  EXPECT_EQ(s["closing_balance"], "98.99");
  EXPECT_EQ(s["balances_agree"], true);
  ASSERT_EQ(s["entries"].size(), 1U);
  EXPECT_EQ(s["entries"][0]["credit_debit"], "Debit");
  EXPECT_EQ(s["entries"][0]["amount"], "1.01");
  EXPECT_EQ(s["entries"][0]["counterparty_name"], "NAAMXXX 1");
  EXPECT_EQ(read["stored"], 1);

  const json tab = upload_ok(bank_sample_without_comments("bankcsv/abnamro/TXT_SAMPLE.TAB"), "");
  ASSERT_FALSE(tab["statements"].empty());
  EXPECT_EQ(tab["statements"][0]["account_iban"], s["account_iban"]);

  // Lines stored while the account stood as the file writes it
  // ("123456789"), the other party read from ABN AMRO's labelled text, are
  // not stored again under its IBAN.
  const std::string sample =
      bank_sample_file("mt940/zilverline-mt940/abn/anb_sepa_overboeking_belastingdienst.txt");
  ASSERT_EQ(upload_ok(sample, "&format=mt940", true)["stored"], 2);
  auto file = import_export::bank::parse_mt940(sample);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->statements.at(0).account_iban, "NL02ABNA0123456789");
  for (const auto& entry : file->statements[0].entries) {
    exec(
        "UPDATE bank_staging_lines SET dedup_hash = ?1, bank_account_iban = '123456789' "
        "WHERE amount = ?2",
        {banking::staging_dedup_hash(banking::staging_identity_of("acme", "123456789", entry)),
         banking::staging_amount_text(entry.amount)});
  }
  const json again = upload_ok(sample, "&format=mt940", true);
  EXPECT_EQ(again["stored"], 0);
  EXPECT_EQ(again["duplicates"], 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines"), 2);
}

}  // namespace
}  // namespace tallvane::api::testing
