// The server's memory budget through the real server: a person's small
// requests and writes pass whatever other callers' reads and answers hold
// or wait for; bodies of callers not signed in take a small part of their
// own, counted by address, which the bodies of those signed in leave them;
// a read's waits for its bytes and then its place
// end at one deadline; and a read with no estimate of its own waits for its
// bytes parked on a first estimate from its company's size (counted at the
// start when no read has counted it since).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "answer_waits.hpp"
#include "api_fixture.hpp"
#include "http/test_clients.hpp"

namespace tallvane::api::testing {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

std::string budget_error_key(const std::string& body) {
  auto j = nlohmann::ordered_json::parse(body, nullptr, false);
  return j.is_object() ? j.value("error_key", std::string()) : std::string();
}

std::string budget_error_param(const std::string& body, const std::string& name) {
  auto j = nlohmann::ordered_json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("error_params")) return {};
  return j["error_params"].value(name, std::string());
}

// A relation saved: a person's small write.
constexpr const char* kSmallSave =
    R"({"company_id":"default","id":"R1","name":"Bakkerij de Korrel","tax_registration_country":"NL","street_address":{"street":"Markt 1","city":"Utrecht","postal_code":"3511AA","country":"NL"},"bank_accounts":[]})";

std::string relation_of(std::uint64_t length) {
  std::string body = R"({"company_id":"default","id":"R2","name":")";
  body.append(length - body.size() - 2, 'x');
  return body + "\"}";
}

class MemoryBudgetTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    add_user("klant", {{"default", "Admin"}}, {"default"});
    add_user("collega", {{"default", "Admin"}}, {"default"});
  }

  MemoryBudget& budget() { return *memory_budget_; }

  // A server whose reads share 1 MiB, and whose reads wait up to a minute
  // for their bytes and their heavy place.
  void start_with_a_budget_of_one_mib() {
    memory_budget_ = std::make_shared<MemoryBudget>(shared_budget(kMiB, std::chrono::seconds(60)));
    HeavyReads::Limits limits;
    limits.wait = std::chrono::seconds(60);
    heavy_reads_ = std::make_shared<HeavyReads>(limits);
    start();
  }

  // With the budget's bytes taken by another caller, `session`'s read of
  // `target` waits for them parked, holding neither a handler thread nor a
  // heavy place, and is answered 200 once they are given back.
  void expect_read_waits_parked_for_its_bytes(const std::string& session,
                                              const std::string& target) {
    MemoryBudget::Taken bytes = budget().take(kMiB, std::nullopt, "user:lezer");
    ASSERT_TRUE(bytes);
    auto read = std::async(std::launch::async, [&] { return as(session, "GET", target); });
    // The budget counts it waiting inside the park hook, the server counts it
    // parked once the hook has returned: both are waited for.
    EXPECT_TRUE(comes_true(
        [&] { return budget().waiting() == 1 && server_->parked_requests() == 1; }))
        << budget().waiting() << " waiting for bytes, " << server_->parked_requests()
        << " parked: the read waits for its bytes on a handler thread";
    EXPECT_EQ(heavy_reads_->running(), 0u) << "the read holds a place while it waits for bytes";
    bytes.share.reset();
    const http::ClientResponse answer = read.get();
    EXPECT_EQ(answer.status, 200) << answer.body.substr(0, 300);
    EXPECT_TRUE(comes_true([&] { return budget().lent() == 0; })) << budget().lent();
  }
};

// Other callers' reads hold the whole part reads may take, another waits in
// line for more, and their unread answers push past it: a sign-in, a save
// and a save of 1 MiB of a person who holds nothing are all read and
// answered.
TEST_F(MemoryBudgetTest, APersonsSignInAndSavesPassWhatOtherCallersReadsAndAnswersHold) {
  memory_budget_ = std::make_shared<MemoryBudget>(shared_budget(16 * kMiB));
  start();
  const std::string his = add_session("klant");
  ASSERT_EQ(as(his, "GET", "/api/v1/auth/me").status, 200);

  MemoryBudget::Taken reads = budget().take(16 * kMiB, std::nullopt, "user:lezer");
  ASSERT_TRUE(reads);
  std::optional<MemoryBudget::Taken> waiting;
  const std::function<void()> leave = budget().take_async(
      kMiB, std::nullopt, [&](MemoryBudget::Taken taken) { waiting = std::move(taken); },
      "user:wachter");
  ASSERT_TRUE(leave);
  ASSERT_EQ(budget().waiting(), 1u);
  std::shared_ptr<void> answers = budget().hold_built("user:kijker", 8 * kMiB);

  const http::ClientResponse sign_in =
      send("POST", "/api/v1/auth/login", {}, R"({"username":"klant","password":"wrong"})");
  EXPECT_EQ(sign_in.status, 401) << sign_in.body;
  const http::ClientResponse save = as(his, "POST", "/api/v1/relations", kSmallSave);
  EXPECT_EQ(save.status / 100, 2) << save.body;
  const http::ClientResponse large = as(his, "POST", "/api/v1/relations", relation_of(kMiB));
  EXPECT_NE(large.status, 503) << large.body.substr(0, 300);
  EXPECT_NE(budget_error_key(large.body), "error.request.busy");
  EXPECT_TRUE(comes_true([&] { return budget().lent_to_bodies() == 0; }))
      << budget().lent_to_bodies();
  EXPECT_FALSE(waiting.has_value()) << "a body was handed what the waiting read waits for";
  leave();
  ASSERT_TRUE(waiting.has_value());
  EXPECT_FALSE(*waiting);
}

// From one address, sign-in bodies not yet whole hold at most the part of
// one address (a quarter of the part of those not signed in): the next is
// refused before its body, while a person signed in still saves.
TEST_F(MemoryBudgetTest, BodiesOfCallersNotSignedInCountPerAddressWithinASmallPartOfTheirOwn) {
  MemoryBudget::Limits limits = shared_budget(16 * kMiB);
  limits.unsigned_bodies = 4 * kMiB;  // one address: 1 MiB
  memory_budget_ = std::make_shared<MemoryBudget>(limits);
  start();
  const std::string his = add_session("klant");
  ASSERT_EQ(as(his, "GET", "/api/v1/auth/me").status, 200);
  const std::string head =
      "POST /api/v1/auth/login HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: "
      "application/json\r\ncontent-length: " +
      std::to_string(kSmallBodyLimit) + "\r\n\r\n";
  const std::size_t fit = kMiB / kSmallBodyLimit;
  std::vector<std::unique_ptr<http::testing::RawClient>> unfinished;
  for (std::size_t i = 0; i < fit; ++i) {
    unfinished.push_back(std::make_unique<http::testing::RawClient>(port_));
    ASSERT_TRUE(unfinished.back()->send(head));
  }
  ASSERT_TRUE(comes_true([&] { return budget().lent_to_bodies() == fit * kSmallBodyLimit; }))
      << budget().lent_to_bodies();

  http::testing::RawClient one_more(port_);
  ASSERT_TRUE(one_more.send(head));
  std::optional<http::testing::ClientResponse> refused = one_more.read_response();
  ASSERT_TRUE(refused) << "no answer before the body";
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(budget_error_key(refused->body), "error.request.busy");
  EXPECT_EQ(budget_error_param(refused->body, "limit"), "1");
  EXPECT_TRUE(refused->header("retry-after"));

  const http::ClientResponse save = as(his, "POST", "/api/v1/relations", kSmallSave);
  EXPECT_EQ(save.status / 100, 2) << save.body;
  unfinished.clear();
  EXPECT_TRUE(comes_true([&] { return budget().lent_to_bodies() == 0; }))
      << budget().lent_to_bodies();
}

// Bodies of callers signed in, trickled by many connections, fill what of
// the bodies' part they may: a sign-in from another address is still let
// in, within the part of those not signed in, and theirs spill over into
// the shared part.
TEST(MemoryBudgetParts, BodiesOfCallersSignedInLeaveThePartOfThoseNotSignedIn) {
  MemoryBudget::Limits limits;
  limits.bytes = 16 * kMiB;
  limits.bodies = 4 * kMiB;
  limits.unsigned_bodies = 1 * kMiB;
  MemoryBudget budget(limits);
  std::vector<MemoryBudget::Taken> held;
  for (const char* caller : {"user:a", "user:b", "user:c"}) {
    for (int i = 0; i < 4; ++i) {
      held.push_back(budget.take_body(caller, 512 * 1024, true));
      ASSERT_TRUE(held.back()) << caller << " " << i;
    }
  }
  EXPECT_LE(budget.lent_to_bodies(), 3 * kMiB);
  MemoryBudget::Taken sign_in = budget.take_body("addr:127.0.0.2", 64 * 1024, false);
  EXPECT_TRUE(sign_in) << "refused at " << sign_in.limit;
  // Theirs leave the quarter of their part kept for callers who hold
  // little (768 KiB of the 3 MiB): a's four fill it to 2 MiB, the rest went
  // to the shared part.
  EXPECT_EQ(budget.lent_to_bodies(), 2 * kMiB + 64 * 1024);
  // A person who holds nothing takes his booking from that room.
  MemoryBudget::Taken booking = budget.take_body("user:d", 16 * 1024, true);
  EXPECT_TRUE(booking) << "refused at " << booking.limit;
  EXPECT_EQ(budget.lent_to_bodies(), 2 * kMiB + 80 * 1024);
}

// A read parked for its bytes, which come late, then for a place the
// others hold: refused at the deadline set when it first waited, not a
// whole wait after its bytes came.
TEST_F(MemoryBudgetTest, AReadsWaitsForItsBytesAndThenItsPlaceEndAtOneDeadline) {
  constexpr auto kWait = std::chrono::seconds(3);
  HeavyReads::Limits limits;
  limits.wait = kWait;
  heavy_reads_ = std::make_shared<HeavyReads>(limits);
  memory_budget_ = std::make_shared<MemoryBudget>(shared_budget(kMiB, kWait));
  start();
  const std::string his = add_session("klant");
  const std::string report = "/api/v1/reports/trial-balance";
  ASSERT_EQ(as(his, "GET", "/api/v1/auth/me").status, 200);
  // Read once: its next read's estimate is known and it waits parked.
  ASSERT_EQ(as(his, "GET", report).status, 200);
  ASSERT_TRUE(comes_true([&] { return budget().lent() == 0; }));

  MemoryBudget::Taken bytes = budget().take(kMiB, std::nullopt, "user:lezer");
  ASSERT_TRUE(bytes);
  std::vector<std::shared_ptr<void>> places;
  for (std::size_t i = 0; i < heavy_reads_->limits().at_once; ++i) {
    HeavyReads::Entered place = heavy_reads_->enter("user:plaats" + std::to_string(i), false);
    ASSERT_TRUE(place);
    places.push_back(std::move(place.place));
  }
  const auto asked = std::chrono::steady_clock::now();
  auto read = std::async(std::launch::async, [&] { return as(his, "GET", report); });
  ASSERT_TRUE(comes_true([&] { return budget().waiting() == 1; }));
  std::this_thread::sleep_until(asked + std::chrono::milliseconds(2200));
  bytes.share.reset();
  ASSERT_TRUE(comes_true([&] { return heavy_reads_->waiting() == 1; }))
      << "the read did not go on to wait for its place";
  const http::ClientResponse refused = read.get();
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(budget_error_key(refused.body), "error.report.busy");
  // The bound from its first wait (3 s), not 2.2 s and another 3 s.
  EXPECT_LT(took, std::chrono::milliseconds(4500))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  places.clear();
  EXPECT_TRUE(comes_true([&] { return budget().lent() == 0; })) << budget().lent();
}

// Another person's first read of a company counted a moment ago waits for
// its bytes parked, holding no handler thread, and is answered once they
// come.
TEST_F(MemoryBudgetTest, AReadWithoutAnEstimateOfItsOwnWaitsParkedOnItsCompanysSize) {
  start_with_a_budget_of_one_mib();
  const std::string report = "/api/v1/reports/trial-balance?company_id=default";
  const std::string first = add_session("klant");
  ASSERT_EQ(as(first, "GET", report).status, 200);
  const std::string his = add_session("collega");
  ASSERT_EQ(as(his, "GET", "/api/v1/auth/me").status, 200);
  ASSERT_TRUE(comes_true([&] { return budget().lent() == 0; }));

  expect_read_waits_parked_for_its_bytes(his, report);
}

// A company no read has counted since the start: its size was counted when
// the server started, so its first read waits for its bytes parked too.
TEST_F(MemoryBudgetTest, AFirstReadOfACompanyNoReadHasCountedWaitsParkedOnItsSizeAtTheStart) {
  add_debtor_invoices(20);
  start_with_a_budget_of_one_mib();
  const std::string report = "/api/v1/reports/trial-balance?company_id=default";
  const std::string his = add_session("collega");
  ASSERT_EQ(as(his, "GET", "/api/v1/auth/me").status, 200);
  http::Request asked;
  asked.method = "GET";
  asked.path = "/api/v1/reports/trial-balance";
  asked.query = "company_id=default";
  ASSERT_TRUE(
      comes_true([&] { return read_estimates_->first_estimate("user:niemand", asked).has_value(); },
                 std::chrono::seconds(10)))
      << "the company's size is not known without a read of it";

  expect_read_waits_parked_for_its_bytes(his, report);
}

}  // namespace
}  // namespace tallvane::api::testing
