// api::MemoryBudget — the server's one budget of memory for what requests
// hold: the bodies read into memory, the answers held until their last byte
// has gone out, and the heavy reads' and exports' estimated shares while
// they build. It is cut in two parts so that what some callers hold never
// refuses another person's write or small request:
// - the bodies' part (Limits::bodies, a quarter): only request bodies take
//   it (take_body), so reads and answers, however many, never fill it. A
//   body takes it first, else what is free of the rest; it waits for
//   nothing and passes every read that waits or holds. Bodies of callers
//   not signed in (counted by address) take only a small part of it
//   (Limits::unsigned_bodies, and a quarter of that per address), so many
//   sign-ins from few addresses leave it to those who are; that small part
//   is theirs alone, so the bodies of those signed in, however many, leave
//   a person's sign-in room.
// - the rest, shared by reads and answers. A read estimates what it will
//   hold before it builds (its domain call says how: a count of the lines
//   it will read times a measured figure per line) and takes that share
//   first; the share is at least kFloorBytes and at most the shared part, so
//   one read alone always runs. A read that finds too little left waits
//   within the heavy places' wait bound and line; a read whose share fits
//   what is left goes ahead of larger ones that do not, and of those the one
//   whose caller holds the fewest bytes goes first, so that a few callers'
//   floods neither take every share that frees nor fill the line (see take).
//   Beyond the bound it is refused with the heavy places' coded 503
//   "error.report.busy" and retry-after (heavy_read_budget_busy). An answer
//   that is built is counted whether it fits or not (hold_built).
// Each caller's bodies and answers together stay within his part
// (per_caller, a quarter): only what he holds himself refuses him; and a
// quarter of each part a body takes is kept for the bodies of callers who
// hold little, so four logins holding their parts leave a person room.
// A read waits for its share without a thread (take_async: its callback is
// called when the share comes, on the thread that gave bytes back, or
// refused at the wait's bound by core::Deadlines); take is the same line for
// a caller that has a thread to block.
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

class MemoryBudget {
 public:
  static constexpr std::uint64_t kFloorBytes = 64 * 1024;
  // The server's: with the rest of the server, under idle + 1 GiB.
  static constexpr std::uint64_t kServerBytes = 640ull * 1024 * 1024;
  struct Limits {
    std::uint64_t bytes = 0;  // the whole budget; 0: none, every share is granted
    std::size_t waiting = 192;  // reads waiting for their shares
    std::chrono::milliseconds wait{std::chrono::seconds(10)};
    // What one caller's bodies and answers may hold together; 0: a quarter
    // of `bytes`.
    std::uint64_t per_caller = 0;
    // The part only bodies take; 0: a quarter of `bytes`.
    std::uint64_t bodies = 0;
    // Of that, what the bodies of callers not signed in take together (a
    // quarter of it per address); 0: a quarter of `bodies`.
    std::uint64_t unsigned_bodies = 0;
  };
  explicit MemoryBudget(Limits limits);
  // The server's own: kServerBytes, the heavy places' wait.
  static Limits server_limits();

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

  // A body of exactly `bytes` for `caller` (`signed_in`: a caller known
  // signed in, else an address), now or never, whatever reads wait or hold:
  // from the bodies' part (a caller's bodies at most half of it; a caller
  // not signed in only within the part of those), else, for one signed in,
  // from what is free of the shared part. A quarter of each part is kept
  // for callers who hold little (with this body a sixteenth of that room at
  // most): a caller who holds more takes a body only where it leaves that
  // room free, so a few logins' bodies never refuse a person who holds
  // nothing. Refused (limit set to the bound that refused) when it fits
  // neither, or when what the caller holds himself would pass his part.
  // Never blocks.
  Taken take_body(const std::string& caller, std::uint64_t bytes, bool signed_in = true);

  // Holds `bytes` built already for `caller` (an answer waiting for its
  // reader), always granted: what is built is counted in the shared part,
  // whether it fits or not, so that the reads after it wait and what the
  // caller asks next finds his part taken. Never takes the bodies' part.
  std::shared_ptr<void> hold_built(const std::string& caller, std::uint64_t bytes);
  // Whether `caller` may ask for more now: he holds nothing beyond `own`
  // bytes (his request's own body), or what he holds beyond it is under his
  // part (under a quarter of it while the shared part is full).
  bool has_room(const std::string& caller, std::uint64_t own) const;
  // A caller's part of the budget.
  std::uint64_t per_caller() const;
  // The part reads and answers share: the whole but the bodies' part.
  std::uint64_t shared_bytes() const;
  // What bodies and answers hold now in all, read without the lock: the
  // frame asks has_room only when someone holds more than the request's
  // own body.
  std::uint64_t held_by_callers() const;

  // The share an estimate takes.
  std::uint64_t share_of(std::uint64_t estimate) const;
  const Limits& limits() const;
  // Bytes lent in all, lent to bodies, and reads waiting now, for tests.
  std::uint64_t lent() const;
  std::uint64_t lent_to_bodies() const;
  std::size_t waiting() const;
  // Bytes `caller`'s bodies and answers hold, for tests.
  std::uint64_t lent_to(const std::string& caller) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The refusal of a read that found no budget: the heavy places' coded 503
// "error.report.busy", its `limit` the budget in MiB, with retry-after.
http::Response heavy_read_budget_busy(const MemoryBudget::Taken& refused);

}  // namespace tallvane::api
