/*
 * Limits how many requests of one caller run at once. The layer derives the caller from the
 * credential, asks enter for a turn and keeps it while the rest of the chain runs; letting it go
 * wakes the first request in that caller's line. Counts and lines live in one State behind one
 * mutex, and a caller has an entry there only while something of his runs or waits.
 */
#include "api/fair_share.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "api/error_response.hpp"
#include "api/heavy_reads.hpp"
#include "api/identity.hpp"
#include "identity/sessions.hpp"
#include "storage/db.hpp"

namespace tallvane::api {

// Owned jointly by CallerShares and each turn's deleter, which is why a turn can outlive the
// object. `limits` is set in the constructor only and is read without the lock.
struct CallerShares::State {
  Limits limits;
  mutable std::mutex mu;
  struct Caller {
    std::size_t running = 0;
    // Each waiter's condition variable lives on its own stack, so it must leave the line, under
    // `mu`, before enter returns. Having one each lets a wake-up reach exactly the first in line.
    std::deque<std::condition_variable*> line;
  };
  std::unordered_map<std::string, Caller> callers;

  // REQUIRES: mu held.
  void forget_if_idle(const std::string& caller) {
    auto it = callers.find(caller);
    if (it != callers.end() && it->second.running == 0 && it->second.line.empty()) {
      callers.erase(it);
    }
  }
};

CallerShares::CallerShares(Limits limits) : state_(std::make_shared<State>()) {
  state_->limits = limits;
  // With zero places nobody could ever get a turn.
  if (state_->limits.in_progress == 0) state_->limits.in_progress = 1;
}

std::shared_ptr<void> CallerShares::enter(const std::string& caller,
                                          std::optional<std::chrono::milliseconds> wait) {
  State& s = *state_;
  // A caller's `wait` can only shorten the limit: 3 s against 10 s gives 3 s, 20 s gives 10 s.
  const std::chrono::milliseconds bound = wait ? std::min(*wait, s.limits.wait) : s.limits.wait;
  std::unique_lock lock(s.mu);
  State::Caller* mine = &s.callers[caller];
  // A newcomer queues behind an existing line even when a place is free, or it would overtake a
  // waiter already woken but not yet running.
  if (mine->running >= s.limits.in_progress || !mine->line.empty()) {
    if (mine->line.size() >= s.limits.waiting || bound.count() <= 0) {
      s.forget_if_idle(caller);
      return nullptr;
    }
    std::condition_variable me;
    mine->line.push_back(&me);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // References to map elements stay valid while other callers come and go.
    auto my_turn = [&] {
      return mine->line.front() == &me && mine->running < s.limits.in_progress;
    };
    while (!my_turn()) {
      // The turn is checked again after a timeout, so a place freed right at the deadline is still
      // used.
      if (me.wait_until(lock, deadline) == std::cv_status::timeout && !my_turn()) {
        const bool was_first = mine->line.front() == &me;
        std::erase(mine->line, &me);
        if (was_first && !mine->line.empty() && mine->running < s.limits.in_progress) {
          mine->line.front()->notify_one();
        }
        s.forget_if_idle(caller);
        return nullptr;
      }
    }
    mine->line.pop_front();
  }
  ++mine->running;
  // Two turns may end before the first waiter wakes, and both then notify that same waiter.
  // Without passing the wake-up on, the next in line would sleep beside a free place.
  if (!mine->line.empty() && mine->running < s.limits.in_progress) mine->line.front()->notify_one();
  auto release = [state = state_, caller](void*) {
    std::lock_guard release_lock(state->mu);
    auto it = state->callers.find(caller);
    if (it == state->callers.end()) return;
    --it->second.running;
    if (!it->second.line.empty()) {
      it->second.line.front()->notify_one();
    } else {
      state->forget_if_idle(caller);
    }
  };
  // The pointer is only a non-null mark; the deleter does the work when the last copy goes.
  return std::shared_ptr<void>(static_cast<void*>(state_.get()), std::move(release));
}

const CallerShares::Limits& CallerShares::limits() const { return state_->limits; }

std::size_t CallerShares::in_progress(const std::string& caller) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->callers.find(caller);
  return it == state_->callers.end() ? 0 : it->second.running;
}

std::size_t CallerShares::waiting(const std::string& caller) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->callers.find(caller);
  return it == state_->callers.end() ? 0 : it->second.line.size();
}

// The digest stands in for the credential as map key, and the prefix keeps API keys and sessions
// apart. An empty API key falls through to the session.
std::optional<std::string> share_key(const http::Request& request) {
  // The same credential the authentication layer takes: a key first.
  if (auto key = bearer_key(request); key && !key->empty()) {
    return "key:" + identity::session_token_digest(*key);
  }
  if (auto session = usable_header(request, kSessionHeader); session && !session->empty()) {
    return "sess:" + identity::session_token_digest(*session);
  }
  return std::nullopt;
}

http::Layer fair_share_layer(SharedState state) {
  return [state = std::move(state)](http::Request& request, const http::Next& next) {
    // A heavy read is bounded per caller by its own places, which refuse
    // with the coded 503 instead of keeping it waiting here.
    if (!state->caller_shares || is_heavy_read(request.method, request.path)) {
      return next(request);
    }
    const std::optional<std::string> caller = share_key(request);
    if (!caller) return next(request);
    const bool write = http::is_change_method(request.method);
    std::optional<std::chrono::milliseconds> wait;
    if (write && state->db) wait = state->db->write_wait();
    const auto asked = std::chrono::steady_clock::now();
    std::shared_ptr<void> turn = state->caller_shares->enter(*caller, wait);
    if (!turn) {
      http::Response refused = error_response(
          storage::DomainError::rate_limited("error.request.too_many_at_once"));
      // The refusal names no seconds, so error_response chose the 429 default of 60; this replaces
      // it.
      refused.headers.set("retry-after", "1");
      return refused;
    }
    // Declared after `turn`, so it ends first; both last until next returns.
    const storage::WriteWaitSpent spent(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked));
    return next(request);
  };
}

}  // namespace tallvane::api
