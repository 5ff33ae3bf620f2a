// The write wait is one bound from the moment a request asks: bookings of one
// caller queued behind each other, or of six people of one or two companies
// queued behind each other for the booking writers' places and the write
// turn, while another process holds the database, are each answered within
// it, not one bound after the other; a person's writes waiting in his share
// behind his company's long write are answered that write's coded 503.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.hpp"
#include "core/json.hpp"
#include "long_write_refusal.hpp"
#include "storage/long_write.hpp"

namespace tallvane::api::testing {
namespace {

using wait_json = nlohmann::json;

class WriteWaitTest : public ApiTest {
 protected:
  void SetUp() override {
    write_wait_ = std::chrono::seconds(2);
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    add_user("boss", {{"default", "Admin"}}, {"default"});
    boss_ = add_session("boss");
    start();
    ASSERT_EQ(as(boss_, "POST", "/api/v1/companies", R"({"id":"bakkerij","name":"Bakkerij"})")
                  .status,
              200);
    ASSERT_EQ(as(boss_, "POST", "/api/v1/coa-templates/apply",
                 R"({"company_id":"bakkerij","template_id":"algemeen"})")
                  .status,
              200);
    exec("INSERT INTO relations (company_id, id, name) VALUES ('bakkerij', 'HANOS', 'Hanos')");
  }

  // A second company with the same chart and relation.
  void add_slagerij() {
    ASSERT_EQ(as(boss_, "POST", "/api/v1/companies", R"({"id":"slagerij","name":"Slagerij"})")
                  .status,
              200);
    ASSERT_EQ(as(boss_, "POST", "/api/v1/coa-templates/apply",
                 R"({"company_id":"slagerij","template_id":"algemeen"})")
                  .status,
              200);
    exec("INSERT INTO relations (company_id, id, name) VALUES ('slagerij', 'HANOS', 'Hanos')");
  }

  struct Answer {
    int status = 0;
    std::string body;
    std::string retry_after;
    std::chrono::milliseconds took{0};
  };
  // One booking per (session, company), all sent at once.
  std::vector<Answer> book_at_once(
      const std::vector<std::pair<std::string, std::string>>& callers) {
    std::vector<Answer> answers(callers.size());
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < callers.size(); ++i) {
      clients.emplace_back([&, i] {
        const auto start = std::chrono::steady_clock::now();
        auto r = as(callers[i].first, "POST", "/api/v1/journals/book?force=true",
                    booking(static_cast<int>(i), callers[i].second));
        Answer& a = answers[i];
        a.status = r.status;
        a.body = r.body;
        a.retry_after = std::string(r.headers.get("retry-after").value_or(""));
        a.took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
      });
    }
    for (auto& c : clients) c.join();
    return answers;
  }

  std::string booking(int n, const std::string& company = "bakkerij") const {
    wait_json lines = wait_json::array();
    for (const auto& [account, side] :
         std::vector<std::pair<std::string, std::string>>{{"40000", "Debit"}, {"16000", "Credit"}}) {
      lines.push_back({{"line_nr", lines.size() + 1},
                       {"account_id", account},
                       {"effective_date", "2025-03-10"},
                       {"description", "Inkoop"},
                       {"amount", "100.00"},
                       {"debit_credit", side},
                       {"relation_id", "HANOS"},
                       {"invoice_ref", "F" + std::to_string(n)}});
    }
    return wait_json{{"company_id", company},
                     {"id", 0},
                     {"journal_id", "INKOOP"},
                     {"description", "Hanos " + std::to_string(n)},
                     {"period_number", 3},
                     {"fiscal_year", 2025},
                     {"date", "2025-03-10"},
                     {"lines", std::move(lines)}}
        .dump();
  }

  std::string boss_;
};

// Six bookkeepers (six people, each a share of his own) book at once while
// another program holds the database longer than the bound: each is answered
// 503 error.storage.busy with Retry-After within the bound and a second and
// a half, whether he waited for a booking writer's place, the write turn or
// SQLite's lock; of one company, and of two.
TEST_F(WriteWaitTest, SixPeopleBookingAtOnceAreEachAnsweredWithinTheOneBound) {
  add_slagerij();
  if (HasFatalFailure()) return;
  std::vector<std::string> people;
  for (int i = 0; i < 6; ++i) {
    const std::string id = "boekhouder" + std::to_string(i);
    add_user(id, {{"bakkerij", "Admin"}, {"slagerij", "Admin"}}, {"bakkerij", "slagerij"});
    people.push_back(add_session(id));
  }
  const std::vector<std::vector<std::pair<std::string, std::string>>> rounds = {
      {{people[0], "bakkerij"}, {people[1], "bakkerij"}, {people[2], "bakkerij"},
       {people[3], "bakkerij"}, {people[4], "bakkerij"}, {people[5], "bakkerij"}},
      {{people[0], "bakkerij"}, {people[1], "slagerij"}, {people[2], "bakkerij"},
       {people[3], "slagerij"}, {people[4], "bakkerij"}, {people[5], "slagerij"}},
  };
  for (std::size_t round = 0; round < rounds.size(); ++round) {
    auto outside = storage::Connection::open(pool_->path());
    ASSERT_TRUE(outside) << outside.error().display();
    ASSERT_TRUE((*outside)->exec_script("BEGIN EXCLUSIVE"));
    const std::vector<Answer> answers = book_at_once(rounds[round]);
    ASSERT_TRUE((*outside)->exec_script("ROLLBACK"));
    for (std::size_t i = 0; i < answers.size(); ++i) {
      const Answer& a = answers[i];
      const wait_json body = wait_json::parse(a.body, nullptr, false);
      EXPECT_EQ(a.status, 503) << round << "/" << i << ": " << a.body;
      EXPECT_EQ(body.value("error_key", ""), "error.storage.busy") << a.body;
      EXPECT_FALSE(a.retry_after.empty()) << round << "/" << i;
      EXPECT_LT(a.took, write_wait_ + std::chrono::milliseconds(1500))
          << round << "/" << i << " answered after " << a.took.count() << " ms";
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 0);
  auto booked = as(people[5], "POST", "/api/v1/journals/book?force=true", booking(0, "slagerij"));
  EXPECT_EQ(booked.status, 200) << booked.body;
}

// Sixteen writes of one person sent at once while his company's long write
// runs: those that get a turn of his share and those still waiting in it when
// the bound runs out are all answered the long write's coded 503, naming his
// company and the write, within the bound; none the share's 429.
TEST_F(WriteWaitTest, APersonsWritesBehindHisCompanysLongWriteHearOfThatWrite) {
  auto held = pool_->acquire();
  ASSERT_TRUE(held) << held.error().display();
  auto write = storage::LongWrite::begin(**held, "bakkerij", "csv_import");
  ASSERT_TRUE(write) << write.error().display();
  ASSERT_TRUE(write->pause());
  const std::vector<std::pair<std::string, std::string>> sixteen(16, {boss_, "bakkerij"});
  const std::vector<Answer> answers = book_at_once(sixteen);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const Answer& a = answers[i];
    http::ClientResponse r;
    r.status = a.status;
    r.body = a.body;
    if (!a.retry_after.empty()) r.headers.set("retry-after", a.retry_after);
    EXPECT_TRUE(refused_by_long_write(r, "bakkerij")) << i << ": " << a.status << " " << a.body;
    const wait_json body = wait_json::parse(a.body, nullptr, false);
    EXPECT_EQ(body.is_object() ? body["error_params"].value("kind", "") : "", "csv_import")
        << a.body;
    EXPECT_LT(a.took, write_wait_ + std::chrono::milliseconds(1500))
        << i << " answered after " << a.took.count() << " ms";
  }
  ASSERT_TRUE(write->resume());
  ASSERT_TRUE(write->finish(nullptr));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'bakkerij'"), 0);
  auto booked = as(boss_, "POST", "/api/v1/journals/book?force=true", booking(0));
  EXPECT_EQ(booked.status, 200) << booked.body;
}

TEST_F(WriteWaitTest, QueuedBookingsOfOneCallerAreEachAnsweredWithinTheOneBound) {
  auto outside = storage::Connection::open(pool_->path());
  ASSERT_TRUE(outside) << outside.error().display();
  ASSERT_TRUE((*outside)->exec_script("BEGIN IMMEDIATE"));

  struct Answer {
    int status = 0;
    std::string body;
    std::string retry_after;
    std::chrono::milliseconds took{0};
  };
  std::vector<Answer> answers(6);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    clients.emplace_back([&, i] {
      const auto start = std::chrono::steady_clock::now();
      auto r = as(boss_, "POST", "/api/v1/journals/book?force=true", booking(static_cast<int>(i)));
      Answer& a = answers[i];
      a.status = r.status;
      a.body = r.body;
      a.retry_after = std::string(r.headers.get("retry-after").value_or(""));
      a.took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
    });
  }
  for (auto& c : clients) c.join();
  ASSERT_TRUE((*outside)->exec_script("ROLLBACK"));

  // Each is refused as a try-again within the bound (plus its own work),
  // whether it waited for the database or for its caller's earlier ones.
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const Answer& a = answers[i];
    const wait_json body = wait_json::parse(a.body, nullptr, false);
    if (a.status == 503) {
      EXPECT_EQ(body.value("error_key", ""), "error.storage.busy") << a.body;
    } else {
      EXPECT_EQ(a.status, 429) << i << ": " << a.body;
      EXPECT_EQ(body.value("error", ""), "error.request.too_many_at_once") << a.body;
    }
    EXPECT_FALSE(a.retry_after.empty()) << i;
    EXPECT_LT(a.took, write_wait_ * 8 / 5) << i << " answered after " << a.took.count() << " ms";
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'bakkerij'"), 0);
  // With the database free again the same booking goes in.
  auto booked = as(boss_, "POST", "/api/v1/journals/book?force=true", booking(0));
  EXPECT_EQ(booked.status, 200) << booked.body;
}

}  // namespace
}  // namespace tallvane::api::testing
