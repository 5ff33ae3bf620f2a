/*
 * Lends bytes from a fixed budget and gets them back when the last copy of a share is let go. A
 * read that cannot be granted at once joins a line and sleeps on its own condition variable.
 * Grants, returns and waiters giving up each wake the next waiter that fits.
 */
#include "api/read_budget.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "api/error_response.hpp"

namespace tallvane::api {

struct ReadBudget::State {
  Limits limits;
  mutable std::mutex mu;
  std::uint64_t lent = 0;
  // Lives on the stack of take while the line holds a bare pointer to it, so take must remove it
  // before returning.
  struct Waiter {
    std::uint64_t bytes;
    std::condition_variable cv;
  };
  std::deque<Waiter*> line;

  // REQUIRES: mu held.
  bool fits(std::uint64_t bytes) const { return limits.bytes == 0 || lent + bytes <= limits.bytes; }
  // REQUIRES: mu held. The first in line whose share fits what is left.
  Waiter* first_that_fits() const {
    // With a budget of 100, 70 lent and shares of 50 and 20 waiting in that order, the 20 goes
    // first.
    for (Waiter* w : line) {
      if (fits(w->bytes)) return w;
    }
    return nullptr;
  }
  void wake() const {
    if (Waiter* w = first_that_fits()) w->cv.notify_one();
  }
};

ReadBudget::ReadBudget(Limits limits) : state_(std::make_shared<State>()) {
  state_->limits = limits;
}

std::uint64_t ReadBudget::share_of(std::uint64_t estimate) const {
  // An estimate of 1000 bytes takes 65536, or 32768 if that is the whole budget. Without the upper
  // cut a larger share would never fit.
  const std::uint64_t floor = std::max(estimate, kFloorBytes);
  const std::uint64_t budget = state_->limits.bytes;
  return budget == 0 ? floor : std::min(floor, budget);
}

ReadBudget::Taken ReadBudget::take(std::uint64_t estimate,
                                   std::optional<std::chrono::steady_clock::time_point> until) {
  State& s = *state_;
  const std::uint64_t bytes = share_of(estimate);
  std::unique_lock lock(s.mu);
  // Those already waiting whose share fits go first.
  if (!s.fits(bytes) || s.first_that_fits() != nullptr) {
    Taken refused;
    refused.limit = s.limits.bytes;
    // A full line or a wait of zero refuses at once, without queuing.
    if (s.line.size() >= s.limits.waiting || s.limits.wait.count() <= 0) return refused;
    State::Waiter me{bytes, {}};
    s.line.push_back(&me);
    const auto deadline = std::min(std::chrono::steady_clock::now() + s.limits.wait,
                                   until.value_or(std::chrono::steady_clock::time_point::max()));
    bool admitted = true;
    while (s.first_that_fits() != &me) {
      // A waiter whose turn has come by the time it times out is still admitted.
      if (me.cv.wait_until(lock, deadline) == std::cv_status::timeout &&
          s.first_that_fits() != &me) {
        admitted = false;
        break;
      }
    }
    std::erase(s.line, &me);
    if (!admitted) {
      // A wake meant for this waiter would otherwise be lost to others that fit.
      s.wake();
      return refused;
    }
  }
  // The lock has been held since the last test, so the room found is still there.
  s.lent += bytes;
  // What is left may fit the next one in line too.
  s.wake();
  // Holding the state by shared pointer lets a share outlive the ReadBudget.
  auto give_back = [state = state_, bytes](void*) {
    std::lock_guard back(state->mu);
    state->lent -= bytes;
    state->wake();
  };
  Taken taken;
  // The pointer serves only to be non-null, which is what Taken's bool tests; the deleter returns
  // bytes and frees no object through it.
  taken.share = std::shared_ptr<void>(static_cast<void*>(state_.get()), std::move(give_back));
  return taken;
}

const ReadBudget::Limits& ReadBudget::limits() const { return state_->limits; }

std::uint64_t ReadBudget::lent() const {
  std::lock_guard lock(state_->mu);
  return state_->lent;
}

std::size_t ReadBudget::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->line.size();
}

http::Response heavy_read_budget_busy(const ReadBudget::Taken& refused) {
  // Whole MiB only: a budget of 1.5 MiB is reported as 1, one below 1 MiB as 0.
  const std::uint64_t mib = refused.limit / (1024 * 1024);
  http::Response busy =
      coded_error_response(503, "error.report.busy|limit=" + std::to_string(mib),
                           "Too many large reports are being built; try again shortly");
  busy.headers.set("retry-after", "5");
  return busy;
}

}  // namespace tallvane::api
