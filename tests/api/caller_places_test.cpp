// The wait of a person for an upload place of his company: a place let go
// or taken from an upload below the pace comes to him within his bound; with
// nothing that may be taken by then he is refused at once, and beyond the
// waiting places, or past his bound, refused as without a wait.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "api/admission/caller_places.hpp"

namespace tallvane::api::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kPace = 64 * 1024;

std::shared_ptr<http::BodyProgress> upload() { return std::make_shared<http::BodyProgress>(); }

// A company of one place whose uploads are taken below kPace after `grace`,
// the place held by person "a".
struct OnePlace {
  explicit OnePlace(milliseconds grace) : places(0, 1) {
    places.take_from_slow(kPace, grace);
    held = places.enter("acme", "a", held_progress);
  }
  CallerPlaces places;
  std::shared_ptr<http::BodyProgress> held_progress = upload();
  CallerPlaces::Entered held;
};

TEST(CallerPlacesWait, APlaceLetGoComesToTheOneWaiting) {
  OnePlace company(milliseconds(100));
  ASSERT_TRUE(company.held);
  company.held_progress->received(10 * 1024 * 1024);  // at pace far past any bound
  // The time is taken just before the place goes: the one waiting may take
  // it the moment it does, before this thread could look at the clock again.
  auto let_go = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(milliseconds(300));
    const auto at = Clock::now();
    company.held.place.reset();
    return at;
  });
  auto mine = upload();
  const CallerPlaces::Entered entered =
      company.places.enter("acme", "b", mine, Clock::now() + std::chrono::seconds(5));
  const auto freed = let_go.get();
  EXPECT_TRUE(entered);
  // The upload is counted from its place, not from its wait.
  EXPECT_GE(mine->started(), freed);
  EXPECT_TRUE(company.held_progress->reading());
}

// The place of an upload ended as too slow goes to the one waiting once its
// connection has let it go, not when its end is asked: until then it still
// counts, so the company never runs more uploads than it has places.
TEST(CallerPlacesWait, AnUploadThatTurnsSlowAfterItsGraceGivesItsPlaceOnceItHasEnded) {
  OnePlace company(milliseconds(300));
  ASSERT_TRUE(company.held);
  const auto asked = Clock::now();
  // The connection ends the slow upload a while after its end was asked.
  auto let_go = std::async(std::launch::async, [&] {
    const auto bound = Clock::now() + std::chrono::seconds(5);
    while (company.held_progress->reading() && Clock::now() < bound) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    std::this_thread::sleep_for(milliseconds(300));
    const auto at = Clock::now();
    company.held.place.reset();
    return at;
  });
  const CallerPlaces::Entered entered =
      company.places.enter("acme", "b", upload(), asked + std::chrono::seconds(5));
  const auto entered_at = Clock::now();
  const auto released = let_go.get();
  EXPECT_TRUE(entered);
  EXPECT_GE(entered_at - asked, milliseconds(250));
  EXPECT_FALSE(company.held_progress->reading());  // ended as too slow
  EXPECT_GE(entered_at, released) << "entered while the ended upload still held its place";
}

TEST(CallerPlacesWait, RefusalsThatNoWaitCanMend) {
  // Each answered at once, long before the bound of 3 s.
  struct Case {
    const char* what;
    milliseconds grace;
    const char* person;
  };
  const Case cases[] = {
      {"no upload's grace ends by the bound", milliseconds(60'000), "b"},
      {"a person who holds one of the company's", milliseconds(0), "a"},
  };
  for (const Case& c : cases) {
    CallerPlaces places(0, 2);
    places.take_from_slow(kPace, c.grace);
    auto a1 = places.enter("acme", "a", upload());
    auto other = places.enter("acme", "c", upload());
    ASSERT_TRUE(a1 && other) << c.what;
    const auto asked = Clock::now();
    auto progress = upload();
    const CallerPlaces::Entered entered =
        places.enter("acme", c.person, progress, asked + std::chrono::seconds(3));
    EXPECT_FALSE(entered) << c.what;
    EXPECT_LT(Clock::now() - asked, milliseconds(1000)) << c.what;
  }
}

TEST(CallerPlacesWait, OneWaitsPastTheBoundAndAnotherBeyondTheWaitingPlacesIsRefusedAtOnce) {
  OnePlace company(milliseconds(0));
  ASSERT_TRUE(company.held);
  company.held_progress->received(10 * 1024 * 1024);  // at pace past the bound
  const auto asked = Clock::now();
  auto waiting = std::async(std::launch::async, [&] {
    return company.places.enter("acme", "b", upload(), asked + milliseconds(800));
  });
  std::this_thread::sleep_for(milliseconds(200));
  // The company's one waiting place is taken: refused without a wait.
  const auto also = Clock::now();
  EXPECT_FALSE(company.places.enter("acme", "c", upload(), also + std::chrono::seconds(3)));
  EXPECT_LT(Clock::now() - also, milliseconds(500));
  const CallerPlaces::Entered late = waiting.get();
  EXPECT_FALSE(late);
  EXPECT_EQ(late.refusal.limit, 1u);
  EXPECT_GE(Clock::now() - asked, milliseconds(800));
  EXPECT_TRUE(company.held_progress->reading());
  // Once it left, the next one may wait again (and is refused at its bound).
  const auto again = Clock::now();
  EXPECT_FALSE(company.places.enter("acme", "c", upload(), again + milliseconds(300)));
  EXPECT_GE(Clock::now() - again, milliseconds(300));
}

// A person shut out of his company's places, who comes back as told, has
// the next place let go before askers who come back sooner; one who does
// not come back in time keeps none.
TEST(CallerPlacesKept, APlaceLetGoIsKeptForThePersonShutOutUntilHeIsDueBack) {
  CallerPlaces places(0, 2);
  places.keep_for_refused(milliseconds(300));
  auto a = places.enter("acme", "a", upload());
  auto b = places.enter("acme", "b", upload());
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(places.enter("acme", "e", upload()));  // shut out: due back
  EXPECT_FALSE(places.enter("acme", "f", upload()));  // after him
  a.place.reset();
  // "a" holds none now and asks again at once: the place is e's.
  EXPECT_FALSE(places.enter("acme", "a", upload()));
  EXPECT_FALSE(places.enter("acme", "f", upload()));
  // Another company's places are not kept for him.
  EXPECT_TRUE(places.enter("other", "a", upload()));
  auto e = places.enter("acme", "e", upload());
  EXPECT_TRUE(e);
  // The next one goes to "f", shut out before "a" came back.
  b.place.reset();
  EXPECT_FALSE(places.enter("acme", "a", upload()));
  auto f = places.enter("acme", "f", upload());
  EXPECT_TRUE(f);
  // "a" does not come back within his due time: a place then goes to
  // whoever asks.
  e.place.reset();
  std::this_thread::sleep_for(milliseconds(350));
  EXPECT_TRUE(places.enter("acme", "g", upload()));
}

// Without it (the default) the next asker takes the place let go.
TEST(CallerPlacesKept, NoneIsKeptUnlessAsked) {
  CallerPlaces places(0, 1);
  auto a = places.enter("acme", "a", upload());
  ASSERT_TRUE(a);
  EXPECT_FALSE(places.enter("acme", "e", upload()));
  a.place.reset();
  EXPECT_TRUE(places.enter("acme", "a", upload()));
}

// With the rule that the key's limit refuses only those who hold its places:
// a person who holds none is let in beside full places when no upload may be
// taken for him, up to as many places again; one who holds one is refused.
TEST(CallerPlacesWait, APersonWhoHoldsNoneIsLetInBesideFullPlaces) {
  CallerPlaces places(0, 2);
  places.take_from_slow(kPace, milliseconds(60'000));  // none taken by any bound
  places.let_in_persons_holding_none();
  auto a = places.enter("acme", "a", upload());
  auto c = places.enter("acme", "c", upload());
  ASSERT_TRUE(a && c);
  const auto bound = [] { return Clock::now() + std::chrono::seconds(3); };
  const auto asked = Clock::now();
  auto b = places.enter("acme", "b", upload(), bound());
  EXPECT_TRUE(b);
  EXPECT_LT(Clock::now() - asked, milliseconds(1000));
  EXPECT_FALSE(places.enter("acme", "a", upload(), bound()));  // holds one
  auto d = places.enter("acme", "d", upload(), bound());
  EXPECT_TRUE(d);
  // Twice the key's places are held: the next is refused as before.
  const CallerPlaces::Entered e = places.enter("acme", "e", upload(), bound());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.refusal.limit, 2u);
}

// A person refused when even the places beyond are full keeps his turn for
// them: a place let go there is his when he comes back, not a newcomer's.
TEST(CallerPlacesKept, APlaceBeyondTheKeysLimitIsKeptForThePersonShutOut) {
  CallerPlaces places(0, 2);
  places.take_from_slow(kPace, milliseconds(60'000));  // none taken by any bound
  places.keep_for_refused(milliseconds(2000));
  places.let_in_persons_holding_none();
  const auto bound = [] { return Clock::now() + milliseconds(300); };
  auto a = places.enter("acme", "a", upload(), bound());
  auto b = places.enter("acme", "b", upload(), bound());
  auto c = places.enter("acme", "c", upload(), bound());
  auto d = places.enter("acme", "d", upload(), bound());
  ASSERT_TRUE(a && b && c && d);
  EXPECT_FALSE(places.enter("acme", "e", upload(), bound()));  // shut out: due back
  d.place.reset();
  const CallerPlaces::Entered newcomer = places.enter("acme", "f", upload(), bound());
  EXPECT_FALSE(newcomer);
  EXPECT_EQ(newcomer.refusal.limit, 2u);
  EXPECT_TRUE(places.enter("acme", "e", upload(), bound()));
}

}  // namespace
}  // namespace tallvane::api::testing
