// CallerShares' first sight: the credentials it has seen and whose they are,
// and the requests of those not seen yet (fair_share.hpp).
#include <algorithm>
#include <utility>

#include "api/admission/caller_shares_state.hpp"
#include "api/admission/fair_share.hpp"

namespace tallvane::api {

namespace {

// Credentials remembered at most; beyond, the memory starts afresh (a
// credential forgotten is counted after its session look-up again).
constexpr std::size_t kKnownCredentials = 100000;

using ShareState = CallerShares::State;

}  // namespace

std::optional<std::string> CallerShares::caller_of(const std::string& credential) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->known.find(credential);
  if (it == state_->known.end()) return std::nullopt;
  return it->second;
}

namespace {

using SightWaiter = ShareState::SightWaiter;

using SightLine = ShareState::SightLine;
// The first-sight waiters taken from their lines, each to hear its sight
// (with a slot when it goes on) once the lock is let go.
using SightCalls = SightLine::Handed;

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
      calls.add(std::move(waiter), CallerShares::Sight::Known, nullptr);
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
      calls.add(std::move(waiter), CallerShares::Sight::Go, sight_slot(state, it->first));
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
    calls.add(std::move(waiter), CallerShares::Sight::Known, nullptr);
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
        calls.add(std::move(next), CallerShares::Sight::Go, sight_slot(state, credential));
      } else {
        forget_if_done(state, it, calls);
      }
    }
    std::move(calls).tell(*state->deadlines);
  };
  return std::shared_ptr<void>(static_cast<void*>(state.get()), std::move(release));
}

// REQUIRES: state.mu held. Puts a request in `line` (its credential's, or
// its address's when `for_address`) until it is let on or refused at
// `bound`; answers how to leave it.
std::function<void()> wait_at_sight(const std::shared_ptr<ShareState>& state, SightLine::Line& line,
                                    const std::string& credential, const std::string& address,
                                    bool for_address, std::chrono::milliseconds bound,
                                    CallerShares::SightCallback callback) {
  auto me = std::make_shared<SightWaiter>();
  me->callback = std::move(callback);
  me->credential = credential;
  me->address = address;
  me->for_address = for_address;
  line.push_back(me);
  return SightLine::refuse_at(
      state, me, std::chrono::steady_clock::now() + bound,
      [state](const std::shared_ptr<SightWaiter>& waiter,
              SightCalls& calls) -> std::optional<SightLine::Heard> {
        if (waiter->for_address) {
          auto at = state->addresses.find(waiter->address);
          if (at == state->addresses.end() || !SightLine::take_out(at->second.line, waiter)) {
            return std::nullopt;  // went on meanwhile
          }
          if (at->second.open == 0 && at->second.line.empty()) state->addresses.erase(at);
        } else {
          auto it = state->unseen.find(waiter->credential);
          if (it == state->unseen.end() || !SightLine::take_out(it->second.line, waiter)) {
            return std::nullopt;
          }
          forget_if_done(state, it, calls);
        }
        return SightLine::Heard(CallerShares::Sight::Refused, nullptr);
      });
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
  std::move(calls).tell(*state_->deadlines);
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
  std::move(calls).tell(*s.deadlines);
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

}  // namespace tallvane::api
