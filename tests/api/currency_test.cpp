// The currency module through the real server: exchange rates kept by hand,
// the currency list, conversion, and who may change what the whole
// installation shares.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "core/json.hpp"
#include "storage/migrate.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

class CurrencyTest : public ApiTest {
 protected:
  // The three users separate role from reach: boss is Admin of `default`, bookkeeper has a lesser
  // role there, and acme_admin is Admin of another company. Tests on shared data need both of the
  // latter to be refused. The sessions of those two are made in the tests that use them.
  void SetUp() override {
    ApiTest::SetUp();
    add_company("acme");
    add_user("boss", {{"default", "Admin"}}, {"default"});
    add_user("bookkeeper", {{"default", "Boekhouder"}}, {"default"});
    add_user("acme_admin", {{"acme", "Admin"}}, {"acme"});
    admin_ = add_session("boss");
    start();
  }

  // Sends as the administrator and expects 200. On another status it returns a null value, on
  // which a lookup such as ["items"] gives an empty result, so the caller fails on its own checks
  // and not on a parse exception. An emptiness check would then pass, but the status expectation
  // has already marked the test as failed.
  json ok_json(const std::string& method, const std::string& target,
               std::optional<std::string> body = std::nullopt) {
    auto r = as(admin_, method, target, std::move(body));
    EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
    return r.status == 200 ? json::parse(r.body) : json();
  }

  // Writes straight to the table, past the checks of the POST route. This lets the conversion test
  // store rates such as "0" or "abc", which the route refuses.
  void rate_row(const std::string& from, const std::string& to, const std::string& rate,
                const std::string& date) {
    exec(
        "INSERT INTO exchange_rates (from_currency, to_currency, rate, date) "
        "VALUES (?1, ?2, ?3, ?4)",
        {from, to, rate, date});
  }

  std::string admin_;
};

// Gives "" when the body is not JSON, not an object or has no error_key, so a plain-text refusal
// shows up as a failed comparison instead of an exception.
std::string currency_error_key(const http::ClientResponse& r) {
  auto parsed = json::parse(r.body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("error_key")) return "";
  return parsed["error_key"].get<std::string>();
}

// --- exchange rates -------------------------------------------------------

TEST_F(CurrencyTest, ListsTheHundredNewestRatesByDayThenSourceCurrency) {
  EXPECT_EQ(ok_json("GET", "/api/v1/currency/rates"), json::parse(R"({"items":[]})"));
  // 150 days of USD, the last day also CHF and GBP.
  for (int day = 0; day < 150; ++day) {
    const std::string date =
        "2024-" + std::string(day / 28 + 1 < 10 ? "0" : "") + std::to_string(day / 28 + 1) + "-" +
        std::string(day % 28 + 1 < 10 ? "0" : "") + std::to_string(day % 28 + 1);
    rate_row("USD", "EUR", "0.92", date);
  }
  // GBP goes in before CHF, so the expected order CHF, GBP, USD cannot come from the order of
  // insertion.
  rate_row("GBP", "EUR", "1.17", "2024-06-10");
  rate_row("CHF", "EUR", "1.04", "2024-06-10");

  json all = ok_json("GET", "/api/v1/currency/rates");
  ASSERT_EQ(all["items"].size(), 100U);
  EXPECT_EQ(all["items"][0]["from_currency"], "CHF");
  EXPECT_EQ(all["items"][1]["from_currency"], "GBP");
  EXPECT_EQ(all["items"][2]["from_currency"], "USD");
  EXPECT_EQ(all["items"][2]["date"], "2024-06-10");
  // CHF and GBP take the first two places, so index 2 is day 149 and index 99 is day 149 - 97 =
  // 52. 52 / 28 = 1 remainder 24 gives month 2, day 25.
  EXPECT_EQ(all["items"][99]["date"], "2024-02-25");
  // ordered_json keeps the keys as they stood in the answer, so this checks their order as well as
  // their names.
  std::vector<std::string> keys;
  for (auto it = all["items"][0].begin(); it != all["items"][0].end(); ++it) {
    keys.push_back(it.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "from_currency", "to_currency", "rate", "date"}));
  EXPECT_TRUE(all["items"][0]["id"].is_number_integer());
  // The rate is a JSON string, which keeps its digits exactly as stored.
  EXPECT_EQ(all["items"][0]["rate"], "1.04");

  json gbp = ok_json("GET", "/api/v1/currency/rates?from=GBP");
  ASSERT_EQ(gbp["items"].size(), 1U);
  EXPECT_EQ(gbp["items"][0]["to_currency"], "EUR");
  // The filter compares codes as sent, without upper-casing them. An empty value is still a filter
  // and matches nothing; it does not mean "all".
  EXPECT_TRUE(ok_json("GET", "/api/v1/currency/rates?from=gbp")["items"].empty());
  EXPECT_TRUE(ok_json("GET", "/api/v1/currency/rates?from=")["items"].empty());
  EXPECT_EQ(as(admin_, "GET", "/api/v1/currency/rates?from=USD&from=GBP").status, 400);
}

TEST_F(CurrencyTest, SavesARateByHandAndReplacesThePairsDay) {
  // Here to_currency is left out, and in the next request it is null. Both stand for EUR, which
  // the count of 2 below confirms; the third rate runs from EUR and is a row of its own.
  auto saved = ok_json("POST", "/api/v1/currency/rates",
                       R"({"from_currency":"USD","rate":"0.9200","date":"2024-01-10"})");
  EXPECT_EQ(saved, json::parse(R"({"status":"saved"})"));
  ok_json("POST", "/api/v1/currency/rates",
          R"({"from_currency":"GBP","to_currency":null,"rate":"1.1650","date":"2024-01-10"})");
  ok_json("POST", "/api/v1/currency/rates",
          R"({"from_currency":"EUR","to_currency":"USD","rate":"1.0870","date":"2024-01-10"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM exchange_rates WHERE to_currency = 'EUR'"), 2);
  // count() returns the first column as an integer, so it can fetch the id too. The id is kept to
  // tell a replaced row from one updated in place.
  const std::int64_t first_id =
      count("SELECT id FROM exchange_rates WHERE from_currency = 'USD' AND date = '2024-01-10'");

  // The same pair and day again: one row, the second rate, a new id. The rate
  // is kept as the decimal's own text.
  ok_json("POST", "/api/v1/currency/rates",
          R"({"from_currency":"USD","to_currency":"EUR","rate":"+.9300","date":"2024-01-10"})");
  json usd = ok_json("GET", "/api/v1/currency/rates?from=USD");
  ASSERT_EQ(usd["items"].size(), 1U);
  // "+.9300" loses its sign and gains a leading zero, but keeps its trailing zeros: the text is
  // normalised, the scale is not.
  EXPECT_EQ(usd["items"][0]["rate"], "0.9300");
  EXPECT_NE(usd["items"][0]["id"].get<std::int64_t>(), first_id);
}

TEST_F(CurrencyTest, RefusesARateThatConversionCouldNotUse) {
  struct Case {
    std::string body;
    int status;
    std::string key;
  };
  // A body with the right shape but a bad value gets 400 and a key; one that does not fit the
  // record gets 422 and no key to check. "9.2e-1" is refused although it equals 0.92, 2024-02-30
  // because there is no such day, and "2024-2-3" for its missing zeros. An empty to_currency is
  // refused, unlike null or an absent one, and "usd" is not upper-cased here as it is when a
  // currency is saved.
  const std::vector<Case> cases = {
      {R"({"from_currency":"USD","rate":"abc","date":"2024-01-10"})", 400,
       "error.currency.invalid_rate"},
      {R"({"from_currency":"USD","rate":"0","date":"2024-01-10"})", 400,
       "error.currency.invalid_rate"},
      {R"({"from_currency":"USD","rate":"0.000","date":"2024-01-10"})", 400,
       "error.currency.invalid_rate"},
      {R"({"from_currency":"USD","rate":"-0.92","date":"2024-01-10"})", 400,
       "error.currency.invalid_rate"},
      {R"({"from_currency":"USD","rate":"9.2e-1","date":"2024-01-10"})", 400,
       "error.currency.invalid_rate"},
      {R"({"from_currency":"USD","rate":"","date":"2024-01-10"})", 400,
       "error.currency.invalid_rate"},
      {R"({"from_currency":"USD","rate":"0.92","date":"2024-02-30"})", 400,
       "error.currency.invalid_date"},
      {R"({"from_currency":"USD","rate":"0.92","date":"2024-2-3"})", 400,
       "error.currency.invalid_date"},
      {R"({"from_currency":"USD","rate":"0.92","date":"latest"})", 400,
       "error.currency.invalid_date"},
      {R"({"from_currency":"usd","rate":"0.92","date":"2024-01-10"})", 400,
       "error.currency.invalid_code"},
      {R"({"from_currency":"US","rate":"0.92","date":"2024-01-10"})", 400,
       "error.currency.invalid_code"},
      {R"({"from_currency":"USD","to_currency":"","rate":"0.92","date":"2024-01-10"})", 400,
       "error.currency.invalid_code"},
      {R"({"from_currency":"USD","to_currency":"EURO","rate":"0.92","date":"2024-01-10"})", 400,
       "error.currency.invalid_code"},
      {R"({"from_currency":"USD","to_currency":"E1R","rate":"0.92","date":"2024-01-10"})", 400,
       "error.currency.invalid_code"},
      // Not the record: a number for the rate, a missing date.
      {R"({"from_currency":"USD","rate":0.92,"date":"2024-01-10"})", 422, ""},
      {R"({"from_currency":"USD","rate":"0.92"})", 422, ""},
  };
  for (const Case& c : cases) {
    auto r = as(admin_, "POST", "/api/v1/currency/rates", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (!c.key.empty()) {
      EXPECT_EQ(currency_error_key(r), c.key) << c.body;
    }
  }
  // One count after the loop covers all cases, as no refused body may leave a row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM exchange_rates"), 0);
}

TEST_F(CurrencyTest, OnlyTheInstallationAdministratorWritesRatesAnyoneSignedInReadsThem) {
  // The administrator's key posts this same body with success further down, so the refusals in the
  // loop can only come from who is asking.
  const std::string body = R"({"from_currency":"USD","rate":"0.92","date":"2024-01-10"})";
  for (const std::string user : {"bookkeeper", "acme_admin"}) {
    const std::string token = add_session(user);
    // Each user tries both companies: the one where the role is held and the one where there is
    // none. Either status counts as a refusal, and the key is left open.
    for (const std::string company : {"default", "acme"}) {
      auto r = as(token, "POST", "/api/v1/currency/rates?company_id=" + company, body);
      EXPECT_TRUE(r.status == 400 || r.status == 403) << user << " " << company << ": " << r.body;
    }
    // Reading is tried in the user's own company, as being signed in does not by itself open
    // another one.
    auto list = as(token, "GET",
                   "/api/v1/currency/rates?company_id=" +
                       std::string(user == "acme_admin" ? "acme" : "default"));
    EXPECT_EQ(list.status, 200) << user << ": " << list.body;
  }
  // An API key acts as its user: the administrator's key bound to `default` writes.
  const std::string key = add_api_key("boss", "default");
  EXPECT_EQ(send("POST", "/api/v1/currency/rates", key_headers(key), body).status, 200);
  const std::string acme_key = add_api_key("acme_admin", "acme");
  // The body names GBP, not USD, so a wrongly accepted write would add a second row and show in
  // the count below instead of replacing the first.
  EXPECT_NE(send("POST", "/api/v1/currency/rates?company_id=acme", key_headers(acme_key),
                 R"({"from_currency":"GBP","rate":"1.17","date":"2024-01-10"})")
                .status,
            200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM exchange_rates"), 1);
  EXPECT_EQ(send("GET", "/api/v1/currency/rates").status, 401);
}

// --- conversion -----------------------------------------------------------

TEST_F(CurrencyTest, ConvertsAtTheDirectRateElseOneOverTheInverseRoundedToSixPlaces) {
  // Two days for one pair let the cases test which is picked: the 15th falls back to the rate of
  // the 10th, the 20th takes its own, and a query without a date takes the newest.
  rate_row("USD", "EUR", "0.9200", "2024-01-10");
  rate_row("USD", "EUR", "0.9300", "2024-01-20");
  rate_row("EUR", "USD", "1.2000", "2024-01-25");  // later, but USD to EUR has its own
  rate_row("EUR", "GBP", "0.8600", "2024-01-10");  // only the inverse of GBP to EUR
  // These are the rates that must not be used: zero as a direct rate, zero as an inverse (a
  // division by zero), text that is no number, a decimal comma and, for CZK, a negative rate. CHF,
  // SEK, NOK, DKK and CZK have no other rate, so converting from them must end in 404.
  rate_row("CHF", "EUR", "0", "2024-01-10");
  rate_row("EUR", "SEK", "0", "2024-01-10");
  rate_row("NOK", "EUR", "abc", "2024-01-10");
  rate_row("EUR", "DKK", "1,25", "2024-01-10");
  rate_row("PLN", "EUR", "0.00", "2024-01-10");  // unusable direct rate: the inverse serves
  rate_row("EUR", "PLN", "4", "2024-01-10");
  rate_row("CZK", "EUR", "-0.04", "2024-01-10");
  // Serves the range check at the end: EUR to JPY has just this inverse, 1 / 0.0001 = 10000.
  rate_row("JPY", "EUR", "0.0001", "2024-01-10");
  rate_row("EUR", "HUF", "80000", "2024-01-10");  // HUF to EUR: 1 / 80000 = 0.0000125

  // The amount field has two uses: with 200 it is the amount echoed as sent, with 404 the "FROM ->
  // TO" text expected in the error.
  struct Case {
    std::string query;
    int status;
    std::string amount, rate, converted;  // or, for 404, the id in the error
  };
  const std::string max = "79228162514264337593543950335";
  // A direct product keeps the scales of both factors: 100.00 times 0.9200 has 2 + 4 = 6 places.
  // The inverse is rounded for display but not before multiplying: 100 EUR gives 108.695652, where
  // the rounded 1.086957 would give 108.695700. Likewise 3 HUF is 3 / 80000 = 0.0000375, rounded
  // to the even 0.000038, not three times 0.000012. EUR to USD on the 15th uses the inverse
  // because its direct rate dates from the 25th.
  const std::vector<Case> cases = {
      // Direct: the stored rate as stored, the exact product.
      {"amount=100.00&from=USD&to=EUR&date=2024-01-15", 200, "100.00", "0.9200", "92.000000"},
      {"amount=100.00&from=USD", 200, "100.00", "0.9300", "93.000000"},
      {"amount=100.00&from=USD&date=2024-01-20", 200, "100.00", "0.9300", "93.000000"},
      {"amount=-10.00&from=USD", 200, "-10.00", "0.9300", "-9.300000"},
      {"amount=0&from=USD", 200, "0", "0.9300", "0"},
      // Inverse: 1 / 0.92 = 1.08695652173913..., both rounded half-even to 6.
      {"amount=100&from=EUR&to=USD&date=2024-01-15", 200, "100", "1.086957", "108.695652"},
      {"amount=100&from=GBP", 200, "100", "1.162791", "116.279070"},
      {"amount=0.5&from=PLN", 200, "0.5", "0.25", "0.125"},
      // Exactly halfway at the seventh place: to the even neighbour.
      {"amount=1&from=HUF", 200, "1", "0.000012", "0.000012"},
      {"amount=3&from=HUF", 200, "3", "0.000012", "0.000038"},
      // The same code: no rate needed.
      {"amount=5&from=EUR", 200, "5", "1", "5"},
      {"amount=5&from=ZZZ&to=ZZZ", 200, "5", "1", "5"},
      // No usable rate on or before the day, direct or inverse.
      {"amount=100&from=USD&to=EUR&date=2024-01-09", 404, "USD -> EUR", "", ""},
      {"amount=100&from=usd", 404, "usd -> EUR", "", ""},
      {"amount=100&from=USD&to=", 404, "USD -> ", "", ""},
      {"amount=100&from=CHF", 404, "CHF -> EUR", "", ""},
      {"amount=100&from=SEK", 404, "SEK -> EUR", "", ""},
      {"amount=100&from=NOK", 404, "NOK -> EUR", "", ""},
      {"amount=100&from=DKK", 404, "DKK -> EUR", "", ""},
      {"amount=100&from=CZK", 404, "CZK -> EUR", "", ""},
  };
  for (const Case& c : cases) {
    auto r = as(admin_, "GET", "/api/v1/currency/convert?" + c.query);
    // Stops the test on a wrong status, because the branches below read either a result or an
    // error from the body.
    ASSERT_EQ(r.status, c.status) << c.query << ": " << r.body;
    json answer = json::parse(r.body);
    if (c.status == 200) {
      // The raw body is compared because the trailing zeros matter: "92.000000" and "92" are
      // different answers here. All three values are strings.
      EXPECT_EQ(r.body, R"({"amount":")" + c.amount + R"(","rate":")" + c.rate +
                            R"(","converted":")" + c.converted + R"("})")
          << c.query;
    } else {
      // The id repeats the codes as sent, so "usd" stays in lower case and an empty `to` leaves
      // nothing after the arrow: it is not replaced by EUR.
      EXPECT_EQ(answer["error_key"], "error.not_found") << c.query;
      EXPECT_EQ(answer["error_params"]["entity"], "Exchange rate") << c.query;
      EXPECT_EQ(answer["error_params"]["id"], c.amount) << c.query;
    }
  }

  // A product beyond the decimal range is a coded error, direct or inverse.
  for (const std::string& query :
       {"amount=" + max + "&from=EUR&to=USD", "amount=" + max + "&from=EUR&to=JPY"}) {
    // The first query multiplies by the direct rate 1.2000, the second by the inverse 10000. Both
    // must end in a coded 400, not in a wrapped or cut-off number.
    auto r = as(admin_, "GET", "/api/v1/currency/convert?" + query);
    EXPECT_EQ(r.status, 400) << query << ": " << r.body;
    EXPECT_EQ(currency_error_key(r), "error.currency.amount_out_of_range") << r.body;
  }
}

TEST_F(CurrencyTest, RefusesAnAmountThatIsNoDecimalBeforeLookingForARate) {
  struct Case {
    std::string query;
    int status;
    std::string error;
  };
  // Converting EUR to EUR needs no rate, yet "abc" is refused there too, so the amount is read
  // before that shortcut. An exponent is no more accepted in an amount than in a rate.
  for (const Case& c : std::vector<Case>{
           {"amount=abc&from=EUR", 400, "Invalid amount: Invalid decimal: unknown character"},
           {"amount=&from=USD", 400, "Invalid amount: Invalid decimal: empty"},
           {"amount=1e3&from=USD", 400, "Invalid amount: Invalid decimal: unknown character"},
       }) {
    auto r = as(admin_, "GET", "/api/v1/currency/convert?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(json::parse(r.body)["error"], c.error) << c.query;
  }
  // Missing or repeated keys are refused by the query reader.
  for (const std::string query : {"from=USD", "amount=1", "amount=1&from=USD&from=GBP"}) {
    auto r = as(admin_, "GET", "/api/v1/currency/convert?" + query);
    EXPECT_EQ(r.status, 400) << query;
    // This refusal is matched as plain text by its opening words, not through an error key as
    // elsewhere.
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string")) << r.body;
  }
  // Any signed-in caller may convert; nobody else.
  EXPECT_EQ(as(add_session("acme_admin"), "GET",
               "/api/v1/currency/convert?amount=1&from=EUR&company_id=acme")
                .status,
            200);
  EXPECT_EQ(send("GET", "/api/v1/currency/convert?amount=1&from=EUR").status, 401);
}

// --- the currency list ----------------------------------------------------

TEST_F(CurrencyTest, ANewInstallationListsTwentyActiveCurrenciesByCode) {
  json list = ok_json("GET", "/api/v1/currency/currencies");
  // The list is in the order of the answer, by code, so each entry can be compared by its index.
  const std::vector<std::string> codes = {"AUD", "BGN", "BRL", "CAD", "CHF", "CNY", "CZK",
                                          "DKK", "EUR", "GBP", "HRK", "HUF", "INR", "JPY",
                                          "NOK", "PLN", "RON", "SEK", "TRY", "USD"};
  // The size must match before the loop, which indexes the answer by the positions of the expected
  // codes.
  ASSERT_EQ(list["items"].size(), codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const json& item = list["items"][i];
    EXPECT_EQ(item["code"], codes[i]);
    EXPECT_EQ(item["active"], true) << codes[i];
    // The conditional binds more loosely than ||, so this reads as 0 for JPY or HUF and 2 for the
    // others.
    EXPECT_EQ(item["decimals"], codes[i] == "JPY" || codes[i] == "HUF" ? 0 : 2) << codes[i];
  }
  // GBP is at index 9. The whole entry is compared as text, which fixes the order of the keys and
  // the unescaped pound sign.
  EXPECT_EQ(list["items"][9].dump(),
            R"({"code":"GBP","name":"British Pound","symbol":"£","decimals":2,"active":true})");
}

TEST_F(CurrencyTest, SavingNormalisesTheCodeAndReplacesTheWholeRow) {
  // " usd " is stored as USD and takes the place of the seeded row. The symbol is not sent, so the
  // seeded "$" is lost and not carried over.
  EXPECT_EQ(ok_json("POST", "/api/v1/currency/currencies", R"({"code":" usd ","name":"Dollar"})"),
            json::parse(R"({"status":"saved","code":"USD"})"));
  auto usd =
      db().query_one("SELECT name, symbol, decimals, active FROM currencies WHERE code = 'USD'");
  // Two levels are checked: whether the query succeeded and whether it found a row. Reading a
  // column needs both, and the column numbers follow the order in the SELECT.
  ASSERT_TRUE(usd && *usd);
  EXPECT_EQ((*usd)->str(0), "Dollar");
  EXPECT_EQ((*usd)->str(1), "");
  EXPECT_EQ((*usd)->int64(2), 2);
  EXPECT_EQ((*usd)->int64(3), 1);

  // Saved inactive with its own symbol and decimals, then saved again
  // without them: active again, symbol and decimals back to their defaults.
  ok_json("POST", "/api/v1/currency/currencies",
          R"({"code":"XTS","name":"Test","symbol":"T","decimals":4,"active":false})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM currencies WHERE code = 'XTS' AND active = 0 "
                  "AND decimals = 4 AND symbol = 'T'"),
            1);
  // A null symbol or decimals works like an absent one, and `active` is left out here. None of the
  // three keeps its earlier value: "T" becomes "", 4 becomes 2 and 0 becomes 1.
  ok_json("POST", "/api/v1/currency/currencies",
          R"({"code":"XTS","name":"Test","symbol":null,"decimals":null})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM currencies WHERE code = 'XTS' AND active = 1 "
                  "AND decimals = 2 AND symbol = ''"),
            1);

  // The code, trimmed and upper-cased, is three capitals A-Z: the form rates
  // are kept under.
  struct Case {
    std::string code;
    std::string stored;  // empty: refused
  };
  // The length is judged after upper-casing: the sharp s becomes SS, so two characters end as the
  // valid SSA. The accented pair is three bytes long, so a check on bytes alone would let it
  // through. Trimming takes a tab and a no-break space as well as plain spaces.
  for (const Case& c : std::vector<Case>{{"EURO", ""},
                                         {"US", ""},
                                         {"   ", ""},
                                         {"", ""},
                                         {"\u00e9u", ""},  // two characters, three bytes
                                         {"123", ""},
                                         {"\u00dfa", "SSA"},
                                         {"\t gbp\u00a0", "GBP"}}) {
    auto r = as(admin_, "POST", "/api/v1/currency/currencies",
                json({{"code", c.code}, {"name", "X"}}).dump());
    if (c.stored.empty()) {
      EXPECT_EQ(r.status, 400) << c.code;
      EXPECT_EQ(currency_error_key(r), "error.currency.invalid_code") << c.code;
    } else {
      EXPECT_EQ(r.status, 200) << c.code << ": " << r.body;
      EXPECT_EQ(json::parse(r.body)["code"], c.stored);
    }
  }
  // The name is missing, so the body does not fit the record and gets 422, not a coded 400.
  EXPECT_EQ(as(admin_, "POST", "/api/v1/currency/currencies", R"({"code":"ABC"})").status, 422);
  // These lie just outside what is accepted at the top and below zero: 4 decimals were saved
  // above, 5 are refused.
  for (const int decimals : {-1, 5}) {
    auto r = as(admin_, "POST", "/api/v1/currency/currencies",
                json({{"code", "XTS"}, {"name", "X"}, {"decimals", decimals}}).dump());
    EXPECT_EQ(r.status, 400) << decimals;
    EXPECT_EQ(currency_error_key(r), "error.currency.invalid_decimals") << decimals;
  }
}

TEST_F(CurrencyTest, DeletesAnyCodeButEurAndSwitchesCurrenciesOnAndOff) {
  auto refused = as(admin_, "DELETE", "/api/v1/currency/currencies/delete?code=EUR");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(currency_error_key(refused), "error.currency.cannot_delete_base");
  // The code is compared as sent, so "eur" neither hits the ban on deleting EUR nor removes it. A
  // missing or unknown code is also answered with "deleted", so that answer does not prove that a
  // row was there.
  for (const std::string query : {"?code=eur", "", "?code=ZZZ"}) {
    EXPECT_EQ(ok_json("DELETE", "/api/v1/currency/currencies/delete" + query),
              json::parse(R"({"status":"deleted"})"));
  }
  // Still the 20 seeded currencies: none of the three requests removed a row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM currencies"), 20);
  ok_json("DELETE", "/api/v1/currency/currencies/delete?code=USD");
  EXPECT_EQ(count("SELECT COUNT(*) FROM currencies WHERE code = 'USD'"), 0);

  EXPECT_EQ(
      ok_json("POST", "/api/v1/currency/currencies/toggle", R"({"code":"GBP","active":false})"),
      json::parse(R"({"status":"updated","code":"GBP","active":false})"));
  // count() reads the value of `active` itself here, 0 or 1, not a number of rows.
  EXPECT_EQ(count("SELECT active FROM currencies WHERE code = 'GBP'"), 0);
  ok_json("POST", "/api/v1/currency/currencies/toggle", R"({"code":"GBP","active":true})");
  EXPECT_EQ(count("SELECT active FROM currencies WHERE code = 'GBP'"), 1);
  // A code that is not there: answered as sent, nothing changes.
  EXPECT_EQ(
      ok_json("POST", "/api/v1/currency/currencies/toggle", R"({"code":"gbp","active":false})"),
      json::parse(R"({"status":"updated","code":"gbp","active":false})"));
  // GBP stays active because the toggle does not upper-case "gbp", unlike saving a currency.
  EXPECT_EQ(count("SELECT active FROM currencies WHERE code = 'GBP'"), 1);
  EXPECT_EQ(as(admin_, "POST", "/api/v1/currency/currencies/toggle", R"({"code":"GBP"})").status,
            422);
}

TEST_F(CurrencyTest, ADeletedSeedCurrencyReturnsWithItsSeedValuesAtTheNextStart) {
  // Sets up both sides of the rule: USD is removed, GBP is still there but changed in every field
  // except its code. Seeding must bring back the first and leave the second alone.
  ok_json("DELETE", "/api/v1/currency/currencies/delete?code=USD");
  ok_json("POST", "/api/v1/currency/currencies",
          R"({"code":"GBP","name":"Pond","symbol":"P","decimals":3,"active":false})");
  // What every start runs before serving.
  ASSERT_TRUE(storage::migrate(db()).has_value());
  json list = ok_json("GET", "/api/v1/currency/currencies");
  ASSERT_EQ(list["items"].size(), 20U);
  // USD is the last of the 20 codes, hence index 19.
  EXPECT_EQ(list["items"][19].dump(),
            R"({"code":"USD","name":"US Dollar","symbol":"$","decimals":2,"active":true})");
  // An edited seed currency keeps its edits.
  EXPECT_EQ(list["items"][9].dump(),
            R"({"code":"GBP","name":"Pond","symbol":"P","decimals":3,"active":false})");
}

TEST_F(CurrencyTest, OnlyTheInstallationAdministratorChangesTheCurrencyList) {
  const std::string bookkeeper = add_session("bookkeeper");
  const std::string acme_admin = add_session("acme_admin");
  // Neither caller may write: one lacks the role in `default`, the other has it in another
  // company. The loop asks just for a status other than 200, as the two may be refused in
  // different ways.
  for (const std::string& token : {bookkeeper, acme_admin}) {
    EXPECT_NE(
        as(token, "POST", "/api/v1/currency/currencies", R"({"code":"XTS","name":"T"})").status,
        200);
    EXPECT_NE(as(token, "DELETE", "/api/v1/currency/currencies/delete?code=USD").status, 200);
    EXPECT_NE(
        as(token, "POST", "/api/v1/currency/currencies/toggle", R"({"code":"USD","active":false})")
            .status,
        200);
  }
  // The exact form of the refusal is checked for the bookkeeper alone: a 400 with a key, not a
  // 403.
  auto r = as(bookkeeper, "DELETE", "/api/v1/currency/currencies/delete?code=USD");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(currency_error_key(r), "error.permission_denied");
  // Requiring the row to be active covers both attempts on USD at once, the delete and the
  // switching off.
  EXPECT_EQ(count("SELECT COUNT(*) FROM currencies WHERE code = 'USD' AND active = 1"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM currencies WHERE code = 'XTS'"), 0);
  // Both may read the list.
  EXPECT_EQ(as(bookkeeper, "GET", "/api/v1/currency/currencies").status, 200);
  // acme_admin has to name acme, the one company where this user has a role.
  EXPECT_EQ(as(acme_admin, "GET", "/api/v1/currency/currencies?company_id=acme").status, 200);
}

}  // namespace
}  // namespace tallvane::api::testing
