/*
 * Counts the turns each caller holds in a lane and queues the requests beyond the limit, all under
 * the one mutex of State. A turn is a shared pointer whose deleter gives it back, so letting go of
 * the last copy is what moves the line on. enter_async either answers through its callback before
 * it returns or parks a waiter; enter tries for a free turn itself and otherwise blocks on
 * enter_async. Turns are counted under the lock, but callbacks run after it is released.
 */
#include "api/admission/fair_share.hpp"

#include <algorithm>
#include <utility>

#include "api/admission/caller_shares_state.hpp"
#include "core/callback_wait.hpp"

namespace tallvane::api {

namespace {

// Each lane gets its own entry in the callers map: caller "a" is counted under "screen|a" and
// "long|a", so turns held in one lane never use up the other.
std::string lane_key(const std::string& caller, CallerShares::Lane lane) {
  return (lane == CallerShares::Lane::Long ? "long|" : "screen|") + caller;
}

using ShareState = CallerShares::State;

// A turn handed to a waiter (or a newcomer): ++running done under the lock.
std::shared_ptr<void> share_turn(const std::shared_ptr<ShareState>& state, const std::string& key,
                                 std::size_t at_once);

using TurnLine = ShareState::TurnLine;

// REQUIRES: state.mu held. Hands the turns now free of `key` to the first in
// its line, in their order.
void hand_turns_over(const std::shared_ptr<ShareState>& state, const std::string& key,
                     std::size_t at_once, TurnLine::Handed& handed) {
  auto it = state->callers.find(key);
  if (it == state->callers.end()) return;
  ShareState::Caller& mine = it->second;
  // With at_once 2, two running and three waiting, one turn given back makes running 1; the loop
  // hands over one turn, running is 2 again and two still wait.
  while (!mine.line.empty() && mine.running < at_once) {
    std::shared_ptr<ShareState::Waiter> next = std::move(mine.line.front());
    mine.line.pop_front();
    ++mine.running;
    handed.add(std::move(next), share_turn(state, key, at_once));
  }
}

// Does no counting itself: whoever calls it has already raised running, and the deleter lowers it
// once.
std::shared_ptr<void> share_turn(const std::shared_ptr<ShareState>& state, const std::string& key,
                                 std::size_t at_once) {
  // The captured state keeps the mutex and the map alive until the last turn is gone, even after
  // CallerShares itself is destroyed.
  auto release = [state, key, at_once](void*) {
    TurnLine::Handed handed;
    {
      std::lock_guard release_lock(state->mu);
      auto it = state->callers.find(key);
      if (it == state->callers.end()) return;
      --it->second.running;
      hand_turns_over(state, key, at_once, handed);
      // Comes after the hand-over, when running and the line are final; an entry still in use
      // stays.
      state->forget_if_idle(key);
    }
    std::move(handed).tell(*state->deadlines);
  };
  // The pointer only has to be non-null, since a null turn means refused.
  return std::shared_ptr<void>(static_cast<void*>(state.get()), std::move(release));
}

}  // namespace

CallerShares::CallerShares(Limits limits) : state_(std::make_shared<State>()) {
  state_->limits = limits;
  // A limit of zero would let nothing start, and a line moves only when a turn comes back, so at
  // least one is allowed. The waiting limits may stay zero: then nobody queues.
  if (state_->limits.in_progress == 0) state_->limits.in_progress = 1;
  if (state_->limits.long_in_progress == 0) state_->limits.long_in_progress = 1;
  if (state_->limits.unseen_per_address == 0) state_->limits.unseen_per_address = 1;
}

std::function<void()> CallerShares::enter_async(const std::string& caller,
                                                std::optional<std::chrono::milliseconds> wait,
                                                Lane lane, TurnCallback callback) {
  State& s = *state_;
  // The caller can shorten the configured wait but not extend it: with a limit of 10 s, 3 s stays
  // 3 s and 30 s becomes 10 s.
  const std::chrono::milliseconds bound = wait ? std::min(*wait, s.limits.wait) : s.limits.wait;
  const std::size_t at_once = s.running_limit(lane);
  const std::string key = lane_key(caller, lane);
  std::shared_ptr<void> turn;
  {
    std::unique_lock lock(s.mu);
    State::Caller& mine = s.callers[key];
    // The line must be empty too, so a newcomer cannot overtake those already waiting.
    if (mine.running < at_once && mine.line.empty()) {
      ++mine.running;
      turn = share_turn(state_, key, at_once);
    } else if (mine.line.size() >= s.waiting_limit(lane) || bound.count() <= 0) {
      s.forget_if_idle(key);
    } else {
      // Waits in line without a thread; the timer refuses it at its bound.
      auto me = std::make_shared<State::Waiter>();
      me->callback = std::move(callback);
      mine.line.push_back(me);
      // Out of line, refused: at its bound, or when its client has gone.
      return TurnLine::refuse_at(
          state_, me, std::chrono::steady_clock::now() + bound,
          [state = state_, key, at_once](
              const std::shared_ptr<State::Waiter>& waiter,
              TurnLine::Handed& handed) -> std::optional<TurnLine::Heard> {
            auto it = state->callers.find(key);
            if (it == state->callers.end() || !TurnLine::take_out(it->second.line, waiter)) {
              return std::nullopt;  // handed a turn meanwhile
            }
            hand_turns_over(state, key, at_once, handed);
            state->forget_if_idle(key);
            return TurnLine::Heard(nullptr);
          });
    }
  }
  // The lock is released by now: a callback that drops its turn at once runs the deleter, which
  // locks the same mutex. A null turn here means the line was full or no wait was allowed.
  callback(std::move(turn));
  return {};
}

std::shared_ptr<void> CallerShares::enter(const std::string& caller,
                                          std::optional<std::chrono::milliseconds> wait,
                                          Lane lane) {
  // With room, the turn is taken here: nothing to wait for.
  {
    State& s = *state_;
    const std::size_t at_once = s.running_limit(lane);
    const std::string key = lane_key(caller, lane);
    std::lock_guard lock(s.mu);
    State::Caller& mine = s.callers[key];
    // A newly created entry always passes this test, as the limit is at least one, so no idle
    // entry is left behind.
    if (mine.running < at_once && mine.line.empty()) {
      ++mine.running;
      return share_turn(state_, key, at_once);
    }
  }
  // The same line as the parked requests: this thread waits for its callback.
  return core::wait_for_callback<std::shared_ptr<void>>(
      [&](TurnCallback done) { enter_async(caller, wait, lane, std::move(done)); });
}

// Read without the lock because the limits are set only in the constructor.
const CallerShares::Limits& CallerShares::limits() const { return state_->limits; }

std::size_t CallerShares::in_progress(const std::string& caller, Lane lane) const {
  std::lock_guard lock(state_->mu);
  // Looks up with find, so asking about an unknown caller adds no entry and gives 0.
  auto it = state_->callers.find(lane_key(caller, lane));
  return it == state_->callers.end() ? 0 : it->second.running;
}

std::size_t CallerShares::waiting(const std::string& caller, Lane lane) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->callers.find(lane_key(caller, lane));
  return it == state_->callers.end() ? 0 : it->second.line.size();
}

}  // namespace tallvane::api
