// A caller's share and the heavy reads' places without a server: a request
// that waits asynchronously stands in the same line as one that blocks, is
// handed its turn by the one giving a turn back, in the order they came
// (a read found heavy ahead of its caller's known heavy ones), and is
// refused at its wait's bound without holding up those behind it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "answer_waits.hpp"
#include "api/admission/fair_share.hpp"
#include "api/admission/heavy_reads.hpp"

namespace tallvane::api::testing {
namespace {

using std::chrono::milliseconds;

// What the asynchronous waiters were handed, in the order they were called.
template <class Given>
class Handed {
 public:
  auto callback(int who) {
    return [this, who](Given given) {
      std::lock_guard lock(mu_);
      order_.push_back(who);
      given_.push_back(std::move(given));
    };
  }
  std::vector<int> order() {
    std::lock_guard lock(mu_);
    return order_;
  }
  // What the `n`-th call was handed (a copy, left in place).
  Given peek(std::size_t n) {
    std::lock_guard lock(mu_);
    return given_.at(n);
  }
  // What the `n`-th call was handed (moved out).
  Given take(std::size_t n) {
    std::lock_guard lock(mu_);
    return std::move(given_.at(n));
  }

 private:
  std::mutex mu_;
  std::vector<int> order_;
  std::vector<Given> given_;
};

TEST(WaitingTurns, ShareTurnsAreHandedOverInTheOrderAskedAsyncOrBlocking) {
  CallerShares::Limits limits;
  limits.in_progress = 1;
  limits.waiting = 4;
  limits.wait = std::chrono::seconds(60);
  CallerShares shares(limits);
  const std::string me = "user:klant";
  std::shared_ptr<void> first = shares.enter(me);
  ASSERT_TRUE(first);
  Handed<std::shared_ptr<void>> handed;
  for (int i = 0; i < 3; ++i) {
    shares.enter_async(me, std::nullopt, CallerShares::Lane::Screen, handed.callback(i));
  }
  // A blocking caller joins the same line, behind them.
  auto blocking = std::async(std::launch::async, [&] { return shares.enter(me); });
  ASSERT_TRUE(comes_true([&] { return shares.waiting(me) == 4; }));
  // The line is full: refused at once, inline.
  shares.enter_async(me, std::nullopt, CallerShares::Lane::Screen, handed.callback(9));
  ASSERT_EQ(handed.order(), std::vector<int>{9});
  EXPECT_EQ(handed.take(0), nullptr);
  // Each turn given back goes to the next in line, on the giving thread.
  first.reset();
  EXPECT_EQ(handed.order(), (std::vector<int>{9, 0}));
  std::shared_ptr<void> turn = handed.take(1);
  ASSERT_TRUE(turn);
  EXPECT_EQ(shares.in_progress(me), 1u);
  turn.reset();
  turn = handed.take(2);
  ASSERT_TRUE(turn);
  turn.reset();
  EXPECT_EQ(handed.order(), (std::vector<int>{9, 0, 1, 2}));
  EXPECT_EQ(blocking.wait_for(milliseconds(0)), std::future_status::timeout);
  handed.take(3).reset();
  std::shared_ptr<void> last = blocking.get();
  EXPECT_TRUE(last);
  EXPECT_EQ(shares.waiting(me), 0u);
  last.reset();
  EXPECT_EQ(shares.in_progress(me), 0u);
}

TEST(WaitingTurns, AShareWaiterPastItsBoundIsRefusedAndTheOneBehindStillGetsTheTurn) {
  CallerShares::Limits limits;
  limits.in_progress = 1;
  limits.wait = std::chrono::seconds(60);
  CallerShares shares(limits);
  const std::string me = "user:klant";
  std::shared_ptr<void> first = shares.enter(me);
  Handed<std::shared_ptr<void>> handed;
  // The first in line may wait a moment only (a write's bound), the second long.
  shares.enter_async(me, milliseconds(20), CallerShares::Lane::Screen, handed.callback(0));
  shares.enter_async(me, std::nullopt, CallerShares::Lane::Screen, handed.callback(1));
  ASSERT_TRUE(comes_true([&] { return handed.order().size() == 1; }));
  EXPECT_EQ(handed.order(), std::vector<int>{0});
  EXPECT_EQ(handed.take(0), nullptr);
  EXPECT_EQ(shares.waiting(me), 1u);
  first.reset();
  EXPECT_EQ(handed.order(), (std::vector<int>{0, 1}));
  std::shared_ptr<void> turn = handed.take(1);
  EXPECT_TRUE(turn);
  turn.reset();
  EXPECT_EQ(shares.in_progress(me), 0u);
  EXPECT_EQ(shares.waiting(me), 0u);
}

// Requests of a credential not seen yet: two go on, the rest wait; a slot
// given back lets the next go on while the credential is unknown, and once it
// is remembered every one waiting hears it is known. Beyond the line's depth,
// at the bound and when the client leaves, they are refused.
TEST(WaitingTurns, ACredentialsFirstSightLetsAFewOnAndTheRestAskAgainOnceItIsKnown) {
  using Sight = CallerShares::Sight;
  using Heard = std::pair<Sight, std::shared_ptr<void>>;
  CallerShares::Limits limits;
  limits.in_progress = 2;
  limits.waiting = 4;
  limits.wait = std::chrono::seconds(60);
  CallerShares shares(limits);
  const std::string credential = "sess:abc";
  Handed<Heard> handed;
  const auto ask = [&](int who, std::optional<milliseconds> wait = std::nullopt) {
    return shares.first_sight(credential, wait, [cb = handed.callback(who)](
                                                    Sight sight, std::shared_ptr<void> slot) {
      cb(Heard{sight, std::move(slot)});
    });
  };
  ask(0);
  ask(1);
  for (int i = 2; i < 6; ++i) ask(i);
  EXPECT_EQ(shares.unseen_waiting(credential), 4u);
  ask(9);  // the line is full
  ASSERT_EQ(handed.order(), (std::vector<int>{0, 1, 9}));
  Heard first = handed.take(0);
  EXPECT_EQ(first.first, Sight::Go);
  EXPECT_TRUE(first.second);
  EXPECT_EQ(handed.take(2).first, Sight::Refused);
  // Unknown still: the slot goes to the next in line.
  first.second.reset();
  ASSERT_EQ(handed.order(), (std::vector<int>{0, 1, 9, 2}));
  Heard next = handed.take(3);
  EXPECT_EQ(next.first, Sight::Go);
  // One waiting leaves (its client gone), one is bounded by its own wait.
  const std::function<void()> leave = ask(6);
  ASSERT_TRUE(leave);
  leave();
  ask(7, milliseconds(20));
  ASSERT_TRUE(comes_true([&] { return handed.order().size() == 6; }));
  EXPECT_EQ(handed.take(4).first, Sight::Refused);
  EXPECT_EQ(handed.take(5).first, Sight::Refused);
  EXPECT_EQ(shares.unseen_waiting(credential), 3u);
  // Remembered: all three waiting are told, in their order, and a new one
  // is told at once.
  shares.remember(credential, "user:klant");
  EXPECT_EQ(handed.order(), (std::vector<int>{0, 1, 9, 2, 6, 7, 3, 4, 5}));
  for (std::size_t n = 6; n < 9; ++n) EXPECT_EQ(handed.take(n).first, Sight::Known);
  ask(8);
  EXPECT_EQ(handed.take(9).first, Sight::Known);
  EXPECT_EQ(shares.unseen_waiting(credential), 0u);
  handed.take(1).second.reset();
  next.second.reset();
}

// New credentials of one address are learnt a few at a time: beyond its
// places the next new ones wait parked, while another address's, a further
// request of a credential being learnt and a known credential go on. A place
// comes back once its credential is known or nothing of it runs, and a
// request that leaves the address's line is refused.
TEST(WaitingTurns, NewCredentialsOfOneAddressAreLearntAFewAtATime) {
  using Sight = CallerShares::Sight;
  using Heard = std::pair<Sight, std::shared_ptr<void>>;
  CallerShares::Limits limits;
  limits.in_progress = 2;
  limits.waiting = 4;
  limits.unseen_per_address = 2;
  limits.wait = std::chrono::seconds(60);
  CallerShares shares(limits);
  const std::string office = "192.0.2.10";
  Handed<Heard> handed;
  const auto ask = [&](int who, const std::string& credential, const std::string& address) {
    return shares.first_sight(
        credential, address, std::nullopt,
        [cb = handed.callback(who)](Sight sight, std::shared_ptr<void> slot) {
          cb(Heard{sight, std::move(slot)});
        });
  };
  ask(0, "sess:a", office);
  ask(1, "sess:b", office);
  ask(2, "sess:c", office);  // waits for a place of the office
  ask(3, "sess:d", office);
  ask(4, "sess:e", "192.0.2.20");  // another address
  ask(5, "sess:a", office);        // a's second: a is being learnt already
  const std::function<void()> leave = ask(6, "sess:f", office);
  ASSERT_TRUE(leave);
  EXPECT_EQ(shares.unseen_waiting_at(office), 3u);
  ASSERT_EQ(handed.order(), (std::vector<int>{0, 1, 4, 5}));
  for (std::size_t n = 0; n < 4; ++n) EXPECT_EQ(handed.peek(n).first, Sight::Go) << n;
  leave();
  ASSERT_EQ(handed.order(), (std::vector<int>{0, 1, 4, 5, 6}));
  EXPECT_EQ(handed.peek(4).first, Sight::Refused);
  // a known: its place goes to c, though a's requests still run.
  shares.remember("sess:a", "user:klant");
  ASSERT_EQ(handed.order(), (std::vector<int>{0, 1, 4, 5, 6, 2}));
  EXPECT_EQ(handed.peek(5).first, Sight::Go);
  ask(7, "sess:a", office);  // known: never waits
  ASSERT_EQ(handed.order(), (std::vector<int>{0, 1, 4, 5, 6, 2, 7}));
  EXPECT_EQ(handed.peek(6).first, Sight::Known);
  // b's look-up ends without it being known: its place goes to d.
  handed.take(1).second.reset();
  ASSERT_EQ(handed.order(), (std::vector<int>{0, 1, 4, 5, 6, 2, 7, 3}));
  EXPECT_EQ(handed.peek(7).first, Sight::Go);
  EXPECT_EQ(shares.unseen_waiting_at(office), 0u);
  for (std::size_t n = 0; n < 8; ++n) handed.take(n).second.reset();
}

TEST(WaitingTurns, HeavyPlacesGoToAReadFoundHeavyFirstAndPastACallerAtHisLimit) {
  HeavyReads::Limits limits;
  limits.at_once = 2;
  limits.per_caller = 1;
  limits.wait = std::chrono::seconds(60);
  HeavyReads reads(limits);
  HeavyReads::Entered mine = reads.enter("a");
  ASSERT_TRUE(mine);
  Handed<HeavyReads::Entered> handed;
  reads.enter_async("a", true, false, handed.callback(0));
  reads.enter_async("a", true, false, handed.callback(1));
  reads.enter_async("a", true, true, handed.callback(2));  // found heavy: ahead of his known ones
  EXPECT_EQ(reads.waiting(), 3u);
  // Another caller is not held up by one at his own limit.
  reads.enter_async("b", true, false, handed.callback(3));
  ASSERT_EQ(handed.order(), std::vector<int>{3});
  HeavyReads::Entered theirs = handed.take(0);
  EXPECT_TRUE(theirs);
  // Without waiting, a full caller is refused at once, for his own limit.
  reads.enter_async("a", false, false, handed.callback(4));
  HeavyReads::Entered refused = handed.take(1);
  EXPECT_FALSE(refused);
  EXPECT_TRUE(refused.by_caller);
  EXPECT_EQ(refused.limit, 1u);
  mine.place.reset();
  EXPECT_EQ(handed.order(), (std::vector<int>{3, 4, 2}));
  handed.take(2).place.reset();
  handed.take(3).place.reset();
  EXPECT_EQ(handed.order(), (std::vector<int>{3, 4, 2, 0, 1}));
  handed.take(4).place.reset();
  theirs.place.reset();
  EXPECT_EQ(reads.running(), 0u);
  EXPECT_EQ(reads.waiting(), 0u);
}

// Four callers, each holding his places and asking far more than the line
// holds: each one's depth shrinks as the line fills, so another person's
// read still finds room in it, and the next place that frees is his (he
// holds none), not the next of theirs.
TEST(WaitingTurns, FourCallersFillingTheHeavyLineLeaveAnotherPersonsReadNextInTurn) {
  HeavyReads::Limits limits;
  limits.at_once = 8;
  limits.per_caller = 2;
  limits.waiting = 40;
  limits.waiting_per_caller = 30;
  limits.kept_for_others = 8;
  limits.wait = std::chrono::seconds(60);
  HeavyReads reads(limits);
  Handed<HeavyReads::Entered> handed;
  const std::vector<std::string> flooders = {"a", "b", "c", "d"};
  for (std::size_t f = 0; f < flooders.size(); ++f) {
    for (int i = 0; i < 40; ++i) {
      reads.enter_async(flooders[f], true, false, handed.callback(static_cast<int>(f) * 100 + i));
    }
  }
  // Each holds his two places; what else was answered at once was refused.
  const std::vector<int> at_once = handed.order();
  std::vector<std::shared_ptr<void>> a_places;
  std::vector<std::shared_ptr<void>> held;
  for (std::size_t n = 0; n < at_once.size(); ++n) {
    HeavyReads::Entered given = handed.take(n);
    if (at_once[n] % 100 < 2) {
      ASSERT_TRUE(given) << at_once[n];
      (at_once[n] < 100 ? a_places : held).push_back(std::move(given.place));
    } else {
      EXPECT_FALSE(given) << at_once[n];
    }
  }
  ASSERT_EQ(reads.running(), 8u);
  EXPECT_LT(reads.waiting(), limits.waiting);

  reads.enter_async("e", true, false, handed.callback(999));
  ASSERT_EQ(handed.order().size(), at_once.size()) << "another person's read was refused";
  a_places.pop_back();
  const std::vector<int> after = handed.order();
  ASSERT_EQ(after.size(), at_once.size() + 1);
  EXPECT_EQ(after.back(), 999);
  EXPECT_TRUE(handed.take(after.size() - 1));

  // Every read still waiting has its place and ends, so none outlives the test.
  held.clear();
  a_places.clear();
  for (std::size_t n = 0; n < handed.order().size(); ++n) handed.take(n).place.reset();
  EXPECT_EQ(reads.waiting(), 0u);
  EXPECT_EQ(reads.running(), 0u);
}

TEST(WaitingTurns, AHeavyReadPastTheWaitIsRefusedWithTheLimitThatHeldIt) {
  HeavyReads::Limits limits;
  limits.at_once = 3;
  limits.per_caller = 1;
  limits.wait = milliseconds(20);
  HeavyReads reads(limits);
  HeavyReads::Entered mine = reads.enter("a");
  ASSERT_TRUE(mine);
  Handed<HeavyReads::Entered> handed;
  reads.enter_async("a", true, false, handed.callback(0));
  ASSERT_TRUE(comes_true([&] { return handed.order().size() == 1; }));
  HeavyReads::Entered refused = handed.take(0);
  EXPECT_FALSE(refused);
  EXPECT_TRUE(refused.by_caller);
  EXPECT_EQ(refused.limit, 1u);
  EXPECT_EQ(reads.waiting(), 0u);
  EXPECT_EQ(reads.running(), 1u);
}

}  // namespace
}  // namespace tallvane::api::testing
