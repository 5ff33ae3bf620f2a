#include "api/admission/fair_share.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/callback_wait.hpp"
#include "core/deadlines.hpp"

namespace tallvane::api {

namespace {

// Credentials remembered at most; beyond, the memory starts afresh (a
// credential forgotten is counted after its session look-up again).
constexpr std::size_t kKnownCredentials = 100000;

std::string lane_key(const std::string& caller, CallerShares::Lane lane) {
  return (lane == CallerShares::Lane::Long ? "long|" : "screen|") + caller;
}

}  // namespace

struct CallerShares::State {
  Limits limits;
  std::shared_ptr<core::Deadlines> deadlines = core::Deadlines::shared();
  mutable std::mutex mu;
  // One request waiting: its callback is called once, outside the lock; its
  // timer refuses it at its bound.
  template <class Callback>
  struct Waiting {
    Callback callback;
    std::optional<core::Deadlines::Id> timer;
  };
  // For a turn: called with the turn or null.
  using Waiter = Waiting<TurnCallback>;
  struct Caller {
    std::size_t running = 0;
    std::deque<std::shared_ptr<Waiter>> line;
  };
  std::unordered_map<std::string, Caller> callers;  // by lane_key
  std::unordered_map<std::string, std::string> known;
  // The requests of a credential not seen yet: those gone on to the
  // handlers, and the rest waiting for it to be known.
  struct SightWaiter : Waiting<SightCallback> {
    std::string credential;
    std::string address;
    // In its address's line (for a place to learn a new credential), not
    // yet in its credential's.
    bool for_address = false;
  };
  struct Unseen {
    std::size_t going = 0;
    std::deque<std::shared_ptr<SightWaiter>> line;
    std::string address;  // the address whose place it holds; empty: none
  };
  std::unordered_map<std::string, Unseen> unseen;  // by credential
  // Per address, the credentials not seen yet being learnt now, and the
  // requests of further new ones waiting for one of them to end: made-up
  // credentials cost their address a few handler threads, not one each.
  struct Address {
    std::size_t open = 0;
    std::deque<std::shared_ptr<SightWaiter>> line;
  };
  std::unordered_map<std::string, Address> addresses;

  // REQUIRES: mu held.
  void forget_if_idle(const std::string& key) {
    auto it = callers.find(key);
    if (it != callers.end() && it->second.running == 0 && it->second.line.empty()) {
      callers.erase(it);
    }
  }
  std::size_t running_limit(Lane lane) const {
    return lane == Lane::Long ? limits.long_in_progress : limits.in_progress;
  }
  std::size_t waiting_limit(Lane lane) const {
    return lane == Lane::Long ? limits.long_waiting : limits.waiting;
  }
};

namespace {

using ShareState = CallerShares::State;

// A turn handed to a waiter (or a newcomer): ++running done under the lock.
std::shared_ptr<void> share_turn(const std::shared_ptr<ShareState>& state, const std::string& key,
                                 std::size_t at_once);

// REQUIRES: state.mu held. Takes the turns now free for the first in line of
// `key`, in their order: the waiters to call (after the lock) with them.
std::vector<std::pair<std::shared_ptr<ShareState::Waiter>, std::shared_ptr<void>>> hand_over(
    const std::shared_ptr<ShareState>& state, const std::string& key, std::size_t at_once) {
  std::vector<std::pair<std::shared_ptr<ShareState::Waiter>, std::shared_ptr<void>>> given;
  auto it = state->callers.find(key);
  if (it == state->callers.end()) return given;
  ShareState::Caller& mine = it->second;
  while (!mine.line.empty() && mine.running < at_once) {
    std::shared_ptr<ShareState::Waiter> next = std::move(mine.line.front());
    mine.line.pop_front();
    ++mine.running;
    given.emplace_back(std::move(next), share_turn(state, key, at_once));
  }
  return given;
}

// Outside the lock: each waiter handed a turn hears of it, its timer no
// longer needed.
void call_handed(
    core::Deadlines& deadlines,
    std::vector<std::pair<std::shared_ptr<ShareState::Waiter>, std::shared_ptr<void>>> given) {
  for (auto& [waiter, turn] : given) {
    if (waiter->timer) deadlines.cancel(*waiter->timer);
    CallerShares::TurnCallback callback = std::move(waiter->callback);
    callback(std::move(turn));
  }
}

std::shared_ptr<void> share_turn(const std::shared_ptr<ShareState>& state, const std::string& key,
                                 std::size_t at_once) {
  auto release = [state, key, at_once](void*) {
    std::vector<std::pair<std::shared_ptr<ShareState::Waiter>, std::shared_ptr<void>>> given;
    {
      std::lock_guard release_lock(state->mu);
      auto it = state->callers.find(key);
      if (it == state->callers.end()) return;
      --it->second.running;
      given = hand_over(state, key, at_once);
      state->forget_if_idle(key);
    }
    call_handed(*state->deadlines, std::move(given));
  };
  return std::shared_ptr<void>(static_cast<void*>(state.get()), std::move(release));
}

}  // namespace

CallerShares::CallerShares(Limits limits) : state_(std::make_shared<State>()) {
  state_->limits = limits;
  if (state_->limits.in_progress == 0) state_->limits.in_progress = 1;
  if (state_->limits.long_in_progress == 0) state_->limits.long_in_progress = 1;
  if (state_->limits.unseen_per_address == 0) state_->limits.unseen_per_address = 1;
}

std::function<void()> CallerShares::enter_async(const std::string& caller,
                                                std::optional<std::chrono::milliseconds> wait,
                                                Lane lane, TurnCallback callback) {
  State& s = *state_;
  const std::chrono::milliseconds bound = wait ? std::min(*wait, s.limits.wait) : s.limits.wait;
  const std::size_t at_once = s.running_limit(lane);
  const std::string key = lane_key(caller, lane);
  std::shared_ptr<void> turn;
  {
    std::unique_lock lock(s.mu);
    State::Caller& mine = s.callers[key];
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
      auto leave = [state = state_, weak = std::weak_ptr<State::Waiter>(me), key,
                    at_once](bool at_bound) {
        std::shared_ptr<State::Waiter> waiter = weak.lock();
        if (!waiter) return;
        std::vector<std::pair<std::shared_ptr<State::Waiter>, std::shared_ptr<void>>> given;
        TurnCallback refused;
        {
          std::lock_guard leave_lock(state->mu);
          auto it = state->callers.find(key);
          if (it == state->callers.end()) return;
          auto& line = it->second.line;
          auto at = std::find(line.begin(), line.end(), waiter);
          if (at == line.end()) return;  // handed a turn meanwhile
          line.erase(at);
          refused = std::move(waiter->callback);
          given = hand_over(state, key, at_once);
          state->forget_if_idle(key);
        }
        if (!at_bound && waiter->timer) state->deadlines->cancel(*waiter->timer);
        call_handed(*state->deadlines, std::move(given));
        refused(nullptr);
      };
      me->timer =
          s.deadlines->schedule(std::chrono::steady_clock::now() + bound, [leave] { leave(true); });
      return [leave] { leave(false); };
    }
  }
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
    if (mine.running < at_once && mine.line.empty()) {
      ++mine.running;
      return share_turn(state_, key, at_once);
    }
  }
  // The same line as the parked requests: this thread waits for its callback.
  return core::wait_for_callback<std::shared_ptr<void>>(
      [&](TurnCallback done) { enter_async(caller, wait, lane, std::move(done)); });
}

std::optional<std::string> CallerShares::caller_of(const std::string& credential) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->known.find(credential);
  if (it == state_->known.end()) return std::nullopt;
  return it->second;
}

namespace {

using SightWaiter = ShareState::SightWaiter;

// A first-sight waiter taken from its line, to hear `sight` (with a slot
// when it goes on) once the lock is let go.
struct Sighted {
  std::shared_ptr<SightWaiter> waiter;
  CallerShares::Sight sight;
  std::shared_ptr<void> slot;
};
using SightCalls = std::vector<Sighted>;

// Outside the lock: each waiter hears its sight, its timer no longer needed.
void call_sighted(core::Deadlines& deadlines, SightCalls calls) {
  for (Sighted& call : calls) {
    if (call.waiter->timer) deadlines.cancel(*call.waiter->timer);
    CallerShares::SightCallback callback = std::move(call.waiter->callback);
    callback(call.sight, std::move(call.slot));
  }
}

std::shared_ptr<void> sight_slot(const std::shared_ptr<ShareState>& state,
                                 const std::string& credential);

// REQUIRES: state.mu held. Lets the requests waiting for a place of
// `address` learn their credentials while it has room: one whose credential
// is known since hears so, one whose credential is being learnt joins that
// credential's line, any other opens its credential and goes on.
void admit_from_address(const std::shared_ptr<ShareState>& state, const std::string& address,
                        SightCalls& calls) {
  auto at = state->addresses.find(address);
  if (at == state->addresses.end()) return;
  ShareState::Address& place = at->second;
  while (place.open < state->limits.unseen_per_address && !place.line.empty()) {
    std::shared_ptr<SightWaiter> waiter = std::move(place.line.front());
    place.line.pop_front();
    waiter->for_address = false;
    if (state->known.contains(waiter->credential)) {
      calls.push_back({std::move(waiter), CallerShares::Sight::Known, nullptr});
      continue;
    }
    auto [it, added] = state->unseen.try_emplace(waiter->credential);
    ShareState::Unseen& mine = it->second;
    if (added) {
      mine.address = address;
      ++place.open;
    }
    if (mine.going < state->limits.in_progress && mine.line.empty()) {
      ++mine.going;
      calls.push_back({std::move(waiter), CallerShares::Sight::Go, sight_slot(state, it->first)});
    } else {
      mine.line.push_back(std::move(waiter));  // its timer runs on
    }
  }
  if (place.open == 0 && place.line.empty()) state->addresses.erase(at);
}

// REQUIRES: state.mu held. The address place `mine` holds goes to the next
// new credential of that address.
void free_address_place(const std::shared_ptr<ShareState>& state, ShareState::Unseen& mine,
                        SightCalls& calls) {
  if (mine.address.empty()) return;
  const std::string address = std::move(mine.address);
  mine.address.clear();
  auto at = state->addresses.find(address);
  if (at == state->addresses.end()) return;
  if (at->second.open > 0) --at->second.open;
  admit_from_address(state, address, calls);
}

// REQUIRES: state.mu held. A credential with nothing going or waiting is
// forgotten, and its address's place goes to the next new one.
void forget_if_done(const std::shared_ptr<ShareState>& state,
                    std::unordered_map<std::string, ShareState::Unseen>::iterator it,
                    SightCalls& calls) {
  if (it->second.going != 0 || !it->second.line.empty()) return;
  ShareState::Unseen gone = std::move(it->second);
  state->unseen.erase(it);
  free_address_place(state, gone, calls);
}

// REQUIRES: state.mu held. The waiters of `credential` once it is known: all
// of them, to ask again as a seen one. Known, it holds its address's place
// no longer (its slots may still be running: a known caller's request can
// wait long for his turn).
void take_unseen_line(const std::shared_ptr<ShareState>& state, const std::string& credential,
                      SightCalls& calls) {
  auto it = state->unseen.find(credential);
  if (it == state->unseen.end()) return;
  for (auto& waiter : it->second.line) {
    calls.push_back({std::move(waiter), CallerShares::Sight::Known, nullptr});
  }
  it->second.line.clear();
  free_address_place(state, it->second, calls);
  // The iterator may be gone: admitting from the address adds entries.
  if (auto again = state->unseen.find(credential); again != state->unseen.end()) {
    forget_if_done(state, again, calls);
  }
}

// A first-sight slot of `credential`: ++going done under the lock. Given
// back, it goes to the next in line, or lets them all ask again once the
// credential is known.
std::shared_ptr<void> sight_slot(const std::shared_ptr<ShareState>& state,
                                 const std::string& credential) {
  auto release = [state, credential](void*) {
    SightCalls calls;
    {
      std::lock_guard release_lock(state->mu);
      auto it = state->unseen.find(credential);
      if (it == state->unseen.end()) return;
      --it->second.going;
      if (state->known.contains(credential)) {
        take_unseen_line(state, credential, calls);
      } else if (!it->second.line.empty()) {
        std::shared_ptr<SightWaiter> next = std::move(it->second.line.front());
        it->second.line.pop_front();
        ++it->second.going;
        calls.push_back({std::move(next), CallerShares::Sight::Go, sight_slot(state, credential)});
      } else {
        forget_if_done(state, it, calls);
      }
    }
    call_sighted(*state->deadlines, std::move(calls));
  };
  return std::shared_ptr<void>(static_cast<void*>(state.get()), std::move(release));
}

// REQUIRES: state.mu held. Puts a request in `line` (its credential's, or
// its address's when `for_address`) until it is let on or refused at
// `bound`; answers how to leave it.
std::function<void()> wait_at_sight(const std::shared_ptr<ShareState>& state,
                                    std::deque<std::shared_ptr<SightWaiter>>& line,
                                    const std::string& credential, const std::string& address,
                                    bool for_address, std::chrono::milliseconds bound,
                                    CallerShares::SightCallback callback) {
  auto me = std::make_shared<SightWaiter>();
  me->callback = std::move(callback);
  me->credential = credential;
  me->address = address;
  me->for_address = for_address;
  line.push_back(me);
  auto leave = [state, weak = std::weak_ptr<SightWaiter>(me)](bool at_bound) {
    std::shared_ptr<SightWaiter> waiter = weak.lock();
    if (!waiter) return;
    SightCalls calls;
    {
      std::lock_guard leave_lock(state->mu);
      const auto take_out = [&waiter](std::deque<std::shared_ptr<SightWaiter>>& from) {
        auto at = std::find(from.begin(), from.end(), waiter);
        if (at == from.end()) return false;  // went on meanwhile
        from.erase(at);
        return true;
      };
      if (waiter->for_address) {
        auto at = state->addresses.find(waiter->address);
        if (at == state->addresses.end() || !take_out(at->second.line)) return;
        if (at->second.open == 0 && at->second.line.empty()) state->addresses.erase(at);
      } else {
        auto it = state->unseen.find(waiter->credential);
        if (it == state->unseen.end() || !take_out(it->second.line)) return;
        forget_if_done(state, it, calls);
      }
      if (at_bound) waiter->timer.reset();
    }
    calls.push_back({waiter, CallerShares::Sight::Refused, nullptr});
    call_sighted(*state->deadlines, std::move(calls));
  };
  me->timer = state->deadlines->schedule(std::chrono::steady_clock::now() + bound,
                                         [leave] { leave(true); });
  return [leave] { leave(false); };
}

}  // namespace

void CallerShares::remember(const std::string& credential, const std::string& caller) {
  SightCalls calls;
  {
    std::lock_guard lock(state_->mu);
    if (state_->known.size() >= kKnownCredentials && !state_->known.contains(credential)) {
      state_->known.clear();
    }
    state_->known[credential] = caller;
    take_unseen_line(state_, credential, calls);
  }
  call_sighted(*state_->deadlines, std::move(calls));
}

std::function<void()> CallerShares::first_sight(const std::string& credential,
                                                std::optional<std::chrono::milliseconds> wait,
                                                SightCallback callback) {
  return first_sight(credential, std::string(), wait, std::move(callback));
}

std::function<void()> CallerShares::first_sight(const std::string& credential,
                                                const std::string& address,
                                                std::optional<std::chrono::milliseconds> wait,
                                                SightCallback callback) {
  State& s = *state_;
  const std::chrono::milliseconds bound = wait ? std::min(*wait, s.limits.wait) : s.limits.wait;
  Sight sight = Sight::Refused;
  std::shared_ptr<void> slot;
  SightCalls calls;
  {
    std::lock_guard lock(s.mu);
    auto it = s.unseen.find(credential);
    if (s.known.contains(credential)) {
      // Known since the caller looked.
      sight = Sight::Known;
    } else if (it == s.unseen.end() && !address.empty()) {
      // A credential new here takes one of its address's places to be
      // learnt, or waits for one.
      State::Address& place = s.addresses[address];
      if (place.open < s.limits.unseen_per_address && place.line.empty()) {
        ++place.open;
        it = s.unseen.try_emplace(credential).first;
        it->second.address = address;
      } else if (place.line.size() < s.limits.waiting && bound.count() > 0) {
        return wait_at_sight(state_, place.line, credential, address, true, bound,
                             std::move(callback));
      } else if (place.open == 0 && place.line.empty()) {
        s.addresses.erase(address);
      }
    } else if (it == s.unseen.end()) {
      it = s.unseen.try_emplace(credential).first;
    }
    if (sight != Sight::Known && it != s.unseen.end()) {
      State::Unseen& mine = it->second;
      if (mine.going < s.limits.in_progress && mine.line.empty()) {
        ++mine.going;
        sight = Sight::Go;
        slot = sight_slot(state_, credential);
      } else if (mine.line.size() < s.limits.waiting && bound.count() > 0) {
        return wait_at_sight(state_, mine.line, credential, address, false, bound,
                             std::move(callback));
      } else {
        forget_if_done(state_, it, calls);
      }
    }
  }
  call_sighted(*s.deadlines, std::move(calls));
  callback(sight, std::move(slot));
  return {};
}

std::size_t CallerShares::unseen_waiting(const std::string& credential) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->unseen.find(credential);
  return it == state_->unseen.end() ? 0 : it->second.line.size();
}

std::size_t CallerShares::unseen_waiting_at(const std::string& address) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->addresses.find(address);
  return it == state_->addresses.end() ? 0 : it->second.line.size();
}

const CallerShares::Limits& CallerShares::limits() const { return state_->limits; }

std::size_t CallerShares::in_progress(const std::string& caller, Lane lane) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->callers.find(lane_key(caller, lane));
  return it == state_->callers.end() ? 0 : it->second.running;
}

std::size_t CallerShares::waiting(const std::string& caller, Lane lane) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->callers.find(lane_key(caller, lane));
  return it == state_->callers.end() ? 0 : it->second.line.size();
}

}  // namespace tallvane::api
