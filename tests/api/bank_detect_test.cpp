// The statement upload without a named format, through the real server:
// every bank sample of the repository reads as it does with its format named,
// a Knab export keeps every line with or without its banner (also through a
// saved copy of the profile), an ING export of only its heading, bunq's
// export through its seeded row, a CSV file in Windows-1252, an MT940 text
// with subfields after its free text, Rabobank's CSV export with its heading
// (and a copy without it, and a user's profile of its columns), and Triodos'
// MT940 texts in ">NN" subfields.
#include <gtest/gtest.h>

#include <filesystem>

#include "bank_fixture.hpp"
#include "core/json.hpp"
#include "storage/seed_bank_profiles.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

class BankDetectTest : public BankApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    add_bank_people();
    start();
  }

  // Each upload starts from an empty staging table unless `keep`.
  http::ClientResponse upload(const std::string& content, const std::string& query,
                              bool keep = false) {
    const std::string file_name = "afschrift";
    http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/bank/parse" +
                  "?company_id=acme" + query;
    request.headers = session_headers(clerk_);
    request.body = http::MultipartBody{{{"file", content, file_name, {}}}};
    auto response = http::Client().send(std::move(request));
    EXPECT_TRUE(response) << (response ? "" : response.error().message);
    if (!keep) exec("DELETE FROM bank_staging_lines");
    return response.value_or(http::ClientResponse{});
  }

  json upload_ok(const std::string& content, const std::string& query) {
    auto r = upload(content, query);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    return r.status == 200 ? json::parse(r.body) : json();
  }

  static std::size_t lines_of(const json& answer) {
    std::size_t n = 0;
    for (const auto& s : answer["statements"]) n += s["entries"].size();
    return n;
  }
};

TEST_F(BankDetectTest, EveryBankSampleReadsWithoutItsFormat) {
  struct Case {
    std::string file;
    std::string format;
  };
  std::vector<Case> cases = {
      {"bankcsv/ing/ing2ofx_Alle_rekeningen.csv", "ing"},
      {"bankcsv/ing/ofxstatement-dutch_ing_ok.csv", "ing"},
      {"bankcsv/ing/ing-windows-1252.csv", "ing"},
      {"bankcsv/knab/ofxstatement-dutch_Knab_transactieoverzicht_ok.csv", "knab"},
      {"bankcsv/asn/"
       "ofxstatement-dutch_transactie-historie_NL00ASNB9999999999_20220717204133.csv",
       "asn"},
      {"bankcsv/triodos/triodos-voorbeeld.csv", "triodos"},
      {"bankcsv/bunq/bunq-voorbeeld.csv", "bunq"},
      {"bankcsv/rabobank/rabobank-export.csv", "rabo"},
      {"bankcsv/abnamro/abnamro-incasso-kosten.TAB", "abn"},
  };
  const std::filesystem::path data = std::filesystem::path(TALLVANE_SOURCE_DIR) / "tests" / "data";
  for (const char* folder : {"mt940", "camt053"}) {
    for (const auto& item : std::filesystem::recursive_directory_iterator(data / folder)) {
      if (!item.is_regular_file() || item.path().filename().string().starts_with("LICENSE")) {
        continue;
      }
      cases.push_back({std::filesystem::relative(item.path(), data).string(),
                       folder == std::string("mt940") ? "mt940" : "camt053"});
    }
  }
  ASSERT_GT(cases.size(), 40U);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string content = bank_sample_file(c.file);
    const auto named = upload(content, "&format=" + c.format);
    const auto detected = upload(content, "");
    EXPECT_EQ(detected.status, named.status) << detected.body;
    if (named.status != 200) {
      EXPECT_EQ(detected.body, named.body);
      continue;
    }
    const json a = json::parse(named.body);
    const json b = json::parse(detected.body);
    EXPECT_EQ(b["source_format"], a["source_format"]);
    EXPECT_EQ(b["statements"], a["statements"]);
  }

  // The ABN AMRO TAB export, as the bank writes it (without the sample's comments).
  const std::string abn = bank_sample_without_comments("bankcsv/abnamro/TXT_SAMPLE.TAB");
  EXPECT_EQ(upload_ok(abn, "")["statements"], upload_ok(abn, "&format=abn")["statements"]);
  EXPECT_EQ(lines_of(upload_ok(abn, "")), 26U);

  // A file no reader takes names what was tried and how to name a format.
  auto refused = upload("Datum|Bedrag\n13-2020-01|x\n", "");
  EXPECT_EQ(refused.status, 400);
  const json body = json::parse(refused.body);
  EXPECT_EQ(body["error_key"], "error.import");
  EXPECT_NE(body["error"].get<std::string>().find("tried: ing, rabo, abn, knab"),
            std::string::npos);
  EXPECT_NE(body["error"].get<std::string>().find("format=<profile id>"), std::string::npos);
}

TEST_F(BankDetectTest, KnabKeepsEveryLineWithOrWithoutBannerAndThroughASavedCopy) {
  const std::string sample =
      bank_sample_file("bankcsv/knab/ofxstatement-dutch_Knab_transactieoverzicht_ok.csv");
  const std::string no_banner = sample.substr(sample.find('\n') + 1);
  EXPECT_EQ(lines_of(upload_ok(sample, "&format=knab")), 28U);
  const json read = upload_ok(no_banner, "&format=knab");
  ASSERT_EQ(lines_of(read), 28U);
  EXPECT_EQ(read["statements"][0]["entries"][0]["counterparty_name"], "Gert Janssen (FR)");
  EXPECT_EQ(lines_of(upload_ok(no_banner, "")), 28U);

  // A copy of the built-in profile, saved by the administrator.
  auto saved = as(admin_, "POST", "/api/v1/bank/profiles",
                  R"({"id":"mijn_knab","name":"Mijn Knab","delimiter":";","has_header":true,)"
                  R"("date_column":1,"date_format":"%d-%m-%Y","amount_column":4,)"
                  R"("description_column":9,"counterparty_name_column":6,)"
                  R"("counterparty_iban_column":5,"reference_column":14,)"
                  R"("amount_is_signed":false,"credit_debit_column":3,"own_account_column":0})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  const json copy = upload_ok(sample, "&format=mijn_knab");
  EXPECT_EQ(copy["statements"], upload_ok(sample, "&format=knab")["statements"]);
  EXPECT_EQ(lines_of(upload_ok(no_banner, "&format=mijn_knab")), 28U);
}

TEST_F(BankDetectTest, AnIngExportOfAMonthWithoutPaymentsIsAnEmptyStatement) {
  // ING's comma-separated export holds its heading alone then; so does its
  // semicolon export.
  const std::string old_layout = bank_sample_file("bankcsv/ing/ofxstatement-dutch_ing_ok.csv");
  const std::string current = bank_sample_file("bankcsv/ing/ing2ofx_Alle_rekeningen.csv");
  for (const std::string& sample : {old_layout, current}) {
    const std::string heading = sample.substr(0, sample.find('\n') + 1);
    SCOPED_TRACE(heading);
    for (const char* query : {"", "&format=ing"}) {
      const json read = upload_ok(heading, query);
      ASSERT_EQ(read["statements"].size(), 1U) << read.dump();
      EXPECT_EQ(lines_of(read), 0U);
    }
  }
}

TEST_F(BankDetectTest, BunqRowFollowsBunqsColumnsAndTheSeedCorrectsAnOldRow) {
  const std::string bunq = bank_sample_file("bankcsv/bunq/bunq-voorbeeld.csv");
  const json read = upload_ok(bunq, "&format=bunq");
  ASSERT_EQ(lines_of(read), 3U);
  const json& first = read["statements"][0]["entries"][0];
  EXPECT_EQ(first["amount"], "1034.75");
  EXPECT_EQ(first["credit_debit"], "Debit");
  EXPECT_EQ(first["counterparty_name"], "Hout & Bouw Oost B.V.");
  EXPECT_EQ(first["counterparty_iban"], "NL20INGB0001234567");
  EXPECT_EQ(first["description"], "Factuur 2024-112 eikenhout");
  EXPECT_EQ(read["statements"][0]["entries"][1]["amount"], "2500.00");

  // A database seeded by an earlier version: the built-in row is corrected,
  // a user's own profile with the old columns is left as it is.
  exec(
      "UPDATE bank_profiles SET amount_column = 5, description_column = 1, "
      "counterparty_name_column = 3, counterparty_iban_column = NULL, own_account_column = NULL "
      "WHERE id = 'bunq'");
  exec(
      "INSERT INTO bank_profiles (id, name, delimiter, has_header, date_column, date_format, "
      "amount_column, description_column, counterparty_name_column, amount_is_signed, "
      "is_builtin) VALUES ('oud_bunq', 'Oud', ',', 1, 0, '%Y-%m-%d', 5, 1, 3, 1, 0)");
  ASSERT_TRUE(storage::seed_bank_profiles(db()));
  EXPECT_EQ(count("SELECT amount_column * 1000 + description_column * 100 + "
                  "counterparty_name_column * 10 + counterparty_iban_column "
                  "FROM bank_profiles WHERE id = 'bunq'"),
            2654);
  EXPECT_EQ(count("SELECT own_account_column FROM bank_profiles WHERE id = 'bunq'"), 3);
  EXPECT_EQ(count("SELECT amount_column * 100 + description_column * 10 + "
                  "counterparty_name_column FROM bank_profiles WHERE id = 'oud_bunq'"),
            513);
  EXPECT_EQ(upload_ok(bunq, "&format=bunq")["statements"], read["statements"]);
}

TEST_F(BankDetectTest, Windows1252CsvIsStoredAsUtf8) {
  const std::string bytes = bank_sample_file("bankcsv/ing/ing-windows-1252.csv");
  auto r = upload(bytes, "&format=ing", true);
  ASSERT_EQ(r.status, 200) << r.body;
  const json read = json::parse(r.body);
  ASSERT_EQ(lines_of(read), 2U);
  EXPECT_EQ(read["stored"], 2);
  EXPECT_EQ(read["statements"][0]["entries"][0]["counterparty_name"],
            "Cr\xC3\xAAperie Le Cr\xC3\xA8me");
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines WHERE counterparty_name = ?1",
                  {std::string("Caf\xC3\xA9 Ni\xC3\xABl")}),
            1);
  // MT940 text must still be UTF-8.
  auto mt940 = upload(":20:1\n:25:NL01\n:61:240101C1,00NTRFNONREF\n:86:caf\xE9\n", "");
  EXPECT_EQ(mt940.status, 400);
  EXPECT_TRUE(json::parse(mt940.body)["error"].get<std::string>().starts_with("Invalid UTF-8: "))
      << mt940.body;
}

TEST_F(BankDetectTest, Mt940NameAndCleanDescription) {
  const std::string text =
      ":20:1\n:25:NL12BANK0123456789EUR\n:60F:C240101EUR0,00\n"
      ":61:2412311231D12,50NTRFNONREF\n"
      ":86:Parkeren centrum december /NAME/Gemeente Zuidhaven /IBAN/NL38BANK0987654321\n"
      ":61:2412311231D7,50NTRFNONREF\n:86:Parkeren centrum januari\nGemeente Zuidhaven\n"
      ":62F:D241231EUR20,00\n";
  const json read = upload_ok(text, "");
  EXPECT_EQ(read["source_format"], "Mt940");
  const json& entries = read["statements"][0]["entries"];
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0]["description"], "Parkeren centrum december");
  EXPECT_EQ(entries[0]["counterparty_name"], "Gemeente Zuidhaven");
  EXPECT_EQ(entries[0]["counterparty_iban"], "NL38BANK0987654321");
  // A free line under the text is text: no bank labels it a name.
  EXPECT_EQ(entries[1]["description"], "Parkeren centrum januari Gemeente Zuidhaven");
  EXPECT_TRUE(entries[1]["counterparty_name"].is_null());
}

TEST_F(BankDetectTest, RabobankExportReadsAsTheBankWritesIt) {
  const std::string sample = bank_sample_file("bankcsv/rabobank/rabobank-export.csv");
  const json detected = upload_ok(sample, "");
  EXPECT_EQ(detected["statements"], upload_ok(sample, "&format=rabo")["statements"]);
  ASSERT_EQ(detected["statements"].size(), 1U);
  const json& entries = detected["statements"][0]["entries"];
  struct Want {
    const char* date;
    const char* amount;
    const char* side;
    const char* name;  // "-": none
    const char* iban;
    const char* description;
  } want[] = {
      {"2026-03-02", "1250.00", "Credit", "Lunchroom Noord", "NL02ABNA0123456789",
       "Factuur 2026-014 Bestelling februari"},
      {"2026-03-03", "242.00", "Debit", "Bakkerij Meelmans", "NL91ABNA0417164300",
       "Factuur I006 klantnr 5521"},
      {"2026-03-05", "49.99", "Debit", "KPN B.V.", "NL12INGB0001234567",
       "Abonnement maart 2026 Periode 01-03-2026 t/m 31-03-2026"},
      {"2026-03-09", "1034.75", "Debit", "Groothandel Zuid B.V.", "NL20INGB0009876543",
       "1234567890123456"},
      {"2026-04-02", "7.95", "Debit", "-", "-",
       "Kosten Rabo BasisPakket Periode 01-03-2026 t/m 31-03-2026"},
  };
  ASSERT_EQ(entries.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    const json& e = entries[i];
    EXPECT_EQ(e["date"], want[i].date);
    EXPECT_EQ(e["amount"], want[i].amount);
    EXPECT_EQ(e["credit_debit"], want[i].side);
    EXPECT_EQ(e["counterparty_name"].is_null() ? "-" : e["counterparty_name"].get<std::string>(),
              want[i].name);
    EXPECT_EQ(e["counterparty_iban"].is_null() ? "-" : e["counterparty_iban"].get<std::string>(),
              want[i].iban);
    EXPECT_EQ(e["description"], want[i].description);
  }

  // Without its heading the file reads the profile's columns as before: the
  // description is column 18, the payment reference.
  const std::string headerless = sample.substr(sample.find('\n') + 1);
  const json bare = upload_ok(headerless, "&format=rabo");
  const json& bare_entries = bare["statements"][0]["entries"];
  ASSERT_EQ(bare_entries.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bare_entries[i]["amount"], want[i].amount);
    EXPECT_EQ(bare_entries[i]["description"], i == 3 ? "1234567890123456" : "");
  }

  // A user's profile of the same columns reads them as saved, heading or
  // not, and the seeding at a start leaves it as it is.
  const std::string mine =
      R"({"id":"mijn-rabo","name":"Mijn Rabo","delimiter":",","has_header":true,)"
      R"("date_column":4,"date_format":"%Y-%m-%d","amount_column":6,"description_column":18,)"
      R"("counterparty_name_column":9,"counterparty_iban_column":8,"amount_is_signed":true})";
  ASSERT_EQ(as(admin_, "POST", "/api/v1/bank/profiles", mine).status, 200);
  ASSERT_TRUE(storage::seed_bank_profiles(db()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_profiles WHERE id = 'mijn-rabo' AND is_builtin = 0 "
                  "AND description_titles IS NULL AND description_column = 18"),
            1);
  const json as_saved = upload_ok(sample, "&format=mijn-rabo");
  ASSERT_EQ(as_saved["statements"].size(), 1U);
  EXPECT_EQ(as_saved["statements"][0]["entries"], bare["statements"][0]["entries"]);
  // The saved profile names no own-account column; the built-in one reads it.
  EXPECT_EQ(as_saved["statements"][0]["account_iban"], "");
  EXPECT_EQ(bare["statements"][0]["account_iban"], "NL44RABO0123456789");
}

TEST_F(BankDetectTest, TriodosSubfieldsReadWithoutTheirCodes) {
  const json triodos = upload_ok(bank_sample_file("mt940/zilverline-mt940/triodos.txt"), "");
  EXPECT_EQ(triodos["source_format"], "Mt940");
  const json& lines = triodos["statements"][0]["entries"];
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0]["description"],
            "ALGEMENE TUSSENREKENING KOSTEN VAN 01-10-2010 TOT EN MET 31-12-2010");
  // >31 holds the statement's own account: no other party.
  EXPECT_TRUE(lines[0]["counterparty_iban"].is_null());
  EXPECT_EQ(lines[1]["description"], "HUUR KANTOOR - FEB 2010");

  // A SEPA line: the other party's bank and account in >20 and >21.
  const json sepa = upload_ok(bank_sample_file("mt940/php-mt940/triodos-sample.txt"), "");
  const json& paid = sepa["statements"][0]["entries"][2];
  EXPECT_EQ(paid["counterparty_iban"], "AA99BBBB0555555555");
  EXPECT_EQ(paid["counterparty_bic"], "BBBBAA2U");
  EXPECT_EQ(paid["description"],
            "TENAAMSTELLING TEGENREKENING EN ADRES TEGENREKENING EN PLAATS TEGENREKENING EN "
            "EEN LANGE OMSCHRIJVING VAN DE TRANSACTIE");

  // Another party's account in >31 and its name in >32 and >33.
  const json named = upload_ok(
      ":20:1/1\n:25:TRIODOSBANK/0390123456\n:60F:C260301EUR100,00\n"
      ":61:260302D50,00N000NONREF\n:86:000>100000000000\n>20SERVICEKOSTEN MAART\n"
      ">310123456789>32VERHUURKANTOOR DE LINDE B>33.V.\n:62F:C260302EUR50,00\n",
      "");
  const json& rent = named["statements"][0]["entries"][0];
  EXPECT_EQ(rent["description"], "SERVICEKOSTEN MAART");
  EXPECT_EQ(rent["counterparty_iban"], "0123456789");
  EXPECT_EQ(rent["counterparty_name"], "VERHUURKANTOOR DE LINDE B.V.");
}

}  // namespace
}  // namespace tallvane::api::testing
