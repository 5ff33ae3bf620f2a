// api::ReadBudget — the bytes the installation lends to the heavy reads that
// build a large answer in memory (a list of every open item of a company):
// what they hold together is bounded by the budget, not by how many run. A
// read estimates what it will hold before it builds (its domain call says
// how: a count of the lines it will read times a measured figure per line)
// and takes that share first; the share is at least kFloorBytes and at most
// the whole budget, so one read alone always runs. A read that finds too
// little left waits within the heavy places' wait bound and line; a read
// whose share fits what is left goes ahead of larger ones that do not, and
// of those the one whose caller holds the fewest bytes goes first, so that a
// few callers' floods neither take every share that frees nor fill the line
// (see take). Beyond the bound it is refused with the heavy places'
// coded 503 "error.report.busy" and retry-after (heavy_read_budget_busy).
// A read waits for its share without a thread (take_async: its callback is
// called when the share comes, on the thread that gave bytes back, or
// refused at the wait's bound by core::Deadlines); take is the same line for
// a caller that has a thread to block.
// Request bodies held in memory take their bytes from the same budget without
// waiting (take_now, on an I/O thread), each caller at most a quarter of it,
// so that neither bodies nor one caller's bodies can crowd out the rest.
// Thread-safety: every operation holds the object's own lock for in-memory
// work only, and callbacks run outside it; shares may be let go on any
// thread, also after the object is gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/response.hpp"

namespace tallvane::api {

class ReadBudget {
 public:
  static constexpr std::uint64_t kFloorBytes = 64 * 1024;
  struct Limits {
    std::uint64_t bytes = 0;  // 0: no budget, every share is granted
    std::size_t waiting = 64;
    std::chrono::milliseconds wait{std::chrono::seconds(10)};
    // What one caller's take_now shares may hold together; 0: a quarter of
    // `bytes`.
    std::uint64_t per_caller = 0;
  };
  explicit ReadBudget(Limits limits);

  struct Taken {
    std::shared_ptr<void> share;
    std::uint64_t limit = 0;  // the budget that refused, in bytes
    explicit operator bool() const { return share != nullptr; }
  };
  // A share of `estimate` bytes (within the floor and the budget) for
  // `caller`, after a wait within the limits that ends at `until` when given
  // (the end of the read's wait for its place); or the refusal. A caller who
  // holds shares already gets more only within his part; a share that frees
  // goes to the waiting caller who holds the fewest bytes; and beyond half
  // the line a caller waits only while he has fewer waiting than half the
  // places still free.
  Taken take(std::uint64_t estimate,
             std::optional<std::chrono::steady_clock::time_point> until = std::nullopt,
             const std::string& caller = {});
  // The same, in the same line, without blocking: `callback` is called once
  // with what take would return (at once when the share fits or may not
  // wait, else when it fits or the wait's bound passes). Answers how to
  // leave the line while waiting (the read's client is gone): the callback
  // is then called with a refusal at once; a no-op once it was called.
  // Empty when the callback was called already.
  using ShareCallback = std::function<void(Taken)>;
  std::function<void()> take_async(std::uint64_t estimate,
                                   std::optional<std::chrono::steady_clock::time_point> until,
                                   ShareCallback callback, const std::string& caller = {});

  // A share of exactly `bytes` for `caller`, now or never: refused (limit
  // set to the bound that refused) when it does not fit what is left of the
  // budget or of the caller's part of it. Never blocks.
  Taken take_now(const std::string& caller, std::uint64_t bytes);

  // A share of exactly `bytes` for `caller`, always granted: what is built
  // already (an answer waiting for its reader) is counted, whether it fits
  // or not, so that what comes after finds the budget taken.
  std::shared_ptr<void> take_over(const std::string& caller, std::uint64_t bytes);
  // Whether `caller` may ask for more now: he holds nothing beyond `own`
  // bytes (his request's own body), or what he holds beyond it is under his
  // part while the budget is not full.
  bool has_room(const std::string& caller, std::uint64_t own) const;
  // A caller's part of the budget.
  std::uint64_t per_caller() const;
  // What take_now and take_over shares hold now in all, read without the
  // lock: the frame asks has_room only when someone holds more than the
  // request's own body.
  std::uint64_t held_by_callers() const;

  // The share an estimate takes.
  std::uint64_t share_of(std::uint64_t estimate) const;
  const Limits& limits() const;
  // Bytes lent and reads waiting now, for tests.
  std::uint64_t lent() const;
  std::size_t waiting() const;
  // Bytes `caller` holds through take_now, for tests.
  std::uint64_t lent_to(const std::string& caller) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The refusal of a read that found no budget: the heavy places' coded 503
// "error.report.busy", its `limit` the budget in MiB, with retry-after.
http::Response heavy_read_budget_busy(const ReadBudget::Taken& refused);

}  // namespace tallvane::api
