// checks::RecentAnomalyScans — the anomaly scans of a moment ago, so the
// dashboard's anomaly list and its to-do list (which counts the same flagged
// bookings) do not each scan a company's recent years again. A scan is kept
// per company with the database's write count before it began
// (storage::Pool::write_generation) and the clock's local day; it is used
// only while both are unchanged and for at most `keep`, so any write to the
// database (a booking, a dismissal, a filed return) makes the next call scan
// afresh. A pool that cannot count its commits keeps nothing. At most
// kCompanies scans are kept; the oldest goes first.
// Thread-safety: every operation holds the object's own lock for in-memory
// work only; the scan itself runs outside it, on the caller's connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "checks/anomaly_detection.hpp"
#include "core/clock.hpp"
#include "storage/db.hpp"

namespace tallvane::checks {

class RecentAnomalyScans {
 public:
  static constexpr std::size_t kCompanies = 32;
  static constexpr std::chrono::milliseconds kKeep{std::chrono::seconds(30)};
  explicit RecentAnomalyScans(std::chrono::milliseconds keep = kKeep) : keep_(keep) {}

  using Flagged = std::shared_ptr<const std::vector<FlaggedTransaction>>;
  // The company's flagged bookings as detect_anomalies finds them on `conn`
  // (a connection of `db`): a kept scan while nothing was written since it
  // began, else a new one, kept.
  storage::Result<Flagged> flagged(storage::Connection& conn, const storage::Pool& db,
                                   std::string_view company_id, const core::Clock& clock);

  // Scans run so far, for tests.
  std::uint64_t scans() const;

 private:
  struct Kept {
    std::uint64_t generation = 0;
    core::Date day;
    std::chrono::steady_clock::time_point at;
    Flagged flagged;
  };
  std::chrono::milliseconds keep_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Kept> kept_;
  std::uint64_t scans_ = 0;
};

}  // namespace tallvane::checks
