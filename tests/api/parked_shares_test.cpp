// An estimated read whose estimate is known from a moment ago waits for its
// byte share parked, through the real server: while it waits it holds no
// handler thread and no database connection, so with a handler pool smaller
// than the reads waiting another person is answered meanwhile; it is
// answered once its share comes; a client that leaves while it waits takes
// it out of the budget's line at once, over HTTP/1.1 and HTTP/2, and the
// next in line gets the share. For each road an estimated read takes in the
// park hook: a known heavy read (its place after its bytes), the open items
// (their own estimate), a long request (its lane's turn, then its bytes) and
// a screen request (its turn, then its bytes).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "answer_waits.hpp"
#include "api/admission/read_estimates.hpp"
#include "api_fixture.hpp"
#include "banking/open_items.hpp"
#include "http/request.hpp"
#include "http/test_clients.hpp"

namespace tallvane::api::testing {
namespace {

// Invoices of two lines each: a debtor line and a revenue line.
constexpr int kInvoices = 2000;
constexpr std::uint64_t kCompanyLines = 2 * kInvoices;
// More reads waiting than the handler pool has threads.
constexpr int kWaitingReads = 6;
constexpr std::size_t kHandlerThreads = 2;
constexpr std::size_t kMaxHandlerThreads = 4;

struct ParkedRoute {
  const char* name;
  const char* method;
  const char* path;
  const char* query;
  const char* prepare;  // a POST that makes the route answer 200, or null
};

// The share one read of `route` takes: its estimate within the floor.
std::uint64_t share_of(const ParkedRoute& route) {
  const std::uint64_t per_line = estimated_bytes_per_line(route.method, route.path);
  const std::uint64_t estimate =
      per_line != 0 ? per_line * kCompanyLines : banking::kOpenItemBytesPerLine * kInvoices;
  return std::max(estimate, MemoryBudget::kFloorBytes);
}

class ParkedSharesTest : public ApiTest, public ::testing::WithParamInterface<ParkedRoute> {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    add_debtor_invoices(kInvoices, 1000 + 1);
    ASSERT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'default'"),
              static_cast<std::int64_t>(kCompanyLines));
    add_user("klant", {{"default", "Readonly"}}, {"default"});
  }

  // Starts a server whose budget one share of the route fits, not two, and
  // `readers` people who have each been seen and have read the route once
  // (so their next read finds its estimate known); then takes all of the
  // budget but half a share for the test.
  void start_for(const ParkedRoute& route, int readers) {
    share_ = share_of(route);
    HeavyReads::Limits limits;
    limits.wait = std::chrono::seconds(60);
    heavy_reads_ = std::make_shared<HeavyReads>(limits);
    memory_budget_ =
        std::make_shared<MemoryBudget>(shared_budget(share_ + share_ / 2, limits.wait));
    CallerShares::Limits turns;
    turns.wait = std::chrono::seconds(60);
    caller_shares_ = std::make_shared<CallerShares>(turns);
    handler_threads_ = kHandlerThreads;
    max_handler_threads_ = kMaxHandlerThreads;
    start();
    for (int i = 0; i < readers; ++i) {
      const std::string user = "lezer" + std::to_string(i);
      add_user(user, {{"default", "Admin"}}, {"default"});
      readers_.push_back(add_session(user));
      if (i == 0 && route.prepare != nullptr) {
        const http::ClientResponse prepared = as(readers_.back(), "POST", route.prepare);
        ASSERT_EQ(prepared.status, 200) << route.prepare << ": " << prepared.body.substr(0, 300);
      }
      // Seen: the server knows whose the session is before a thread takes it up.
      ASSERT_EQ(as(readers_.back(), "GET", "/api/v1/auth/me").status, 200);
      const http::ClientResponse first = as(readers_.back(), "GET", target(route));
      ASSERT_EQ(first.status, 200) << route.name << ": " << first.body.substr(0, 300);
    }
    // Their answers have gone out and given their bytes back.
    ASSERT_TRUE(comes_true([&] { return budget().lent() == 0; }));
    held_ = budget().take(share_).share;
    ASSERT_NE(held_, nullptr);
  }

  static std::string target(const ParkedRoute& route) {
    return std::string(route.path) + route.query;
  }
  MemoryBudget& budget() { return *memory_budget_; }
  // The database connections lent out now.
  std::size_t connections_lent() {
    const storage::PoolStats stats = pool_->stats();
    return stats.open - stats.idle;
  }

  std::uint64_t share_ = 0;
  std::vector<std::string> readers_;
  std::shared_ptr<void> held_;
};

constexpr ParkedRoute kParkedRoutes[] = {
    {"search", "GET", "/api/v1/search", "?q=Factuur", nullptr},
    {"open items", "GET", "/api/v1/bank/open-items", "", nullptr},
    {"full export", "GET", "/api/v1/exports/full", "", nullptr},
    {"annual report", "GET", "/api/v1/annual-report/generate", "?fiscal_year=2024",
     "/api/v1/annual-report/apply-template?legal_form=bv"},
};

TEST_P(ParkedSharesTest,
       ReadsWaitingForTheirBytesHoldNoThreadNorConnectionAndAreAnsweredOnceTheyCome) {
  const ParkedRoute& route = GetParam();
  start_for(route, kWaitingReads);
  if (HasFatalFailure()) return;
  const std::size_t lent_before = connections_lent();
  std::vector<std::future<http::ClientResponse>> waiting;
  for (const std::string& reader : readers_) {
    waiting.push_back(std::async(
        std::launch::async, [this, &reader, &route] { return as(reader, "GET", target(route)); }));
  }
  ASSERT_TRUE(
      comes_true([&] { return budget().waiting() == static_cast<std::size_t>(kWaitingReads); },
                 std::chrono::seconds(30)))
      << budget().waiting() << " of " << kWaitingReads << " wait for their bytes";
  EXPECT_TRUE(comes_true([&] { return connections_lent() == lent_before; }))
      << connections_lent() << " connections lent while the reads wait, " << lent_before
      << " before";

  // More reads wait than the pool has threads: another person still finds one.
  const std::string other = add_session("klant");
  auto asked = std::async(std::launch::async,
                          [this, &other] { return as(other, "GET", "/api/v1/auth/me"); });
  ASSERT_TRUE(comes_true([&] { return answered(asked); }, std::chrono::seconds(30)))
      << "another person's request found no handler thread";
  EXPECT_EQ(asked.get().status, 200);
  EXPECT_EQ(budget().waiting(), static_cast<std::size_t>(kWaitingReads));
  for (auto& read : waiting) EXPECT_FALSE(answered(read));

  held_.reset();
  for (auto& read : waiting) {
    const http::ClientResponse answer = read.get();
    EXPECT_EQ(answer.status, 200) << answer.body.substr(0, 300);
  }
  EXPECT_TRUE(comes_true([&] { return budget().lent() == 0; })) << budget().lent();
  EXPECT_EQ(budget().waiting(), 0u);
}

TEST_P(ParkedSharesTest, AClientLeavingWhileItsReadWaitsForBytesTakesItOutOfLineAtOnce) {
  const ParkedRoute& route = GetParam();
  start_for(route, 3);
  if (HasFatalFailure()) return;
  const std::string path = target(route);

  // First in line: a read over HTTP/1.1, then one over HTTP/2, then a third.
  auto raw = std::make_unique<http::testing::RawClient>(port_);
  ASSERT_TRUE(raw->send("GET " + path + " HTTP/1.1\r\nhost: t\r\nx-session-id: " + readers_[0] +
                        "\r\n\r\n"));
  ASSERT_TRUE(comes_true([&] { return budget().waiting() == 1; }, std::chrono::seconds(30)));
  using Unread = http::testing::UnreadH2Connection;
  Unread h2(port_);
  const std::int32_t stream = h2.get(path, {{"x-session-id", readers_[1]}});
  ASSERT_GT(stream, 0);
  h2.pump_until([&] { return budget().waiting() == 2; }, std::chrono::seconds(30));
  ASSERT_EQ(budget().waiting(), 2u);
  auto last =
      std::async(std::launch::async, [this, &path] { return as(readers_[2], "GET", path); });
  ASSERT_TRUE(comes_true([&] { return budget().waiting() == 3; }, std::chrono::seconds(30)));

  // The bytes are still taken: only their leaving takes them out of line.
  raw.reset();
  EXPECT_TRUE(comes_true([&] { return budget().waiting() == 2; }, std::chrono::seconds(30)))
      << "a closed connection's read still waits for its bytes";
  h2.reset(stream);
  h2.pump_until([&] { return budget().waiting() == 1; }, std::chrono::seconds(30));
  EXPECT_EQ(budget().waiting(), 1u) << "a reset stream's read still waits for its bytes";
  EXPECT_FALSE(answered(last));

  // The share goes to the one left in line.
  held_.reset();
  const http::ClientResponse answer = last.get();
  EXPECT_EQ(answer.status, 200) << answer.body.substr(0, 300);
  EXPECT_TRUE(comes_true([&] { return budget().lent() == 0; })) << budget().lent();
  EXPECT_EQ(budget().waiting(), 0u);
}

INSTANTIATE_TEST_SUITE_P(EachRoad, ParkedSharesTest, ::testing::ValuesIn(kParkedRoutes),
                         [](const ::testing::TestParamInfo<ParkedRoute>& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// The open items' summary is noted apart from their list, with its own
// figure: after the list, a summary finds room for its share where the
// list's would not fit and is answered, its next one too; the list still
// waits for its own.
TEST_F(ApiTest, AnOpenItemsSummaryWaitsForItsOwnFigureNotTheList) {
  add_debtor_invoices(kInvoices, 1000 + 1);
  const std::uint64_t list_share = banking::kOpenItemBytesPerLine * kInvoices;
  const std::uint64_t summary_share = std::max<std::uint64_t>(
      banking::kOpenItemSummaryBytesPerLine * kInvoices, MemoryBudget::kFloorBytes);
  ASSERT_GT(list_share, 4 * summary_share);
  const std::uint64_t shared = 2 * list_share;
  HeavyReads::Limits limits;
  limits.wait = std::chrono::seconds(2);
  heavy_reads_ = std::make_shared<HeavyReads>(limits);
  memory_budget_ = std::make_shared<MemoryBudget>(shared_budget(shared, limits.wait));
  start();
  add_user("lezer", {{"default", "Admin"}}, {"default"});
  const std::string reader = add_session("lezer");
  ASSERT_EQ(as(reader, "GET", "/api/v1/auth/me").status, 200);
  const http::ClientResponse list = as(reader, "GET", "/api/v1/bank/open-items");
  ASSERT_EQ(list.status, 200) << list.body.substr(0, 300);
  ASSERT_TRUE(comes_true([&] { return memory_budget_->lent() == 0; }));

  // Room for two summaries' shares, not for the list's.
  std::shared_ptr<void> held = memory_budget_->take(shared - 2 * summary_share).share;
  ASSERT_NE(held, nullptr);
  for (int i = 0; i < 2; ++i) {
    const http::ClientResponse summary = as(reader, "GET", "/api/v1/bank/open-items/summary");
    EXPECT_EQ(summary.status, 200) << "summary " << i << ": " << summary.body.substr(0, 300);
    EXPECT_TRUE(comes_true([&] { return memory_budget_->lent() == shared - 2 * summary_share; }))
        << memory_budget_->lent();
  }
  auto again = std::async(std::launch::async,
                          [&] { return as(reader, "GET", "/api/v1/bank/open-items"); });
  EXPECT_TRUE(comes_true([&] { return memory_budget_->waiting() == 1; }))
      << "the list did not wait for its own share";
  held.reset();
  EXPECT_EQ(again.get().status, 200);
}

// What a read was estimated at is known again only to the same caller, for
// the same company asked and the same kind of count: another person, or the
// same one asking another company, counts on a handler thread as before.
TEST(ReadEstimatesKept, ServeOnlyTheSameCallerAndCompanyAsked) {
  auto request = [](std::string method, std::string path, std::string query) {
    http::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.query = std::move(query);
    return r;
  };
  ReadEstimates estimates;
  const http::Request search = request("GET", "/api/v1/search", "q=x&company_id=acme");
  estimates.remember("user:anna", search, 1000, std::nullopt);
  const http::Request open_items = request("GET", "/api/v1/bank/open-items", "company_id=acme");
  estimates.remember("user:anna", open_items, 50000, std::nullopt);

  const std::uint64_t search_per_line = estimated_bytes_per_line("GET", "/api/v1/search");
  const std::uint64_t trend_per_line = estimated_bytes_per_line("GET", "/api/v1/reports/trend");
  ASSERT_GT(search_per_line, 0u);
  ASSERT_GT(trend_per_line, 0u);
  struct Case {
    const char* caller;
    http::Request request;
    std::optional<std::uint64_t> bytes;
  };
  const Case cases[] = {
      {"user:anna", request("GET", "/api/v1/search", "q=y&company_id=acme"),
       1000 * search_per_line},
      // The company's lines serve every route estimated by them.
      {"user:anna", request("GET", "/api/v1/reports/trend", "company_id=acme"),
       1000 * trend_per_line},
      {"user:bert", request("GET", "/api/v1/search", "q=x&company_id=acme"), std::nullopt},
      {"user:anna", request("GET", "/api/v1/search", "q=x&company_id=other"), std::nullopt},
      {"user:anna", request("GET", "/api/v1/search", "q=x"), std::nullopt},
      {"user:anna", request("GET", "/api/v1/bank/open-items", "company_id=acme"), 50000},
      // The summary holds less than the list: it is noted on its own.
      {"user:anna", request("GET", "/api/v1/bank/open-items/summary", "company_id=acme"),
       std::nullopt},
      {"user:anna", request("GET", "/api/v1/bank/open-items", "company_id=acme&kind=creditor"),
       std::nullopt},
      {"user:anna", request("GET", "/api/v1/relations", "company_id=acme"), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(estimates.recent_estimate(c.caller, c.request, nullptr), c.bytes)
        << c.caller << " " << c.request.path << "?" << c.request.query;
  }
}

}  // namespace
}  // namespace tallvane::api::testing
