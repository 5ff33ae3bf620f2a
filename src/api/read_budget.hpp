// api::ReadBudget — the bytes the installation lends to the heavy reads that
// build a large answer in memory (a list of every open item of a company):
// what they hold together is bounded by the budget, not by how many run. A
// read estimates what it will hold before it builds (its domain call says
// how: a count of the lines it will read times a measured figure per line)
// and takes that share first; the share is at least kFloorBytes and at most
// the whole budget, so one read alone always runs. A read that finds too
// little left waits, in order of arrival, within the heavy places' wait
// bound and line; a read whose share fits what is left goes ahead of larger
// ones that do not. Beyond the bound it is refused with the heavy places'
// coded 503 "error.report.busy" and retry-after (heavy_read_budget_busy).
// Thread-safety: every operation holds the object's own lock for in-memory
// work only (take may wait on it); shares may be let go on any thread, also
// after the object is gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "http/response.hpp"

namespace tallvane::api {

class ReadBudget {
 public:
  static constexpr std::uint64_t kFloorBytes = 64 * 1024;
  struct Limits {
    std::uint64_t bytes = 0;  // 0: no budget, every share is granted
    std::size_t waiting = 64;
    std::chrono::milliseconds wait{std::chrono::seconds(10)};
  };
  explicit ReadBudget(Limits limits);

  struct Taken {
    std::shared_ptr<void> share;
    std::uint64_t limit = 0;  // the budget that refused, in bytes
    explicit operator bool() const { return share != nullptr; }
  };
  // A share of `estimate` bytes (within the floor and the budget), after a
  // wait within the limits that ends at `until` when given (the end of the
  // read's wait for its place); or the refusal.
  Taken take(std::uint64_t estimate,
             std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

  // The share an estimate takes.
  std::uint64_t share_of(std::uint64_t estimate) const;
  const Limits& limits() const;
  // Bytes lent and reads waiting now, for tests.
  std::uint64_t lent() const;
  std::size_t waiting() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The refusal of a read that found no budget: the heavy places' coded 503
// "error.report.busy", its `limit` the budget in MiB, with retry-after.
http::Response heavy_read_budget_busy(const ReadBudget::Taken& refused);

}  // namespace tallvane::api
