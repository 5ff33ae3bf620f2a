// The exchange-rate service through the real server, against a fake service
// on 127.0.0.1: the requests sent, rates stored as exact decimal text, quotes
// and answers that store nothing, a service that does not answer in time, the
// currency sync, and who may call out.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.hpp"
#include "core/json.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

// The service: answers per path what the test set, records every request.
class FakeRateService {
 public:
  // A copy of what one request carried, kept so the test can inspect it after the handler has
  // returned. The parameters are stored decoded, and a repeated name keeps its last value.
  struct Seen {
    std::string path;
    std::map<std::string, std::string> params;
    bool user_agent = false;
  };
  // With hang set, the handler holds the reply for at most 500 rounds of 10 ms, about five
  // seconds, or until the destructor releases it.
  struct Answer {
    int status = 200;
    std::string body;
    bool hang = false;
  };

  // One handler serves every GET under /v1/. It records the request before it looks up the answer,
  // so refused and hanging calls are seen too; a path for which nothing was set gets a 404. The
  // constructor then waits for the server to run, so a test can use url() at once.
  FakeRateService() {
    server_.Get(R"(/v1/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      Answer a;
      {
        // The handler runs on the server's threads while the test calls answer() and seen(). The
        // answer is copied out and the lock released before any waiting, or a hanging request
        // would block both of them.
        std::lock_guard lock(mu_);
        Seen seen{req.path, {}, req.has_header("User-Agent")};
        for (const auto& [name, value] : req.params) seen.params[name] = value;
        seen_.push_back(std::move(seen));
        auto it = answers_.find(req.path);
        if (it != answers_.end())
          a = it->second;
        else
          a = Answer{404, R"({"message":"not found"})", false};
      }
      // A service that never answers, until the test ends.
      for (int i = 0; a.hang && i < 500 && !released_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // A held reply is still sent in the end, but by then the client is expected to have given
      // up.
      res.status = a.status;
      res.set_content(a.body, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The release comes first: a handler that is still holding a reply then leaves its loop within
  // about 10 ms, instead of making the shutdown wait for the rest of the five seconds.
  ~FakeRateService() {
    released_ = true;
    server_.stop();
    thread_.join();
  }
  // Replaces the earlier answer for the same path, from the next request on. The path is matched
  // exactly and without its query.
  void answer(const std::string& path, int status, std::string body, bool hang = false) {
    std::lock_guard lock(mu_);
    answers_[path] = Answer{status, std::move(body), hang};
  }
  // Returns a copy, in order of arrival, so the test can read it while the server may still be
  // adding requests.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Atomic because the handler polls it without holding the mutex.
  std::atomic<bool> released_{false};
  // Guards answers_ and seen_, which the test thread and the server's threads share.
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<Seen> seen_;
};

// The API server gets the fake service's address and a short time-out before it starts. Tests set
// an answer, call a currency route as the administrator, and then look at three things: the reply,
// the requests the service saw and the rows in the database.
class RateServiceTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    add_user("boss", {{"default", "Admin"}}, {"default"});
    add_user("bookkeeper", {{"default", "Boekhouder"}}, {"default"});
    admin_ = add_session("boss");
    // The slash at the end is deliberate: the tests expect paths such as /v1/latest with a single
    // slash, so the server has to join the two parts properly.
    rate_service_url_ = service_.url() + "/";
    // Far below the five seconds a hanging answer is held, so the time-out is what ends such a
    // call.
    rate_service_timeout_ = std::chrono::milliseconds(400);
    start();
  }

  // Parameters travel in the target's query; the JSON body is an empty object.
  http::ClientResponse post(const std::string& target) {
    return as(admin_, "POST", "/api/v1/currency" + target, "{}");
  }
  // The stored rate of a pair on a day, as text; "" when there is none.
  std::string stored(const std::string& from, const std::string& to, const std::string& date) {
    auto row = db().query_one(
        "SELECT rate FROM exchange_rates WHERE from_currency = ?1 AND to_currency = ?2 "
        "AND date = ?3",
        {from, to, date});
    // Without this, a query that failed would look the same as a missing rate, since both return
    // "".
    EXPECT_TRUE(row.has_value());
    return row && *row ? (*row)->str(0) : "";
  }
  static json body_of(const http::ClientResponse& r) { return json::parse(r.body, nullptr, false); }

  // Constructed before SetUp, which needs its address, and destroyed only after TearDown.
  FakeRateService service_;
  std::string admin_;
};

// The service quotes units per euro, while the table holds the value of one unit in the base, so
// each row is one divided by the quote: 1.25 dollars per euro becomes 0.8 euro per dollar.
TEST_F(RateServiceTest, FetchesTheLatestDayAndStoresOneOverEachQuoteAsExactDecimalText) {
  service_.answer("/v1/latest", 200,
                  R"({"amount":1.0,"base":"EUR","date":"2024-03-15","rates":{)"
                  R"("USD":1.25,"GBP":0.8,"CHF":4,"SEK":3,"DKK":7.45,"NOK":1.6e2,)"
                  R"("PLN":161.5,"CZK":2500000,"JPY":161.50,"CNY":7.8125}})");
  auto r = post("/fetch");
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared as text, so the order of the fields is fixed as well.
  EXPECT_EQ(
      r.body,
      R"j({"status":"fetched","provider":"frankfurter","source":"European Central Bank (ECB)",)j"
      R"("date":"2024-03-15","rates_saved":10,"skipped":[]})");

  const auto seen = service_.seen();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].path, "/v1/latest");
  // The defaults when the call names nothing: base EUR and these ten currencies, in this order and
  // in one request.
  EXPECT_EQ(seen[0].params,
            (std::map<std::string, std::string>{
                {"base", "EUR"}, {"symbols", "USD,GBP,CHF,SEK,DKK,NOK,PLN,CZK,JPY,CNY"}}));
  EXPECT_FALSE(seen[0].user_agent);

  struct Stored {
    std::string code;
    std::string rate;
  };
  // Quotients that do not end are kept to 28 decimals and rounded, not cut: 1/7.45 continues
  // ...147651 and is stored as ...1477. PLN and JPY show that 161.5 and 161.50 are the same quote.
  for (const Stored& s : std::vector<Stored>{
           {"USD", "0.8"},
           {"GBP", "1.25"},
           {"CHF", "0.25"},
           {"SEK", "0.3333333333333333333333333333"},
           {"DKK", "0.1342281879194630872483221477"},
           {"NOK", "0.00625"},  // written 1.6e2
           {"PLN", "0.0061919504643962848297213622"},
           {"CZK", "0.0000004"},  // far above two million per euro: still a rate, never 0
           {"JPY", "0.0061919504643962848297213622"},
           {"CNY", "0.128"}}) {
    EXPECT_EQ(stored(s.code, "EUR", "2024-03-15"), s.rate) << s.code;
  }
  // The base itself gets no row, and nothing is kept under "latest".
  EXPECT_EQ(count("SELECT COUNT(*) FROM exchange_rates WHERE from_currency = 'EUR'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM exchange_rates WHERE date = 'latest'"), 0);

  // The same day again: one row per pair, the second value.
  service_.answer("/v1/latest", 200, R"({"date":"2024-03-15","rates":{"USD":1.28}})");
  ASSERT_EQ(post("/fetch").status, 200);
  // 1/1.28 is 0.78125, which replaces the 0.8 stored before.
  EXPECT_EQ(stored("USD", "EUR", "2024-03-15"), "0.78125");
  // The second answer held only USD; the other nine rows stay as they were.
  EXPECT_EQ(count("SELECT COUNT(*) FROM exchange_rates"), 10);
}

TEST_F(RateServiceTest, AsksForOneDayInAnotherBaseAndStoresTheBaseAsTarget) {
  service_.answer("/v1/2024-03-15", 200,
                  R"({"base":"USD","date":"2024-03-15","rates":{"EUR":0.8,"GBP":0.5}})");
  // The day becomes part of the path, while base and currencies go into the query.
  auto r = post("/fetch?base=USD&date=2024-03-15&currencies=EUR,GBP");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r)["rates_saved"], 2);
  const auto seen = service_.seen();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].path, "/v1/2024-03-15");
  EXPECT_EQ(seen[0].params.at("base"), "USD");
  EXPECT_EQ(seen[0].params.at("symbols"), "EUR,GBP");
  // The same division with another base: 0.8 euro per dollar makes one euro 1.25 dollars.
  EXPECT_EQ(stored("EUR", "USD", "2024-03-15"), "1.25");
  EXPECT_EQ(stored("GBP", "USD", "2024-03-15"), "2");
  EXPECT_EQ(count("SELECT COUNT(*) FROM exchange_rates WHERE from_currency = 'USD'"), 0);
}

// Eleven quotes come in and only DKK is stored; a bad quote does not spoil the rest. The code is
// judged too: lower case or four letters is invalid, and the base itself is skipped. 1e-40 and
// 1e40 are positive but refused all the same; the reciprocal of 1e40 would be zero at 28 decimals.
TEST_F(RateServiceTest, SkipsAndReportsQuotesThatAreNoPositiveNumbers) {
  service_.answer("/v1/latest", 200,
                  R"({"date":"2024-03-15","rates":{"USD":0,"GBP":"1.17","CHF":-4,"SEK":null,)"
                  R"("usd":1.1,"EURO":2,"EUR":1,"DKK":7.45,"NOK":1e-40,"PLN":true,)"
                  R"("CZK":1e40}})");
  auto r = post("/fetch");
  ASSERT_EQ(r.status, 200) << r.body;
  json answer = body_of(r);
  EXPECT_EQ(answer["rates_saved"], 1);
  // The list follows the order of the quotes in the answer, and that order is compared as well.
  EXPECT_EQ(answer["skipped"],
            json::parse(R"([{"code":"USD","reason":"error.currency.invalid_quote"},)"
                        R"({"code":"GBP","reason":"error.currency.invalid_quote"},)"
                        R"({"code":"CHF","reason":"error.currency.invalid_quote"},)"
                        R"({"code":"SEK","reason":"error.currency.invalid_quote"},)"
                        R"({"code":"usd","reason":"error.currency.invalid_code"},)"
                        R"({"code":"EURO","reason":"error.currency.invalid_code"},)"
                        R"({"code":"EUR","reason":"error.currency.same_as_base"},)"
                        R"({"code":"NOK","reason":"error.currency.invalid_quote"},)"
                        R"({"code":"PLN","reason":"error.currency.invalid_quote"},)"
                        R"({"code":"CZK","reason":"error.currency.invalid_quote"}])"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM exchange_rates"), 1);
  EXPECT_EQ(stored("DKK", "EUR", "2024-03-15"), "0.1342281879194630872483221477");
}

TEST_F(RateServiceTest, AnAnswerThatIsNoDaysRatesStoresNothing) {
  struct Case {
    std::string body;
    std::string error_start;
  };
  // A missing date, a word, a day that does not exist and a number all count as no valid date. So
  // does the array, which is valid JSON but has no date to read; only the cut-off object and the
  // plain text fail as JSON.
  const std::vector<Case> cases = {
      {R"({"rates":{"USD":1.25}})", "The provider's answer names no valid date"},
      {R"({"date":"latest","rates":{"USD":1.25}})", "The provider's answer names no valid date"},
      {R"({"date":"2024-02-30","rates":{"USD":1.25}})",
       "The provider's answer names no valid date"},
      {R"({"date":20240315,"rates":{"USD":1.25}})", "The provider's answer names no valid date"},
      {R"([1,2])", "The provider's answer names no valid date"},
      {R"({"date":"2024-03-15","rates":{"USD":1.25})", "Invalid JSON: "},
      {"geen json", "Invalid JSON: "},
  };
  for (const Case& c : cases) {
    service_.answer("/v1/latest", 200, c.body);
    auto r = post("/fetch");
    EXPECT_EQ(r.status, 400) << c.body;
    json answer = body_of(r);
    EXPECT_EQ(answer["error_key"], "error.import") << c.body << ": " << r.body;
    // Only the start is compared, because the parser's own details follow the prefix.
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with(c.error_start)) << r.body;
  }
  // A day without `rates` is fetched, with nothing to store.
  service_.answer("/v1/latest", 200, R"({"date":"2024-03-15"})");
  auto empty = post("/fetch");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(body_of(empty)["rates_saved"], 0);
  // Checked once at the end, so it covers every refused answer above and the empty day.
  EXPECT_EQ(count("SELECT COUNT(*) FROM exchange_rates"), 0);
}

TEST_F(RateServiceTest, AServiceThatRefusesOrHangsIsAnImportErrorAndStoresNothing) {
  // Nothing is set for this day: the fake service answers 404.
  auto missing = post("/fetch?date=2024-03-16");
  EXPECT_EQ(missing.status, 400);
  json answer = body_of(missing);
  EXPECT_EQ(answer["error_key"], "error.import");
  // The message repeats the full address that was asked, with the commas between the codes encoded
  // as %2C.
  EXPECT_EQ(answer["error"], "Provider returned error 404 Not Found: " + service_.url() +
                                 "/v1/2024-03-16?base=EUR&symbols=USD%2CGBP%2CCHF%2CSEK%2CDKK%2C"
                                 "NOK%2CPLN%2CCZK%2CJPY%2CCNY");

  // The body would be a valid day of rates; the status alone must keep it from being stored.
  service_.answer("/v1/latest", 503, R"({"date":"2024-03-15","rates":{"USD":1.25}})");
  auto down = post("/fetch");
  EXPECT_EQ(down.status, 400);
  EXPECT_TRUE(body_of(down)["error"].get<std::string>().starts_with(
      "Provider returned error 503 Service Unavailable: "))
      << down.body;

  // Past the time-out (shortened for the test; 10 s in the product).
  service_.answer("/v1/latest", 200, R"({"date":"2024-03-15","rates":{"USD":1.25}})", true);
  const auto began = std::chrono::steady_clock::now();
  auto hung = post("/fetch");
  // The bound lies between the 400 ms time-out and the five seconds the fake service holds its
  // reply, so a client that waited for the answer would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
  EXPECT_EQ(hung.status, 400);
  EXPECT_EQ(body_of(hung)["error_key"], "error.import");
  EXPECT_TRUE(body_of(hung)["error"].get<std::string>().starts_with("Could not fetch rates: "))
      << hung.body;
  // Covers the 404, the 503 and the hanging call together.
  EXPECT_EQ(count("SELECT COUNT(*) FROM exchange_rates"), 0);
}

// Base and date end up in the address of the outgoing request, so they are checked after decoding:
// EUR%2F..%2Fx arrives as EUR/../x and is no code, and ..%2Fcurrencies is no date. A parameter
// that is present but empty is refused and does not fall back to its default. The provider's name
// is case-sensitive.
TEST_F(RateServiceTest, RefusesAnUnknownProviderOrMalformedQueryWithoutAsking) {
  struct Case {
    std::string query;
    std::string error_key;
  };
  for (const Case& c : std::vector<Case>{
           {"provider=Frankfurter", "error.validation"},
           {"provider=", "error.validation"},
           {"base=eur", "error.currency.invalid_code"},
           {"base=", "error.currency.invalid_code"},
           {"base=EUR%2F..%2Fx", "error.currency.invalid_code"},
           {"date=2024-02-30", "error.currency.invalid_date"},
           {"date=..%2Fcurrencies", "error.currency.invalid_date"},
           {"currencies=USD,,GBP", "error.currency.invalid_code"},
           {"currencies=USD%26x%3D1", "error.currency.invalid_code"},
       }) {
    auto r = post("/fetch?" + c.query);
    EXPECT_EQ(r.status, 400) << c.query << ": " << r.body;
    EXPECT_EQ(body_of(r)["error_key"], c.error_key) << c.query << ": " << r.body;
  }
  auto unknown = post("/fetch?provider=Frankfurter");
  EXPECT_EQ(body_of(unknown)["error"], "Unknown provider: Frankfurter. Available: frankfurter");
  // Holds for all the calls above: each was refused before a request went out.
  EXPECT_TRUE(service_.seen().empty());
}

TEST_F(RateServiceTest, SyncAddsTheServicesNewCurrenciesSwitchedOff) {
  // 30 codes: the 20 of the seeded list and 10 more; two entries no code.
  const std::vector<std::string> known = {"AUD", "BGN", "BRL", "CAD", "CHF", "CNY", "CZK",
                                          "DKK", "EUR", "GBP", "HRK", "HUF", "INR", "JPY",
                                          "NOK", "PLN", "RON", "SEK", "TRY", "USD"};
  const std::vector<std::string> fresh = {"HKD", "IDR", "ILS", "ISK", "KRW",
                                          "MXN", "MYR", "NZD", "PHP", "SGD"};
  // The object keeps the order of insertion, which is why xau comes before EURO in the skipped
  // list.
  json list = json::object();
  // The known codes are offered under a different name, so a sync that overwrote existing rows
  // would show.
  for (const std::string& code : known) list[code] = "Andere naam " + code;
  for (const std::string& code : fresh) list[code] = "Munt " + code;
  list["xau"] = "Goud";
  list["EURO"] = "Te lang";
  service_.answer("/v1/currencies", 200, list.dump());

  auto r = post("/currencies/sync");
  ASSERT_EQ(r.status, 200) << r.body;
  // The total counts every entry the service listed: 20 known, 10 new and the 2 that are no code.
  EXPECT_EQ(r.body, R"({"status":"synced","total_available":32,"added":10,"skipped":[)"
                    R"({"code":"xau","reason":"error.currency.invalid_code"},)"
                    R"({"code":"EURO","reason":"error.currency.invalid_code"}]})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM currencies"), 30);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM currencies WHERE code IN ('HKD','IDR','ILS','ISK','KRW',"
            "'MXN','MYR','NZD','PHP','SGD') AND active = 0 AND decimals = 2 AND symbol = code "
            "AND name = 'Munt ' || code"),
      10);
  // Known codes keep their own row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM currencies WHERE code = 'USD' AND name = 'US Dollar' "
                  "AND symbol = '$' AND active = 1"),
            1);
  auto again = post("/currencies/sync");
  ASSERT_EQ(again.status, 200) << again.body;
  // The ten are known by now, so a second sync adds nothing.
  EXPECT_EQ(body_of(again)["added"], 0);
  EXPECT_EQ(service_.seen().back().path, "/v1/currencies");
  EXPECT_FALSE(service_.seen().back().user_agent);
}

TEST_F(RateServiceTest, SyncNeedsASuccessfulAnswerThatListsNamesOnly) {
  struct Case {
    int status;
    std::string body;
    std::string error_start;
  };
  // Each body offers XAG, so a row for it would betray a partial import. In the third case XAG
  // itself is fine, but the number given for XPT makes the whole list invalid; error statuses are
  // refused whatever the body says.
  for (const Case& c : std::vector<Case>{
           {500, R"({"XAG":"Zilver"})", "Provider returned error 500 Internal Server Error: "},
           {404, R"({"XAG":"Zilver"})", "Provider returned error 404 Not Found: "},
           {200, R"({"XAG":"Zilver","XPT":3})", "Invalid JSON: "},
           {200, R"(["XAG"])", "Invalid JSON: "},
           {200, R"({"XAG":"Zilver")", "Invalid JSON: "},
       }) {
    service_.answer("/v1/currencies", c.status, c.body);
    auto r = post("/currencies/sync");
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(body_of(r)["error_key"], "error.import") << r.body;
    EXPECT_TRUE(body_of(r)["error"].get<std::string>().starts_with(c.error_start)) << r.body;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM currencies WHERE code = 'XAG'"), 0);

  // The body would be an acceptable empty list, so only the time-out can cause this error.
  service_.answer("/v1/currencies", 200, "{}", true);
  auto hung = post("/currencies/sync");
  EXPECT_EQ(hung.status, 400);
  EXPECT_TRUE(body_of(hung)["error"].get<std::string>().starts_with("Could not fetch currencies: "))
      << hung.body;
}

TEST_F(RateServiceTest, OnlyTheInstallationAdministratorCallsTheService) {
  service_.answer("/v1/latest", 200, R"({"date":"2024-03-15","rates":{"USD":1.25}})");
  service_.answer("/v1/currencies", 200, R"({"XAG":"Zilver"})");
  const std::string bookkeeper = add_session("bookkeeper");
  // Both answers are set to succeed, so a refusal here can only come from the server's own check
  // of the caller.
  for (const std::string target : {"/fetch", "/currencies/sync"}) {
    auto r = as(bookkeeper, "POST", "/api/v1/currency" + target, "{}");
    EXPECT_EQ(r.status, 400) << target << ": " << r.body;
    EXPECT_EQ(body_of(r)["error_key"], "error.permission_denied") << r.body;
  }
  // The right is checked before the call goes out, not after the answer has come in.
  EXPECT_TRUE(service_.seen().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM exchange_rates"), 0);

  // The provider list needs no service and no key.
  for (const std::string& token : {admin_, bookkeeper}) {
    // The administrator and the bookkeeper get the same list, word for word.
    auto r = as(token, "GET", "/api/v1/currency/providers");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body,
              R"({"providers":[{"id":"frankfurter","name":"ECB via Frankfurter",)"
              R"("description":"Daily exchange rates from the European Central Bank. Free, no API )"
              R"(key needed.","url":"https://frankfurter.app","requires_key":false}]})");
  }
}

}  // namespace
}  // namespace tallvane::api::testing
