#include "api/admission/fair_share.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/admission/heavy_reads.hpp"
#include "api/admission/read_estimates.hpp"
#include "api/error_response.hpp"
#include "api/identity.hpp"
#include "api/request_context.hpp"
#include "api/route_patterns.hpp"
#include "api/router.hpp"
#include "core/callback_wait.hpp"
#include "core/deadlines.hpp"
#include "storage/db.hpp"
#include "storage/long_write_wait.hpp"

namespace tallvane::api {

namespace {

// Credentials remembered at most; beyond, the memory starts afresh (a
// credential forgotten is counted after its session look-up again).
constexpr std::size_t kKnownCredentials = 100000;

std::string lane_key(const std::string& caller, CallerShares::Lane lane) {
  return (lane == CallerShares::Lane::Long ? "long|" : "screen|") + caller;
}

// The screen turn a request holds, given back early by give_back_share_turn.
struct ShareTurnHeld {
  std::shared_ptr<std::shared_ptr<void>> turn;
};

// A request whose credential was new: its turn is taken once it is known
// whose it is (a known heavy read takes none: its caller is only noted).
struct ShareAfterAuth {
  std::string credential;
  bool counted = true;
};

// A request of a new credential let on at first sight (CallerShares::
// first_sight): the slot it holds until its handler returns.
struct FirstSightSlot {
  std::shared_ptr<void> slot;
};
// Refused at first sight: answered as a share's refusal.
struct FirstSightRefused {};
// When the request first asked for a turn, parked at first sight: a write's
// one bound starts there.
struct ShareAskedAt {
  std::chrono::steady_clock::time_point at;
};

// What is left until `until`, now.
std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point until) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      until - std::chrono::steady_clock::now()));
}

std::chrono::steady_clock::time_point share_asked_at(const http::Request& request) {
  if (const ShareAskedAt* asked = request.extension<ShareAskedAt>()) return asked->at;
  return std::chrono::steady_clock::now();
}

// The screen turn a request waited for parked, before a handler thread took
// it up: the turn, or null when refused after asking at `asked`.
struct ShareTurnParked {
  std::shared_ptr<void> turn;
  std::chrono::steady_clock::time_point asked;
  std::string caller;  // whose turn it is, as the park hook found him
};

// How long a request may wait for its turn: a write no longer than the
// database's write wait; any other the share's own bound.
std::optional<std::chrono::milliseconds> share_wait(const AppState& state,
                                                    const http::Request& request) {
  if (http::is_change_method(request.method) && state.db) return state.db->write_wait();
  return std::nullopt;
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
      calls.push_back(
          {std::move(waiter), CallerShares::Sight::Go, sight_slot(state, it->first)});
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
  me->timer =
      state->deadlines->schedule(std::chrono::steady_clock::now() + bound, [leave] { leave(true); });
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

namespace {

// `Request` const or not: one that may keep the digest keeps it
// (credential_digest).
template <class Request>
std::optional<std::string> credential_key_of(Request& request) {
  // The same credential the authentication layer takes: a key first.
  if (auto key = bearer_key(request); key && !key->empty()) {
    return "key:" + credential_digest(request, *key);
  }
  if (auto session = usable_header(request, kSessionHeader); session && !session->empty()) {
    return "sess:" + credential_digest(request, *session);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> credential_key(const http::Request& request) {
  return credential_key_of(request);
}

std::optional<std::string> credential_key(http::Request& request) {
  return credential_key_of(request);
}

namespace {

// The requests that run for seconds to minutes on a caller's behalf while
// his screen goes on: copies of a whole company, the exports and backups,
// the imports and restores.
constexpr RoutePattern kLongRoutes[] = {
    {"", "/api/v1/exports/", true},
    {"POST", "/api/v1/imports/", true},
    {"POST", "/api/v1/scenarios"},
    {"GET", "/api/v1/xaf/export"},
    {"POST", "/api/v1/settings/backup-now"},
    {"GET", "/api/v1/settings/backup/download"},
    {"GET", "/api/v1/companies/backup"},
    {"GET", "/api/v1/companies/backup-sql"},
    {"POST", "/api/v1/settings/backup/restore-from-list"},
    {"POST", "/api/v1/settings/backup/restore-as-scenario"},
    {"POST", "/api/v1/settings/backup/preview"},
    {"POST", "/api/v1/demo/seed"},
};

}  // namespace

bool is_long_request(std::string_view method, std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Every upload spooled to a file (a restore, a statement, an audit file, a
  // client's files) runs as long as its body takes to come.
  if (api_spooled_body(method, path)) return true;
  return matches_route(kLongRoutes, method, path);
}

void give_back_share_turn(http::Request& request) {
  if (const ShareTurnHeld* held = request.extension<ShareTurnHeld>()) held->turn->reset();
}

namespace {

// A write refused its share's turn while its company's long write runs:
// answered, once the authentication layer has admitted the caller to the
// company, with that long write's refusal instead of the share's 429.
struct ShareRefusedBehindLongWrite {};

// The company the authentication layer admitted the request to (its
// query's, else its body's, else the default one).
std::string admitted_company(const http::Request& request) {
  const NamedCompanies named = named_companies(request);
  if (named.query) return *named.query;
  if (named.body && !request.path.starts_with("/api/v1/auth/")) return *named.body;
  return normalize_company(std::nullopt);
}

// Whether the company the request names has a long write running here. Read
// from the request alone: the answer waits for the authentication layer.
bool names_company_with_long_write(const http::Request& request) {
  const std::vector<std::string> in_query = company_id_values(request.query);
  const std::string company =
      !in_query.empty() ? normalize_company(in_query.front()) : admitted_company(request);
  return storage::running_long_write_of(company).has_value();
}

http::Response share_refusal() {
  http::Response refused =
      error_response(storage::DomainError::rate_limited("error.request.too_many_at_once"));
  refused.headers.set("retry-after", "1");
  return refused;
}

// The refusal of a write that waited in its share behind its company's long
// write, or nullopt when that write has ended meanwhile.
std::optional<http::Response> long_write_refusal(const http::Request& request) {
  const std::string company = admitted_company(request);
  const std::optional<storage::RunningLongWrite> running = storage::running_long_write_of(company);
  if (!running) return std::nullopt;
  return error_response(
      storage::DomainError::long_write_running(company, running->kind, running->started_at));
}

// Runs the request within a turn of `caller`'s share, or refuses it. A
// write's wait is one bound from here (storage::WriteDeadline), over its
// share and every line it stands in after it. `admitted`: the
// authentication layer has admitted the caller already.
// `parked`: the turn was asked for before the request reached a handler
// thread (park_for_turns), and is here already, or was refused.
http::Response run_in_share(const AppState& state, http::Request& request,
                            const std::string& caller, const http::Next& next, bool admitted,
                            std::optional<ShareTurnParked> parked = std::nullopt) {
  const bool write = http::is_change_method(request.method);
  const CallerShares::Lane lane = is_long_request(request.method, request.path)
                                      ? CallerShares::Lane::Long
                                      : CallerShares::Lane::Screen;
  std::optional<std::chrono::milliseconds> wait = share_wait(state, request);
  std::optional<storage::WriteDeadline> deadline;
  const auto asked = parked ? parked->asked : share_asked_at(request);
  if (wait) {
    deadline.emplace(asked + *wait);
    // What is left of it: the write may have waited at first sight.
    wait = left_until(asked + *wait);
  }
  if (!write && !parked) {
    // A read's one deadline starts with its first wait, this one.
    const auto until = read_wait_deadline(request, state.caller_shares->limits().wait);
    wait = left_until(until);
  }
  std::shared_ptr<void> turn =
      parked ? std::move(parked->turn) : state.caller_shares->enter(caller, wait, lane);
  if (!turn) {
    // Behind its company's long write a write hears of that write, as it
    // would have with a turn: named only once the caller is admitted to
    // the company.
    if (write && admitted) {
      if (auto refused = long_write_refusal(request)) return *std::move(refused);
    } else if (write && names_company_with_long_write(request)) {
      request.set_extension(ShareRefusedBehindLongWrite{});
      return next(request);
    }
    return share_refusal();
  }
  request.set_extension(ShareTurnHeld{std::make_shared<std::shared_ptr<void>>(std::move(turn))});
  return next(request);
}

}  // namespace

http::Layer fair_share_layer(SharedState state) {
  return [state = std::move(state)](http::Request& request, const http::Next& next) {
    // Only the frame marks whose turn is still to be taken.
    request.remove_extension<ShareAfterAuth>();
    request.remove_extension<ShareTurnHeld>();
    request.remove_extension<ShareRefusedBehindLongWrite>();
    std::optional<ShareTurnParked> parked;
    if (const ShareTurnParked* taken = request.extension<ShareTurnParked>()) {
      parked = *taken;
      request.remove_extension<ShareTurnParked>();
    }
    // Given back when the handler returns: the credential's next request
    // waiting at first sight may go on.
    std::shared_ptr<void> sight_slot;
    if (const FirstSightSlot* slot = request.extension<FirstSightSlot>()) {
      sight_slot = slot->slot;
      request.remove_extension<FirstSightSlot>();
    }
    if (request.extension<FirstSightRefused>() != nullptr) {
      request.remove_extension<FirstSightRefused>();
      if (http::is_change_method(request.method) && names_company_with_long_write(request)) {
        request.set_extension(ShareRefusedBehindLongWrite{});
        return next(request);
      }
      return share_refusal();
    }
    if (!state->caller_shares) return next(request);
    if (is_heavy_request(request)) {
      // A known heavy read is bounded per caller by its own places, which
      // refuse with the coded 503 instead of keeping it waiting here; whose
      // it is is still noted, so that his next ones wait parked.
      std::optional<std::string> credential = credential_key(request);
      if (credential && !state->caller_shares->caller_of(*credential)) {
        request.set_extension(ShareAfterAuth{std::move(*credential), false});
      }
      return next(request);
    }
    // Parked: the hook found whose credential it is a moment ago.
    if (parked && !parked->caller.empty()) {
      const std::string caller = parked->caller;
      return run_in_share(*state, request, caller, next, false, std::move(parked));
    }
    std::optional<std::string> credential = credential_key(request);
    if (!credential) return next(request);
    if (const std::optional<std::string> caller = state->caller_shares->caller_of(*credential)) {
      return run_in_share(*state, request, *caller, next, false, std::move(parked));
    }
    // Forgotten since it was parked: counted after its session look-up.
    parked.reset();
    request.set_extension(ShareAfterAuth{std::move(*credential)});
    return next(request);
  };
}

http::Layer caller_share_layer(SharedState state) {
  return [state = std::move(state)](http::Request& request, const http::Next& next) {
    if (request.extension<ShareRefusedBehindLongWrite>() != nullptr) {
      request.remove_extension<ShareRefusedBehindLongWrite>();
      if (identity_of(request) != nullptr) {
        if (auto refused = long_write_refusal(request)) return *std::move(refused);
      }
      return share_refusal();
    }
    const ShareAfterAuth* pending = request.extension<ShareAfterAuth>();
    // A public path admits no caller: there is no one to count it for.
    if (pending == nullptr || !state->caller_shares || identity_of(request) == nullptr) {
      return next(request);
    }
    const std::string credential = pending->credential;
    const bool counted = pending->counted;
    request.remove_extension<ShareAfterAuth>();
    const std::string caller = client_identity_key(request);
    state->caller_shares->remember(credential, caller);
    if (!counted) return next(request);
    return run_in_share(*state, request, caller, next, true);
  };
}

http::Layer stop_when_gone_layer() {
  return [](http::Request& request, const http::Next& next) -> http::Response {
    if ((request.method != "GET" && request.method != "HEAD") || !request.cancellation) {
      return next(request);
    }
    const storage::StepMeter meter(std::numeric_limits<std::uint64_t>::max(), nullptr,
                                   [gone = request.cancellation] { return gone->cancelled(); });
    return next(request);
  };
}

namespace {

// Waits parked for a known heavy read's place, within the request's deadline.
void park_for_heavy_place(const std::shared_ptr<HeavyReads>& reads, http::Request& request,
                          const std::string& caller, std::function<void()> go) {
  const std::shared_ptr<http::Cancellation> gone = request.cancellation;
  const auto until = read_wait_deadline(request, reads->limits().wait);
  std::function<void()> leave = reads->enter_async(
      caller, true, false,
      [&request, go = std::move(go)](HeavyReads::Entered entered) {
        request.parked_refusal = !entered;
        request.set_extension(HeavyPlaceParked{std::move(entered)});
        go();
      },
      until);
  if (leave && gone) gone->on_cancel(std::move(leave));
}

// A known heavy read: its bytes first when an estimate is known, then its
// place; a read waiting for its share holds no place the others could run
// in.
void park_heavy_read(const SharedState& state, http::Request& request, const std::string& caller,
                     std::optional<std::uint64_t> estimate, std::function<void()> go) {
  const std::shared_ptr<HeavyReads> reads = state->heavy_reads;
  read_wait_deadline(request, reads->limits().wait);
  if (!estimate) return park_for_heavy_place(reads, request, caller, std::move(go));
  park_for_read_share(state->memory_budget, request, caller, *estimate,
                      [reads, &request, caller, go = std::move(go)](bool shared) mutable {
                        // Refused its bytes, it asks for no place: the
                        // layers answer the refusal.
                        if (!shared) {
                          request.parked_refusal = true;
                          return go();
                        }
                        park_for_heavy_place(reads, request, caller, std::move(go));
                      });
}

// Any other request of a seen credential: its turn in its lane, and after
// it, for an estimated read (an export in the long lane), its bytes.
void park_for_share_turn(const SharedState& state, http::Request& request,
                         const std::string& caller, std::optional<std::uint64_t> estimate,
                         bool long_request, std::function<void()> go) {
  const std::shared_ptr<http::Cancellation> gone = request.cancellation;
  const auto asked = share_asked_at(request);
  std::optional<std::chrono::milliseconds> wait = share_wait(*state, request);
  if (wait) {
    // What is left of a write's one bound.
    wait = left_until(asked + *wait);
  }
  if (!http::is_change_method(request.method)) {
    // A read's one deadline starts here, with its first wait.
    read_wait_deadline(request, state->caller_shares->limits().wait);
  }
  CallerShares::TurnCallback turned = [&request, asked, caller, budget = state->memory_budget,
                                       estimate,
                                       go = std::move(go)](std::shared_ptr<void> turn) mutable {
    const bool has_turn = turn != nullptr;
    request.parked_refusal = !has_turn;
    request.set_extension(ShareTurnParked{std::move(turn), asked, caller});
    if (!has_turn || !estimate || budget == nullptr) return go();
    park_for_read_share(budget, request, caller, *estimate, [&request, go](bool shared) {
      request.parked_refusal = !shared;
      go();
    });
  };
  std::function<void()> leave = state->caller_shares->enter_async(
      caller, wait, long_request ? CallerShares::Lane::Long : CallerShares::Lane::Screen,
      std::move(turned));
  if (leave && gone) gone->on_cancel(std::move(leave));
}

void park_request(const SharedState& state, http::Request& request, std::function<void()> go);

// A request of a credential not seen yet: a few go on to learn whose it is,
// the rest wait parked until it is known, then ask again as a seen one.
void park_first_sight(const SharedState& state, http::Request& request,
                      const std::string& credential, std::function<void()> go) {
  const std::shared_ptr<http::Cancellation> gone = request.cancellation;
  request.set_extension(ShareAskedAt{std::chrono::steady_clock::now()});
  std::optional<std::chrono::milliseconds> wait = share_wait(*state, request);
  if (!http::is_change_method(request.method)) {
    // A read's one deadline starts here, with its first wait.
    const auto until = read_wait_deadline(request, state->caller_shares->limits().wait);
    wait = left_until(until);
  }
  std::function<void()> leave = state->caller_shares->first_sight(
      credential, client_address(request), wait,
      [state, &request, go = std::move(go)](CallerShares::Sight sight,
                                            std::shared_ptr<void> slot) mutable {
        switch (sight) {
          case CallerShares::Sight::Go:
            request.set_extension(FirstSightSlot{std::move(slot)});
            return go();
          case CallerShares::Sight::Known:
            return park_request(state, request, std::move(go));
          case CallerShares::Sight::Refused:
            request.parked_refusal = true;
            request.set_extension(FirstSightRefused{});
            return go();
        }
      });
  if (leave && gone) gone->on_cancel(std::move(leave));
}

void park_request(const SharedState& state, http::Request& request, std::function<void()> go) {
  // What the layers would wait for on a handler thread, taken here so the
  // request waits parked: a seen credential's screen turn, or its known
  // heavy read's place, and before the place an estimated read's byte
  // share when an estimate is known (ReadEstimates: a count of a moment
  // ago, else a first one from the company's size). A new credential's
  // requests but a few wait at first sight until it is known; a long
  // request that is not an estimated read, and anything outside the API,
  // keep to the layers.
  CallerShares* shares = state->caller_shares.get();
  if (shares == nullptr || !request.path.starts_with("/api/")) return go();
  const std::optional<std::string> credential = credential_key(request);
  if (!credential) return go();
  const std::optional<std::string> caller = shares->caller_of(*credential);
  if (!caller) return park_first_sight(state, request, *credential, std::move(go));
  const std::optional<std::uint64_t> estimate = parked_estimate(*state, *caller, request);
  if (is_heavy_request(request)) {
    if (state->heavy_reads == nullptr) return go();
    return park_heavy_read(state, request, *caller, estimate, std::move(go));
  }
  const bool long_request = is_long_request(request.method, request.path);
  if (long_request && !estimate) return go();
  park_for_share_turn(state, request, *caller, estimate, long_request, std::move(go));
}

}  // namespace

std::function<void(http::Request&, std::function<void()>)> park_for_turns(SharedState state) {
  return [state = std::move(state)](http::Request& request, std::function<void()> go) {
    park_request(state, request, std::move(go));
  };
}

}  // namespace tallvane::api
