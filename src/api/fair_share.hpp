// api::CallerShares — each caller's fair share of the requests in progress:
// at most a few of one caller run at once; more of his wait for one of them
// to end, in the order they came, a short while and only a few deep; beyond
// that they are refused with the coded 429 before they cost the others
// anything (no connection, no session read). The caller is the credential a
// request presents (its API key, else its session), known before the
// authentication layer reads the database; requests without one, and the
// heavy reads (which have their own places, heavy_reads.hpp), are not
// counted here. Thread-safety: every operation holds the object's own lock
// for in-memory work only (enter may wait on it); turns may be let go on any
// thread, also after the object is gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "api/app_state.hpp"
#include "http/handler.hpp"
#include "http/request.hpp"

namespace tallvane::api {

class CallerShares {
 public:
  struct Limits {
    std::size_t in_progress = 2;  // one caller's requests running at once
    std::size_t waiting = 16;     // more of his waiting for a turn
    std::chrono::milliseconds wait{std::chrono::seconds(10)};
  };
  explicit CallerShares(Limits limits);

  // A turn for `caller`, after a wait within the limits (and within `wait`
  // when that is shorter); null when refused.
  std::shared_ptr<void> enter(const std::string& caller,
                              std::optional<std::chrono::milliseconds> wait = std::nullopt);

  const Limits& limits() const;
  // The caller's requests running and waiting now, for tests.
  std::size_t in_progress(const std::string& caller) const;
  std::size_t waiting(const std::string& caller) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Who a request is for its share: "key:" or "sess:" and the digest of the
// credential it presents, as the authentication layer will read it; none
// without one.
std::optional<std::string> share_key(const http::Request& request);

// The layer, outside the authentication layer: a request that presents a
// credential takes a turn of its caller's share for as long as it runs, or is
// answered 429 ("error.rate_limited", text "error.request.too_many_at_once",
// parameter-free) with retry-after. A write (a change method) waits for its
// turn no longer than the database's write wait, and what it waited counts
// against its first write turn's wait (storage::WriteWaitSpent): it is
// answered within that one bound, however many of its caller's went before.
http::Layer fair_share_layer(SharedState state);

}  // namespace tallvane::api
