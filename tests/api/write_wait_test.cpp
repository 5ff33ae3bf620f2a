// The write wait is one bound from the moment a request asks: bookings of one
// caller queued behind each other while another process holds the database
// are each answered within it, not one bound after the other.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.hpp"
#include "core/json.hpp"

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

  std::string booking(int n) const {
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
    return wait_json{{"company_id", "bakkerij"},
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
