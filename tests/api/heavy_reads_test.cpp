// Heavy reads and each caller's share through the real server: searches of
// one client-portal user beyond his places refused with the coded 503 while
// another user's session look-up, a booking in another company and another
// user's search answer; the installation's limit; the routes counted as
// heavy; one API key beyond its share of requests in progress waiting, then
// refused with the coded 429, while another caller is served.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "answer_waits.hpp"
#include "api_fixture.hpp"
#include "core/json.hpp"

namespace tallvane::api::testing {
namespace {

using heavy_json = nlohmann::ordered_json;

// A search answered in full: the relation it looks for among its hits.
bool found_the_baker(const http::ClientResponse& r) {
  auto j = heavy_json::parse(r.body, nullptr, false);
  if (r.status != 200 || !j.is_object() || !j["results"].is_array()) return false;
  for (const auto& hit : j["results"]) {
    if (hit.value("label", "").find("Jansen") != std::string::npos) return true;
  }
  return false;
}

bool coded_busy(const http::ClientResponse& r) {
  return r.status == 503 && answer_error_key(r) == "error.report.busy" &&
         r.headers.get("retry-after").has_value();
}

class HeavyReadsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    // A client of acme's portal: his groups give him `report.view`.
    add_user("klant", {{"acme", "Klant"}, {"acme", "Readonly"}}, {"acme"});
    add_user("collega", {{"acme", "Boekhouder"}}, {"acme"});
    add_user("beta-boekhouder", {{"beta", "Boekhouder"}}, {"beta"});
    klant_ = add_session("klant");
    colleague_ = add_session("collega");
    beta_ = add_session("beta-boekhouder");
    exec("INSERT INTO relations (company_id, id, name) VALUES ('acme', 'R1', 'Bakkerij Jansen')");
    exec(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
        "('beta', '4000', 'Kosten', 'ProfitLoss'), ('beta', '1100', 'Bank', 'Balance')");
    exec(
        "INSERT INTO journals (company_id, id, description, journal_type) VALUES ('beta', "
        "'MEMO', 'Memoriaal', 'Memorial')");
  }

  http::ClientResponse search(const std::string& token) {
    return as(token, "GET", "/api/v1/search?company_id=acme&q=Jansen");
  }
  http::ClientResponse me(const std::string& token) { return as(token, "GET", "/api/v1/auth/me"); }
  http::ClientResponse book_in_beta() {
    const std::string body =
        R"({"company_id":"beta","id":0,"journal_id":"MEMO","description":"Huur","period_number":3,)"
        R"("fiscal_year":2025,"date":"2025-03-10","lines":[{"line_nr":1,"account_id":"4000",)"
        R"("effective_date":"2025-03-10","description":"huur","amount":"100.00","debit_credit":"Debit"},)"
        R"({"line_nr":2,"account_id":"1100","effective_date":"2025-03-10","description":"bank",)"
        R"("amount":"100.00","debit_credit":"Credit"}]})";
    return as(beta_, "POST", "/api/v1/journals/book?company_id=beta", body);
  }

  std::string klant_;
  std::string colleague_;
  std::string beta_;
};

// Twenty searches at once by one client while his own two places are taken,
// fourteen of his allowed to wait: fourteen wait their turn, six are refused at once; meanwhile the
// others are served, and once his places are free the fourteen waiting answer in full.
TEST_F(HeavyReadsTest, TwentySearchesOfOneClientLeaveEveryoneElseServed) {
  HeavyReads::Limits limits;
  limits.waiting_per_caller = 14;
  heavy_reads_ = std::make_shared<HeavyReads>(limits);
  start();
  ASSERT_TRUE(found_the_baker(search(klant_)));
  const std::string client = "user:klant";
  std::vector<std::shared_ptr<void>> running;
  for (int i = 0; i < 2; ++i) {
    HeavyReads::Entered place = heavy_reads_->enter(client);
    ASSERT_TRUE(place);
    running.push_back(std::move(place.place));
  }
  std::vector<std::future<http::ClientResponse>> searches;
  for (int i = 0; i < 20; ++i) {
    searches.push_back(std::async(std::launch::async, [&] { return search(klant_); }));
  }
  // Six refused at once, whatever the order they came in.
  std::vector<http::ClientResponse> answers;
  std::vector<std::future<http::ClientResponse>> pending;
  for (auto& f : searches) {
    if (f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
      answers.push_back(f.get());
    } else {
      pending.push_back(std::move(f));
    }
  }
  ASSERT_TRUE(comes_true([&] {
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
        answers.push_back(it->get());
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    return answers.size() >= 6 || pending.empty();
  }));
  ASSERT_TRUE(comes_true([&] { return heavy_reads_->waiting() >= 14; }));
  EXPECT_EQ(pending.size(), 14u);
  for (const auto& r : answers) {
    EXPECT_TRUE(coded_busy(r)) << r.status << " " << r.body;
    EXPECT_EQ(heavy_json::parse(r.body)["error_params"].value("limit", ""), "2");
  }
  EXPECT_EQ(heavy_reads_->waiting(), 14u);

  // While his searches wait: another user's session, a booking in another
  // company, and another user's search of the same company.
  auto other_me = me(colleague_);
  EXPECT_EQ(other_me.status, 200) << other_me.body;
  auto booked = book_in_beta();
  EXPECT_EQ(booked.status, 200) << booked.body;
  EXPECT_TRUE(found_the_baker(search(colleague_)));
  for (auto& f : pending) {
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  }

  running.clear();
  for (auto& f : pending) EXPECT_TRUE(found_the_baker(f.get()));
  EXPECT_EQ(heavy_reads_->running(), 0u);
}

// Without held places: each of twenty searches answers in full or is refused
// with the coded 503, none fails otherwise.
TEST_F(HeavyReadsTest, EverySearchOfABurstAnswersInFullOrIsRefusedAsBusy) {
  start();
  std::vector<std::future<http::ClientResponse>> searches;
  for (int i = 0; i < 20; ++i) {
    searches.push_back(std::async(std::launch::async, [&] { return search(klant_); }));
  }
  int full = 0;
  for (auto& f : searches) {
    const http::ClientResponse r = f.get();
    if (found_the_baker(r)) {
      ++full;
    } else {
      EXPECT_TRUE(coded_busy(r)) << r.status << " " << r.body;
    }
  }
  EXPECT_GE(full, 1);
  EXPECT_EQ(me(colleague_).status, 200);
}

// The installation's places all taken: every caller's heavy read is refused
// (with the installation's limit), while light reads and writes go on.
TEST_F(HeavyReadsTest, ReadsBeyondTheInstallationsPlacesAreRefusedAndLightOnesServed) {
  HeavyReads::Limits limits;
  limits.at_once = 2;
  limits.per_caller = 1;
  limits.waiting = 0;
  heavy_reads_ = std::make_shared<HeavyReads>(limits);
  start();
  HeavyReads::Entered first = heavy_reads_->enter("user:someone");
  HeavyReads::Entered second = heavy_reads_->enter("user:someone-else");
  ASSERT_TRUE(first && second);

  auto refused = search(colleague_);
  EXPECT_TRUE(coded_busy(refused)) << refused.status << " " << refused.body;
  EXPECT_EQ(heavy_json::parse(refused.body)["error_params"].value("limit", ""), "2");
  auto report = as(colleague_, "GET", "/api/v1/reports/trial-balance?company_id=acme");
  EXPECT_TRUE(coded_busy(report)) << report.status << " " << report.body;
  auto preview = as(colleague_, "POST", "/api/v1/custom-reports/preview?company_id=acme", "{}");
  EXPECT_TRUE(coded_busy(preview)) << preview.status << " " << preview.body;

  EXPECT_EQ(me(klant_).status, 200);
  EXPECT_EQ(as(colleague_, "GET", "/api/v1/relations?company_id=acme").status, 200);
  EXPECT_EQ(book_in_beta().status, 200);

  first.place.reset();
  EXPECT_TRUE(found_the_baker(search(colleague_)));
}

// Four callers (a portal client among them) hold all their places and ask
// far more heavy reads than the line holds: another person's trial balance
// and search still wait in line, are next once a place frees, and are
// answered 200.
TEST_F(HeavyReadsTest, FourCallersFillingTheHeavyLineLeaveAnotherPersonsReportsAnswered) {
  HeavyReads::Limits limits;
  limits.at_once = 8;
  limits.per_caller = 2;
  limits.wait = std::chrono::seconds(60);
  heavy_reads_ = std::make_shared<HeavyReads>(limits);
  start();
  std::mutex mu;
  std::vector<std::shared_ptr<void>> flood_places;
  std::size_t refused = 0;
  auto flooded = [&](HeavyReads::Entered entered) {
    std::lock_guard lock(mu);
    if (entered) {
      flood_places.push_back(std::move(entered.place));
    } else {
      ++refused;
    }
  };
  for (const char* caller : {"user:klant", "user:f2", "user:f3", "user:f4"}) {
    for (int i = 0; i < 200; ++i) heavy_reads_->enter_async(caller, true, false, flooded);
  }
  ASSERT_EQ(heavy_reads_->running(), 8u);
  ASSERT_EQ(flood_places.size(), 8u);
  // A flooder's place let go, outside the lock: whom it goes to may be a
  // flooder's read, whose callback takes the lock.
  auto free_one_place = [&] {
    std::shared_ptr<void> place;
    {
      std::lock_guard lock(mu);
      place = std::move(flood_places.front());
      flood_places.erase(flood_places.begin());
    }
  };
  using Ask = std::function<http::ClientResponse()>;
  const std::vector<std::pair<const char*, Ask>> asks = {
      {"trial balance",
       [&] { return as(colleague_, "GET", "/api/v1/reports/trial-balance?company_id=acme"); }},
      {"search", [&] { return search(colleague_); }},
  };
  for (const auto& [what, ask] : asks) {
    SCOPED_TRACE(what);
    const std::size_t flood_waiting = heavy_reads_->waiting();
    auto asked = std::async(std::launch::async, ask);
    ASSERT_TRUE(comes_true([&] { return heavy_reads_->waiting() == flood_waiting + 1; }))
        << "another person's read was refused";
    // The place goes to him, who holds none, not to the flooders' next.
    free_one_place();
    const http::ClientResponse answered = asked.get();
    EXPECT_EQ(answered.status, 200) << answered.body;
  }
  // The flood's reads are let through one after another, none left waiting.
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::shared_ptr<void>> ending;
    {
      std::lock_guard lock(mu);
      ending.swap(flood_places);
    }
    if (ending.empty() && heavy_reads_->waiting() == 0) break;
    ending.clear();
  }
  EXPECT_EQ(heavy_reads_->waiting(), 0u);
  EXPECT_EQ(heavy_reads_->running(), 0u);
  EXPECT_GT(refused, 0u);
}

TEST(HeavyReadRoutes, CountsTheReadsOverAllOfACompanysLines) {
  struct Case {
    const char* method;
    const char* path;
    bool heavy;
  };
  const Case cases[] = {
      {"GET", "/api/v1/search", true},
      {"GET", "/api/v1/search/", true},
      {"GET", "/api/v1/reports/trial-balance", true},
      {"GET", "/api/v1/reports/monthly-trend", true},
      {"GET", "/api/v1/reports/liquidity-forecast", true},
      {"POST", "/api/v1/custom-reports/preview", true},
      {"POST", "/api/v1/custom-reports/run", true},
      {"GET", "/api/v1/custom-reports/dashboard-data", true},
      {"GET", "/api/v1/analysis/usage", true},
      {"GET", "/api/v1/anomalies", true},
      {"GET", "/api/v1/action-items", true},
      {"GET", "/api/v1/bank/open-items", true},
      {"GET", "/api/v1/bank/open-items/summary", true},
      {"GET", "/api/v1/yearend/status", true},
      {"GET", "/api/v1/annual-report/capital-mutations", true},
      {"HEAD", "/api/v1/search", true},
      // Quick at any size: metered, a place only once found heavy.
      {"GET", "/api/v1/recap", false},
      {"GET", "/api/v1/reports/missing-bookings", false},
      {"HEAD", "/api/v1/reports/missing-bookings", false},
      {"GET", "/api/v1/recap/changes", false},
      {"POST", "/api/v1/anomalies/dismiss", false},
      {"GET", "/api/v1/custom-reports/list", false},
      {"GET", "/api/v1/auth/me", false},
      {"POST", "/api/v1/journals/book", false},
      {"GET", "/api/v1/relations", false},
      {"GET", "/api/v1/searchx", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_heavy_read(c.method, c.path), c.heavy) << c.method << " " << c.path;
  }
  // A transaction list is heavy when it searches the lines' texts.
  http::Request listed;
  listed.method = "GET";
  listed.path = "/api/v1/transactions";
  listed.query = "company_id=acme&search=huur";
  EXPECT_TRUE(is_heavy_request(listed));
  listed.query = "company_id=acme&search=";
  EXPECT_FALSE(is_heavy_request(listed));
  listed.query = "company_id=acme";
  EXPECT_FALSE(is_heavy_request(listed));
}

// One API key on many connections: beyond its requests in progress the next
// waits its turn, beyond the waiting ones it is refused with the coded 429
// (before anything is read, once the key was seen); another caller is served
// meanwhile.
TEST_F(HeavyReadsTest, OneKeyBeyondItsShareWaitsThenIsRefusedAndOthersAreServed) {
  CallerShares::Limits limits;
  limits.in_progress = 1;
  limits.waiting = 1;
  limits.wait = std::chrono::seconds(60);
  caller_shares_ = std::make_shared<CallerShares>(limits);
  const std::string key = add_api_key("collega", "acme");
  start();
  ASSERT_EQ(send("GET", "/api/v1/relations?company_id=acme", key_headers(key)).status, 200);
  auto key_row = db().query_one("SELECT id FROM api_keys WHERE user_id = 'collega'");
  ASSERT_TRUE(key_row && key_row->has_value());
  const std::string share = "key:" + (*key_row)->str(0);
  std::shared_ptr<void> in_progress = caller_shares_->enter(share);
  ASSERT_TRUE(in_progress);

  auto waiting = std::async(std::launch::async, [&] {
    return send("GET", "/api/v1/relations?company_id=acme", key_headers(key));
  });
  ASSERT_TRUE(comes_true([&] { return caller_shares_->waiting(share) >= 1; }));
  auto refused = send("GET", "/api/v1/relations?company_id=acme", key_headers(key));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(answer_error_key(refused), "error.rate_limited");
  EXPECT_EQ(heavy_json::parse(refused.body).value("error", ""), "error.request.too_many_at_once");
  EXPECT_TRUE(refused.headers.get("retry-after").has_value());

  EXPECT_EQ(me(colleague_).status, 200);
  EXPECT_EQ(book_in_beta().status, 200);
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  in_progress.reset();
  EXPECT_EQ(waiting.get().status, 200);
  // The turn goes back once the answer has gone out, just after the client
  // has it.
  EXPECT_TRUE(comes_true([&] { return caller_shares_->in_progress(share) == 0u; },
                         std::chrono::seconds(10)));
}

}  // namespace
}  // namespace tallvane::api::testing
