// One caller identity through the real server: ten sessions of one person
// hold one share between them; a read on no list of heavy routes takes a
// place once its steps pass the bound (and waits, or is refused, when none
// is free), and gives back its memory after; one person's dashboard of
// sixteen requests is answered whole; a person's long copy leaves his screen
// its turns.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "answer_waits.hpp"
#include "api_fixture.hpp"
#include "core/json.hpp"
#include "http/test_clients.hpp"
#include "platform/allocator.hpp"

namespace tallvane::api::testing {
namespace {

class CallerShareTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    add_user("klant", {{"acme", "Klant"}, {"acme", "Readonly"}}, {"acme"});
    add_user("collega", {{"acme", "Boekhouder"}}, {"acme"});
    add_user("baas", {{"default", "Admin"}, {"acme", "Admin"}}, {"default", "acme"});
    colleague_ = add_session("collega");
    // Enough relations that listing them takes a few thousand engine steps.
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO relations (company_id, id, name) "
        "SELECT 'acme', 'R' || i, 'Relatie ' || i FROM n");
  }

  http::ClientResponse relations(const std::string& token) {
    return as(token, "GET", "/api/v1/relations?company_id=acme");
  }

  // The default depths and waits long enough for a loaded test machine;
  // `small_pool`: a handler pool of eight threads at most, so that what
  // waits on a thread shows.
  void start_with_long_waits(bool small_pool) {
    CallerShares::Limits share;
    share.wait = std::chrono::seconds(60);
    caller_shares_ = std::make_shared<CallerShares>(share);
    HeavyReads::Limits heavy;
    heavy.wait = std::chrono::seconds(60);
    heavy_reads_ = std::make_shared<HeavyReads>(heavy);
    if (small_pool) {
      handler_threads_ = 4;
      max_handler_threads_ = 8;
    }
    start();
  }

  using Tab = std::vector<http::testing::H2Request>;
  using TabAnswers = std::future<std::vector<http::testing::H2Result>>;

  // Takes `caller`'s two screen turns and two heavy places for the test.
  void take_his_turns_and_places(const std::string& caller,
                                 std::vector<std::shared_ptr<void>>& turns,
                                 std::vector<std::shared_ptr<void>>& places) {
    for (int i = 0; i < 2; ++i) {
      turns.push_back(caller_shares_->enter(caller));
      ASSERT_TRUE(turns.back());
      HeavyReads::Entered place = heavy_reads_->enter(caller);
      ASSERT_TRUE(place);
      places.push_back(std::move(place.place));
    }
  }

  // Every tab over an HTTP/2 connection of its own, all at once.
  std::vector<TabAnswers> open_tabs(const std::vector<Tab>& tabs) {
    std::vector<TabAnswers> started;
    for (const Tab& tab : tabs) {
      started.push_back(std::async(
          std::launch::async, [this, &tab] { return http::testing::h2_exchange(port_, tab); }));
    }
    return started;
  }

  // Whether his 80 light requests come to wait in his share and his 80 heavy
  // ones for a place.
  void expect_eighty_and_eighty_wait(const std::string& caller) {
    const bool all_wait = comes_true(
        [&] { return caller_shares_->waiting(caller) == 80 && heavy_reads_->waiting() == 80; });
    EXPECT_TRUE(all_wait) << caller_shares_->waiting(caller) << " light, "
                          << heavy_reads_->waiting() << " heavy waiting";
  }

  static void expect_every_answer_200(const std::vector<Tab>& tabs,
                                      std::vector<TabAnswers>& started) {
    for (std::size_t t = 0; t < started.size(); ++t) {
      const std::vector<http::testing::H2Result> answers = started[t].get();
      ASSERT_EQ(answers.size(), tabs[t].size());
      for (std::size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i].response.status, 200)
            << "tab " << t << " " << tabs[t][i].path << ": " << answers[i].response.body;
      }
    }
  }

  std::string colleague_;
};

// Ten sessions of one person, his one turn taken: one request waits, the
// other nine are refused with the coded 429, whether the server saw the
// sessions before or not; another user is served meanwhile.
TEST_F(CallerShareTest, TenSessionsOfOnePersonHoldOneShare) {
  CallerShares::Limits limits;
  limits.in_progress = 1;
  limits.waiting = 1;
  limits.wait = std::chrono::seconds(60);
  caller_shares_ = std::make_shared<CallerShares>(limits);
  start();
  for (const bool seen_before : {false, true}) {
    SCOPED_TRACE(seen_before ? "sessions seen before" : "new sessions");
    std::vector<std::string> sessions;
    for (int i = 0; i < 10; ++i) sessions.push_back(add_session("klant"));
    if (seen_before) {
      for (const std::string& s : sessions) ASSERT_EQ(as(s, "GET", "/api/v1/auth/me").status, 200);
    }
    std::shared_ptr<void> his_turn = caller_shares_->enter("user:klant");
    ASSERT_TRUE(his_turn);
    std::vector<std::future<http::ClientResponse>> asked;
    for (const std::string& s : sessions) {
      asked.push_back(std::async(std::launch::async, [this, s] { return relations(s); }));
    }
    std::vector<http::ClientResponse> refused;
    ASSERT_TRUE(comes_true([&] {
      for (auto it = asked.begin(); it != asked.end();) {
        if (answered(*it)) {
          refused.push_back(it->get());
          it = asked.erase(it);
        } else {
          ++it;
        }
      }
      return refused.size() >= 9 || asked.empty();
    }));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(caller_shares_->waiting("user:klant"), 1u);
    for (const auto& r : refused) {
      EXPECT_EQ(r.status, 429) << r.body;
      EXPECT_EQ(answer_error_key(r), "error.rate_limited");
      EXPECT_TRUE(r.headers.get("retry-after").has_value());
    }
    EXPECT_EQ(relations(colleague_).status, 200);
    EXPECT_FALSE(answered(asked.front()));
    his_turn.reset();
    EXPECT_EQ(asked.front().get().status, 200);
  }
}

// A list on no route list, past the steps bound while the installation's one
// place is taken: it waits for the place (a second of the same caller's is
// refused with the coded 503) while a light read is served; once the place is
// free it answers in full, and what it took is given back.
TEST_F(CallerShareTest, AReadPastTheStepsTakesAPlaceAndGivesBackItsMemory) {
  HeavyReads::Limits limits;
  limits.at_once = 1;
  limits.per_caller = 1;
  limits.waiting_per_caller = 1;
  limits.heavy_steps = 1000;
  limits.wait = std::chrono::seconds(60);
  heavy_reads_ = std::make_shared<HeavyReads>(limits);
  start();
  HeavyReads::Entered held = heavy_reads_->enter("user:someone");
  ASSERT_TRUE(held);

  auto waiting = std::async(std::launch::async, [&] { return relations(colleague_); });
  ASSERT_TRUE(comes_true([&] { return heavy_reads_->waiting() == 1; }));
  const http::ClientResponse refused = relations(colleague_);
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(answer_error_key(refused), "error.report.busy");
  EXPECT_TRUE(refused.headers.get("retry-after").has_value());
  EXPECT_EQ(as(colleague_, "GET", "/api/v1/auth/me").status, 200);
  EXPECT_FALSE(answered(waiting));

  const std::uint64_t given_back = platform::free_memory_given_back();
  held.place.reset();
  const http::ClientResponse answered = waiting.get();
  ASSERT_EQ(answered.status, 200) << answered.body;
  EXPECT_NE(answered.body.find("Relatie 1"), std::string::npos);
  EXPECT_GT(platform::free_memory_given_back(), given_back);
  EXPECT_EQ(heavy_reads_->running(), 0u);
}

// A known heavy read gives back what it took once it ends.
TEST_F(CallerShareTest, AKnownHeavyReadGivesBackItsMemory) {
  start();
  const std::uint64_t given_back = platform::free_memory_given_back();
  const http::ClientResponse r = as(colleague_, "GET", "/api/v1/action-items?company_id=acme");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_GT(platform::free_memory_given_back(), given_back);
}

// One person's dashboard over HTTP/2: sixteen requests at once on one
// connection, eight of them heavy, while his two heavy places are still
// taken by reads before: every one is answered 200.
TEST_F(CallerShareTest, ADashboardOfSixteenOverHttp2IsAnsweredWhole) {
  start();
  const std::string mine = add_session("collega");
  const std::vector<std::string> heavy = {
      "/api/v1/search?company_id=acme&q=Relatie",
      "/api/v1/reports/trial-balance?company_id=acme",
      "/api/v1/action-items?company_id=acme",
      "/api/v1/bank/open-items?company_id=acme",
      "/api/v1/bank/open-items/summary?company_id=acme",
      "/api/v1/yearend/status?company_id=acme",
      "/api/v1/anomalies?company_id=acme",
      "/api/v1/custom-reports/dashboard-data?company_id=acme",
  };
  const std::vector<std::string> light = {
      "/api/v1/auth/me",
      "/api/v1/relations?company_id=acme",
      "/api/v1/ledger?company_id=acme",
      "/api/v1/journals?company_id=acme",
      "/api/v1/auth/me",
      "/api/v1/relations?company_id=acme",
      "/api/v1/ledger?company_id=acme",
      "/api/v1/journals?company_id=acme",
  };
  std::vector<http::testing::H2Request> widgets;
  for (const std::string& path : heavy) widgets.push_back({"GET", path, {{"x-session-id", mine}}});
  for (const std::string& path : light) widgets.push_back({"GET", path, {{"x-session-id", mine}}});
  // Each alone answers 200, so what follows shows only the limits.
  for (const auto& w : widgets) ASSERT_EQ(as(mine, "GET", w.path).status, 200) << w.path;

  std::vector<std::shared_ptr<void>> before;
  for (int i = 0; i < 2; ++i) {
    HeavyReads::Entered place = heavy_reads_->enter("user:collega");
    ASSERT_TRUE(place);
    before.push_back(std::move(place.place));
  }
  auto dashboard =
      std::async(std::launch::async, [&] { return http::testing::h2_exchange(port_, widgets); });
  const bool all_heavy_wait = comes_true([&] { return heavy_reads_->waiting() == heavy.size(); });
  before.clear();
  const std::vector<http::testing::H2Result> answers = dashboard.get();
  EXPECT_TRUE(all_heavy_wait);
  ASSERT_EQ(answers.size(), widgets.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].response.status, 200)
        << widgets[i].path << ": " << answers[i].response.body;
  }
}

// A read found heavy as it runs, stopped for want of a place while its
// person's known heavy reads already wait for theirs, waits ahead of them:
// the place that comes free goes to it, and it is answered while his other
// reads still wait (each holds the place it gets until the test lets go).
TEST_F(CallerShareTest, AReadFoundHeavyWaitsAheadOfHisKnownHeavyReads) {
  HeavyReads::Limits limits;
  limits.at_once = 1;
  limits.per_caller = 1;
  limits.heavy_steps = 1000;
  limits.wait = std::chrono::seconds(60);
  heavy_reads_ = std::make_shared<HeavyReads>(limits);
  start();
  ASSERT_EQ(relations(colleague_).status, 200);
  HeavyReads::Entered held = heavy_reads_->enter("user:someone");
  ASSERT_TRUE(held);
  std::vector<std::future<HeavyReads::Entered>> known;
  for (int i = 0; i < 3; ++i) {
    known.push_back(
        std::async(std::launch::async, [&] { return heavy_reads_->enter("user:collega"); }));
    ASSERT_TRUE(comes_true([&] { return heavy_reads_->waiting() == known.size(); }));
  }
  auto found = std::async(std::launch::async, [&] { return relations(colleague_); });
  ASSERT_TRUE(comes_true([&] { return heavy_reads_->waiting() == 4; }));

  held.place.reset();
  ASSERT_TRUE(comes_true([&] { return answered(found); }, std::chrono::seconds(10)));
  const http::ClientResponse r = found.get();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("Relatie 1"), std::string::npos);
  // The known ones each take the place in turn once the one before lets go.
  for (auto& k : known) {
    HeavyReads::Entered place = k.get();
    EXPECT_TRUE(place);
  }
  EXPECT_EQ(heavy_reads_->waiting(), 0u);
}

// Ten tabs of one person, one company each, start at once over HTTP/2: ten
// sessions, sixteen requests each (half of them known heavy reads), while
// his screen turns and his heavy places are taken. All 80 light ones wait
// their turn in his share and all 80 heavy ones for a place; his light ones
// are answered while his heavy ones still wait, and every one is 200.
TEST_F(CallerShareTest, TenTabsOfOnePersonOverHttp2WaitTheirTurnsInOrder) {
  start_with_long_waits(/*small_pool=*/false);
  const std::vector<std::string> heavy_paths = {
      "/api/v1/search?company_id=acme&q=Relatie",
      "/api/v1/reports/trial-balance?company_id=acme",
      "/api/v1/action-items?company_id=acme",
      "/api/v1/bank/open-items?company_id=acme",
      "/api/v1/bank/open-items/summary?company_id=acme",
      "/api/v1/yearend/status?company_id=acme",
      "/api/v1/anomalies?company_id=acme",
      "/api/v1/transactions?company_id=acme&search=Relatie",
  };
  const std::vector<std::string> light_paths = {
      "/api/v1/auth/me",
      "/api/v1/companies",
      "/api/v1/relations?company_id=acme",
      "/api/v1/ledger?company_id=acme",
      "/api/v1/journals?company_id=acme",
      "/api/v1/transactions?company_id=acme",
      "/api/v1/auth/me",
      "/api/v1/relations?company_id=acme",
  };
  const std::string caller = "user:collega";
  std::vector<Tab> tabs;
  for (int t = 0; t < 10; ++t) {
    const std::string session = add_session("collega");
    Tab tab;
    for (const auto& path : light_paths) tab.push_back({"GET", path, {{"x-session-id", session}}});
    for (const auto& path : heavy_paths) tab.push_back({"GET", path, {{"x-session-id", session}}});
    tabs.push_back(std::move(tab));
  }
  // Each alone answers 200, so what follows shows only the limits.
  for (const auto& w : tabs.front()) ASSERT_EQ(as(colleague_, "GET", w.path).status, 200) << w.path;
  ASSERT_TRUE(turns_given_back(*caller_shares_, caller));

  std::vector<std::shared_ptr<void>> turns;
  std::vector<std::shared_ptr<void>> places;
  take_his_turns_and_places(caller, turns, places);
  if (HasFatalFailure()) return;
  std::vector<TabAnswers> started = open_tabs(tabs);
  expect_eighty_and_eighty_wait(caller);
  turns.clear();
  // His light requests all answered while his heavy places are still taken.
  EXPECT_TRUE(comes_true([&] {
    return caller_shares_->waiting(caller) == 0 && caller_shares_->in_progress(caller) == 0;
  }));
  EXPECT_EQ(heavy_reads_->waiting(), 80u);
  places.clear();
  expect_every_answer_200(tabs, started);
}

// The same ten tabs against a server of eight handler threads at most, his
// sessions seen before: his 80 screen requests wait for a turn and his 80
// heavy reads for a place, parked, not on a thread, so another user is
// answered meanwhile; once his turns and places come back all 160 are 200.
TEST_F(CallerShareTest, TenTabsOfOnePersonWaitParkedAndLeaveTheHandlersToOthers) {
  start_with_long_waits(/*small_pool=*/true);
  const std::string caller = "user:collega";
  std::vector<Tab> tabs;
  for (int t = 0; t < 10; ++t) {
    const std::string session = add_session("collega");
    // Seen before: the server knows whose it is before a thread takes it up.
    ASSERT_EQ(as(session, "GET", "/api/v1/auth/me").status, 200);
    Tab tab;
    for (int i = 0; i < 8; ++i) {
      tab.push_back({"GET",
                     "/api/v1/relations?company_id=acme",
                     {{"x-session-id", session}},
                     std::nullopt,
                     std::nullopt});
      tab.push_back({"GET",
                     "/api/v1/reports/trial-balance?company_id=acme",
                     {{"x-session-id", session}},
                     std::nullopt,
                     std::nullopt});
    }
    tabs.push_back(std::move(tab));
  }
  ASSERT_TRUE(turns_given_back(*caller_shares_, caller));
  std::vector<std::shared_ptr<void>> turns;
  std::vector<std::shared_ptr<void>> places;
  take_his_turns_and_places(caller, turns, places);
  if (HasFatalFailure()) return;
  std::vector<TabAnswers> started = open_tabs(tabs);
  expect_eighty_and_eighty_wait(caller);
  // Another user's request finds a handler thread while all 160 wait.
  const std::string other = add_session("klant");
  auto asked = std::async(std::launch::async,
                          [this, &other] { return as(other, "GET", "/api/v1/auth/me"); });
  EXPECT_TRUE(comes_true([&] { return answered(asked); }, std::chrono::seconds(30)));
  EXPECT_EQ(caller_shares_->waiting(caller), 80u);
  turns.clear();
  places.clear();
  if (answered(asked)) {
    EXPECT_EQ(asked.get().status, 200);
  }
  expect_every_answer_200(tabs, started);
}

// A burst of a session the server has not seen, his turns and places taken:
// one or two of it go on to learn whose the session is and wait on a handler
// thread, the rest wait parked, and once it is known parked for his turn or
// place as a seen one's do; another user finds a thread on a pool of eight
// meanwhile; all are 200 once his turns and places come back. For a heavy
// read (which takes no turn of his share), by GET and by HEAD, and a screen
// request alike.
TEST_F(CallerShareTest, ANewSessionsBurstWaitsParkedButTheFewThatLearnWhoseItIs) {
  struct Burst {
    const char* name;
    const char* method;
    const char* path;
    bool heavy;
  };
  constexpr Burst kBursts[] = {
      {"trial balances", "GET", "/api/v1/reports/trial-balance?company_id=acme", true},
      {"HEAD searches", "HEAD", "/api/v1/search?company_id=acme&q=Relatie", true},
      {"relations", "GET", "/api/v1/relations?company_id=acme", false},
  };
  constexpr std::size_t kBurst = 12;
  start_with_long_waits(/*small_pool=*/true);
  const std::string caller = "user:collega";
  for (const Burst& burst : kBursts) {
    SCOPED_TRACE(burst.name);
    const std::string session = add_session("collega");  // not seen yet
    Tab tab;
    for (std::size_t i = 0; i < kBurst; ++i) {
      tab.push_back(
          {burst.method, burst.path, {{"x-session-id", session}}, std::nullopt, std::nullopt});
    }
    const std::vector<Tab> tabs = {tab};
    std::vector<std::shared_ptr<void>> turns;
    std::vector<std::shared_ptr<void>> places;
    take_his_turns_and_places(caller, turns, places);
    if (HasFatalFailure()) return;
    std::vector<TabAnswers> started = open_tabs(tabs);
    const auto waiting = [&] {
      return burst.heavy ? heavy_reads_->waiting() : caller_shares_->waiting(caller);
    };
    // At most two learnt whose it is, on a thread each; the rest wait
    // parked. Only one does when his handler learns it before the rest of
    // the burst has reached the park hook: those then find him known.
    const std::size_t at_sight = caller_shares_->limits().in_progress;
    const auto parked_but_the_few = [&] {
      const std::size_t parked = server_->parked_requests();
      return parked >= kBurst - at_sight && parked < kBurst;
    };
    EXPECT_TRUE(comes_true([&] { return waiting() == kBurst && parked_but_the_few(); },
                           std::chrono::seconds(30)))
        << waiting() << " waiting, " << server_->parked_requests() << " parked";
    const std::string other = add_session("klant");
    auto asked = std::async(std::launch::async,
                            [this, &other] { return as(other, "GET", "/api/v1/auth/me"); });
    EXPECT_TRUE(comes_true([&] { return answered(asked); }, std::chrono::seconds(30)))
        << "another user found no handler thread";
    EXPECT_EQ(waiting(), kBurst);
    turns.clear();
    places.clear();
    expect_every_answer_200(tabs, started);
    if (answered(asked)) {
      EXPECT_EQ(asked.get().status, 200);
    }
  }
}

// Made-up session ids from one address, each new to the server, while every
// look-up waits for the database: a few of that address's new credentials
// go on to be looked up, on a thread each, and the rest wait parked, so a
// pool of eight threads keeps room for another request meanwhile; once the
// database is free again every one of them is answered 401.
TEST_F(CallerShareTest, MadeUpCredentialsOfOneAddressTakeAFewThreadsNotOneEach) {
  start_with_long_waits(/*small_pool=*/true);
  // Every pooled connection lent to the test (the fixture holds one).
  std::vector<storage::PooledConnection> held;
  while (held.size() + 1 < pool_->max_connections()) {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn) << conn.error().display();
    held.push_back(std::move(*conn));
  }
  constexpr std::size_t kMadeUp = 24;
  Tab tab;
  for (std::size_t i = 0; i < kMadeUp; ++i) {
    tab.push_back({"GET",
                   "/api/v1/relations?company_id=acme",
                   {{"x-session-id", "made-up-session-" + std::to_string(i)}},
                   std::nullopt,
                   std::nullopt});
  }
  const std::vector<Tab> tabs = {tab};
  std::vector<TabAnswers> started = open_tabs(tabs);
  const std::size_t looked_up = caller_shares_->limits().unseen_per_address;
  EXPECT_TRUE(comes_true(
      [&] {
        return server_->parked_requests() == kMadeUp - looked_up &&
               caller_shares_->unseen_waiting_at("127.0.0.1") == kMadeUp - looked_up;
      },
      std::chrono::seconds(30)))
      << server_->parked_requests() << " parked";
  // Another request finds a handler thread while they wait.
  auto asked = std::async(std::launch::async,
                          [this] { return send("GET", "/api/v1/auth/mode", {}); });
  EXPECT_TRUE(comes_true([&] { return answered(asked); }, std::chrono::seconds(20)))
      << "no handler thread was left";
  held.clear();
  const std::vector<http::testing::H2Result> answers = started[0].get();
  ASSERT_EQ(answers.size(), kMadeUp);
  for (const http::testing::H2Result& a : answers) {
    EXPECT_EQ(a.response.status, 401) << a.response.body;
  }
  if (answered(asked)) {
    EXPECT_EQ(asked.get().status, 200);
  }
}

// A person's bookings list, while his heavy places are taken and a heavy
// read of his waits for one, is answered at once: its cost is what it reads,
// not a condition per booking for every filter not given. The steps bound is
// scaled to the company as the installation's is to a million lines (six
// steps a booking).
TEST_F(CallerShareTest, APersonsBookingsListIsAnsweredWhileHisHeavyReadsWaitForPlaces) {
  constexpr int kBookings = 5000;
  exec(
      "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
      "('acme', 'MEMO', 'Memoriaal', 'Memorial')");
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
      "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
      "fiscal_year, date) SELECT 'acme', i, 'MEMO', 'Boeking ' || i, 3, 2024, '2024-03-01' "
      "FROM n",
      {std::int64_t{kBookings}});
  HeavyReads::Limits limits;
  limits.heavy_steps = 6 * kBookings;
  limits.wait = std::chrono::seconds(60);
  heavy_reads_ = std::make_shared<HeavyReads>(limits);
  start();
  const std::string caller = "user:collega";
  std::vector<std::shared_ptr<void>> places;
  for (int i = 0; i < 2; ++i) {
    HeavyReads::Entered place = heavy_reads_->enter(caller);
    ASSERT_TRUE(place);
    places.push_back(std::move(place.place));
  }
  auto search = std::async(std::launch::async, [&] {
    return as(colleague_, "GET", "/api/v1/search?company_id=acme&q=Relatie");
  });
  ASSERT_TRUE(comes_true([&] { return heavy_reads_->waiting() == 1; }));

  struct Case {
    std::string query;
    int first_id;
  };
  const Case cases[] = {
      {"", kBookings}, {"&fiscal_year=2024", kBookings}, {"&page=2", kBookings - 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto list = std::async(std::launch::async, [&] {
      return as(colleague_, "GET", "/api/v1/transactions?company_id=acme" + c.query);
    });
    const bool served = comes_true([&] { return answered(list); }, std::chrono::seconds(20));
    EXPECT_TRUE(served) << heavy_reads_->waiting() << " heavy waiting";
    if (!served) places.clear();  // let the list end
    const http::ClientResponse r = list.get();
    ASSERT_EQ(r.status, 200) << r.body;
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_EQ(body.value("total", -1), kBookings) << r.body.substr(0, 200);
    ASSERT_TRUE(body.contains("items") && !body["items"].empty()) << r.body.substr(0, 200);
    EXPECT_EQ(body["items"][0].value("id", -1), c.first_id);
  }
  EXPECT_FALSE(answered(search));
  places.clear();
  EXPECT_EQ(search.get().status, 200);
}

// While a person's scenario copy waits for the database, his screen's reads
// are answered at once, his one screen turn not taken by the copy.
TEST_F(CallerShareTest, APersonsLongCopyLeavesHisScreenItsTurns) {
  CallerShares::Limits limits;
  limits.in_progress = 1;
  limits.waiting = 0;
  caller_shares_ = std::make_shared<CallerShares>(limits);
  start();
  const std::string baas = add_session("baas");
  ASSERT_EQ(relations(baas).status, 200);
  // Another writer holds the database, so the copy runs on and on.
  exec("BEGIN IMMEDIATE");
  auto copy = std::async(std::launch::async, [&] {
    return as(baas, "POST", "/api/v1/scenarios", R"({"company_id":"acme","label":"Wat als"})");
  });
  ASSERT_TRUE(comes_true(
      [&] { return caller_shares_->in_progress("user:baas", CallerShares::Lane::Long) == 1; }));
  // Each read once the one before has given its screen turn back: the copy
  // holds none of them.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(turns_given_back(*caller_shares_, "user:baas"));
    const http::ClientResponse r = relations(baas);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  ASSERT_TRUE(turns_given_back(*caller_shares_, "user:baas"));
  EXPECT_EQ(as(baas, "GET", "/api/v1/auth/me").status, 200);
  EXPECT_EQ(caller_shares_->in_progress("user:baas", CallerShares::Lane::Long), 1u);
  EXPECT_FALSE(answered(copy));
  exec("COMMIT");
  const http::ClientResponse copied = copy.get();
  EXPECT_EQ(copied.status, 200) << copied.body;
}

}  // namespace
}  // namespace tallvane::api::testing
