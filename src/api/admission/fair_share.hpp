// api::CallerShares — each caller's fair share of the requests in progress:
// at most a few of one caller run at once; more of his wait for one of them
// to end, in the order they came, a short while and only as deep as a
// person's ten tabs ask at once; beyond that they are refused with the coded
// 429. The caller is the one caller identity of the frame
// (client_identity_key: the API key, else the person signed in, else the
// address), so the same identity bounds the share, the heavy reads' places
// and the upload places, and a person's share is one share over all his
// sessions. The identity is known once the authentication layer has read the
// credential (credential_key.hpp); the share remembers which caller each
// credential it saw belongs to, so a credential seen before is counted (and
// refused) before it costs the others anything, and a new one right after
// its session look-up; under the same lock, first sight (first_sight.cpp)
// bounds the requests of a credential not seen yet. A caller's long
// requests (long_requests.hpp) run in a lane of their own, so they do not
// take the turns his screen needs. Requests without a credential, and the known heavy reads (which have
// their own places, heavy_reads.hpp), are not counted here. The layers that
// take and answer the turns are in share_layers.hpp, the park hook that
// waits for them without a thread in park_hook.hpp. A request waits for its
// turn without a thread (enter_async: its callback is called when the turn
// comes, on the thread that gave one back, or refused at its wait's bound by
// core::Deadlines); enter is the same line for a caller that has a thread to
// block. Thread-safety: every operation holds the object's own lock for
// in-memory work only, and callbacks run outside it; turns may be let go on
// any thread, also after the object is gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tallvane::api {

class CallerShares {
 public:
  struct Limits {
    std::size_t in_progress = 2;  // one caller's screen requests running at once
    // More of his waiting for a turn, in order: what a person's ten tabs send
    // when they start (sixteen each), whatever the protocol. A request the
    // server parked waits here without a thread.
    std::size_t waiting = 160;
    std::chrono::milliseconds wait{std::chrono::seconds(10)};
    std::size_t long_in_progress = 2;  // his long requests running at once
    std::size_t long_waiting = 2;      // more of those waiting
    // Credentials not seen yet of one address being learnt at once (each
    // with its in_progress requests); the requests of more new ones of that
    // address wait for one to end, as deep and as long as a share's line.
    std::size_t unseen_per_address = 4;
  };
  enum class Lane { Screen, Long };
  explicit CallerShares(Limits limits);
  struct State;

  // Called once with the turn, or with null when refused.
  using TurnCallback = std::function<void(std::shared_ptr<void> turn)>;
  // A turn for `caller` in `lane`, now or after a wait within the limits
  // (and within `wait` when that is shorter), in the order the requests
  // came: `callback` is called with it (at once when no wait is needed or
  // the line is full), or with null at the wait's bound. Never blocks.
  // Answers how to leave the line while waiting (the request's client is
  // gone): the callback is then called with null at once, and the place in
  // line goes to the next; a no-op once it was called. Empty when the
  // callback was called already.
  std::function<void()> enter_async(const std::string& caller,
                                    std::optional<std::chrono::milliseconds> wait, Lane lane,
                                    TurnCallback callback);
  // A turn for `caller` in `lane`, after a wait within the limits (and
  // within `wait` when that is shorter); null when refused.
  std::shared_ptr<void> enter(const std::string& caller,
                              std::optional<std::chrono::milliseconds> wait = std::nullopt,
                              Lane lane = Lane::Screen);

  // The caller a credential (credential_key) was found to be, once seen.
  std::optional<std::string> caller_of(const std::string& credential) const;
  // Remembers it; the requests of the credential waiting at first sight hear
  // that it is known.
  void remember(const std::string& credential, const std::string& caller);

  // A request of a credential not seen yet, before a thread takes it up: at
  // most `in_progress` of one credential go on to learn whose it is (Go, with
  // a slot to hold while it runs); more of it wait without a thread, as deep
  // and as long as a share's line, until it is known (Known: ask again as a
  // seen one) or a slot comes back, and are Refused beyond that, at the
  // bound, or when their client has gone. Without it a burst of one new
  // session would take a handler thread a request. A credential new to the
  // share also takes one of the unseen_per_address places of the address
  // it comes from (none for an empty address) until nothing of it goes or
  // waits, or waits parked for one: made-up credentials by the thousand
  // from a few addresses take a few threads, not one each, and a known
  // credential of the same address never waits here. Returns how to leave
  // the line while waiting; empty when the callback was called already.
  enum class Sight { Go, Known, Refused };
  using SightCallback = std::function<void(Sight sight, std::shared_ptr<void> slot)>;
  std::function<void()> first_sight(const std::string& credential, const std::string& address,
                                    std::optional<std::chrono::milliseconds> wait,
                                    SightCallback callback);
  std::function<void()> first_sight(const std::string& credential,
                                    std::optional<std::chrono::milliseconds> wait,
                                    SightCallback callback);
  // The credential's requests waiting at first sight now, for tests.
  std::size_t unseen_waiting(const std::string& credential) const;
  // The requests of `address` waiting for one of its places, for tests.
  std::size_t unseen_waiting_at(const std::string& address) const;

  const Limits& limits() const;
  // The caller's requests running and waiting now in `lane`, for tests.
  std::size_t in_progress(const std::string& caller, Lane lane = Lane::Screen) const;
  std::size_t waiting(const std::string& caller, Lane lane = Lane::Screen) const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tallvane::api
