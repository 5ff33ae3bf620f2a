// api::HeavyReads — the places of the reads that hold a pooled connection and
// a core for their whole run over a company's lines. A read is heavy by what
// it does: every read counts the engine steps its statements take
// (storage::StepMeter), and one that passes Limits::heavy_steps takes a place
// at that moment; the routes known to scan (is_heavy_request: searches,
// reports, custom reports, trends and forecasts, dimension usage, the anomaly
// scan, the action list, open items, year-end status, capital mutations, a
// transaction search) take theirs before they start. A few run at once for
// the installation, leaving the pool's other connections to everything else,
// and fewer per caller; a read that finds no place waits for one in its
// caller's line, for a short while and only as deep as leaves room for
// others; a place that frees goes to the waiting caller who holds the fewest
// (of equals the one served longest ago), so callers who fill the line do not
// keep another person's read behind all of theirs. Beyond that a read is
// refused with the coded 503 "error.report.busy" and retry-after. What
// the allocator kept of a heavy read goes back to the system once it ends.
// Every request's connections are lent as a reader's (storage::ReadLending)
// where the request is a read.
// A read waits for its place without a thread (enter_async: its callback is
// called when a place comes, on the thread that gave one back, or refused at
// the wait's bound by core::Deadlines); enter is the same line for a caller
// that has a thread to block. A read that builds a large answer takes its
// share of the memory budget (memory_budget.hpp) before its place: parked
// when an estimate is known (park_hook.hpp), else on its handler thread with
// its place let go meanwhile (take_read_share). One deadline,
// set when the request first waits (ReadWaitDeadline), bounds every wait it
// passes: its turn, its bytes, its place, parked or on its thread.
// Thread-safety: every operation holds the object's own lock for in-memory
// work only, and callbacks run outside it; places may be let go on any
// thread, also after the object is gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/admission/memory_budget.hpp"
#include "api/app_state.hpp"
#include "http/handler.hpp"

namespace tallvane::api {

class HeavyReads {
 public:
  struct Limits {
    std::size_t at_once = 3;     // for the installation
    std::size_t per_caller = 2;  // of those, one caller's
    // Waiting for a place: what one person's ten tabs ask when they start
    // (ten dashboards of up to 16 requests, all heavy at worst) waits whole,
    // within the installation's line. A read the server parked waits here
    // without a thread.
    std::size_t waiting = 192;  // for the installation
    std::size_t waiting_per_caller = 160;
    // The line's last places: a caller puts a read in them only while he
    // has fewer waiting than half the places still free, so callers filling
    // the line leave room for another person's read, while one person's ten
    // tabs (160) still wait whole.
    std::size_t kept_for_others = 32;
    std::chrono::milliseconds wait{std::chrono::seconds(10)};
    // Engine steps after which a read that holds no place is heavy (well
    // under a tenth of a second of scanning); 0: only the known routes are.
    std::uint64_t heavy_steps = 2'000'000;
  };
  explicit HeavyReads(Limits limits);

  struct Entered {
    std::shared_ptr<void> place;
    bool by_caller = false;  // refused for the caller's own limit
    std::size_t limit = 0;   // the limit that refused
    explicit operator bool() const { return place != nullptr; }
  };
  // A place for `caller`, after a wait within the limits (none when
  // `may_wait` is false); or why none came. A read that was found heavy as it
  // ran (`found_heavy`) waits ahead of its caller's known heavy reads: it
  // was taken for a light one of his screen and has done part of its work.
  // `until`: the wait ends then at the latest (the request's one deadline).
  Entered enter(const std::string& caller, bool may_wait = true, bool found_heavy = false,
                std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
  // The same, on the same line, without blocking: `callback` is called once
  // with what enter would return (at once when there is a place or no
  // waiting, else when a place comes or the wait's bound passes).
  // Answers how to leave the line while waiting (the read's client is
  // gone): the callback is then called with a refusal at once, and the
  // place goes to the next; a no-op once it was called. Empty when the
  // callback was called already.
  using PlaceCallback = std::function<void(Entered)>;
  std::function<void()> enter_async(
      const std::string& caller, bool may_wait, bool found_heavy, PlaceCallback callback,
      std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
  struct State;

  const Limits& limits() const;
  // Reads running and waiting now, for tests.
  std::size_t running() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

// When every wait of a read ends: set once, when the request first waits
// (for its turn, its bytes or its place, parked or on its handler thread),
// so that the waits after the first end then too and the read is answered
// within one bound however many lines it stands in.
struct ReadWaitDeadline {
  std::chrono::steady_clock::time_point at;
};
// The request's deadline, set now (`bound` from now) when it has none yet.
std::chrono::steady_clock::time_point read_wait_deadline(http::Request& request,
                                                         std::chrono::milliseconds bound);
// A share of `estimate` bytes of the memory budget for `request`'s read,
// within the request's deadline.
MemoryBudget::Taken take_read_budget(MemoryBudget& budget, const http::Request& request,
                                     std::uint64_t estimate);
// The same for a read that holds its heavy place (heavy_reads_layer): when
// the share is not there at once, the read lets its place go (and
// `before_waiting` lets its connection go) while it waits for the share, and
// takes a place again once it has it, ahead of its caller's known heavy
// reads; a read waiting for bytes holds nothing the others need but its
// thread. A read that waited for its share parked (ReadShareParked) takes
// that one, or its refusal, and waits for nothing here. The share, or the
// coded 503 that refused the share or the place.
std::expected<std::shared_ptr<void>, http::Response> take_read_share(
    const AppState& state, http::Request& request, std::uint64_t estimate,
    const std::function<void()>& before_waiting = {});

// The limits for a pool with `readers` reading connections: half of them (at
// least two) for heavy reads, two per caller.
HeavyReads::Limits heavy_read_limits(std::size_t readers);

// Whether a request's route is one of the reads known to be heavy (by its
// method and path, a HEAD as its GET; is_heavy_request also by its query).
bool is_heavy_read(std::string_view method, std::string_view path);
bool is_heavy_request(const http::Request& request);

// The layer, inside the authentication layer (it needs the caller): a known
// heavy read takes its place first, or is answered 503 "error.report.busy"
// (parameter `limit`) with retry-after; any other read runs under a step
// meter and, once past heavy_steps, takes a free place then, or is stopped,
// gives back its caller's screen turn, waits for a place ahead of its
// caller's known heavy reads and runs again from the start (what it had done
// is dropped; a read changes nothing). A read (GET, HEAD, or a heavy read) has its connections lent
// as a reader's.
http::Layer heavy_reads_layer(SharedState state);

}  // namespace tallvane::api
