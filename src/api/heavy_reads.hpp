// api::HeavyReads — the places of the reads that hold a pooled connection and
// a core for their whole run over a company's lines (searches, reports, custom
// reports, trends and forecasts, dimension usage, the anomaly scan: the routes
// of is_heavy_read). A few run at once for the installation, leaving the
// pool's other connections to everything else, and fewer per caller; a read
// that finds no place waits for one, first come first served, for a short
// while and only behind a few others; beyond that it is refused with the coded
// 503 "error.report.busy" and retry-after. Every request's connections are
// lent as a reader's (storage::ReadLending) where the request is a read.
// Thread-safety: every operation holds the object's own lock for in-memory
// work only (enter may wait on it); places may be let go on any thread, also
// after the object is gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "api/app_state.hpp"
#include "http/handler.hpp"

namespace tallvane::api {

class HeavyReads {
 public:
  struct Limits {
    std::size_t at_once = 3;           // for the installation
    std::size_t per_caller = 2;        // of those, one caller's
    std::size_t waiting = 16;          // waiting for a place, for the installation
    std::size_t waiting_per_caller = 4;
    std::chrono::milliseconds wait{std::chrono::seconds(10)};
  };
  explicit HeavyReads(Limits limits);

  struct Entered {
    std::shared_ptr<void> place;
    bool by_caller = false;  // refused for the caller's own limit
    std::size_t limit = 0;   // the limit that refused
    explicit operator bool() const { return place != nullptr; }
  };
  // A place for `caller`, after a wait within the limits; or why none came.
  Entered enter(const std::string& caller);

  const Limits& limits() const;
  // Reads running and waiting now, for tests.
  std::size_t running() const;
  std::size_t waiting() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The limits for a pool with `readers` reading connections: half of them (at
// least two) for heavy reads, two per caller.
HeavyReads::Limits heavy_read_limits(std::size_t readers);

// Whether a request is one of the heavy reads (a HEAD as its GET).
bool is_heavy_read(std::string_view method, std::string_view path);

// The layer, inside the authentication layer (it needs the caller): a heavy
// read takes its place first, or is answered 503 "error.report.busy" (parameter
// `limit`) with retry-after; a read (GET, HEAD, or a heavy read) has its
// connections lent as a reader's.
http::Layer heavy_reads_layer(SharedState state);

}  // namespace tallvane::api
