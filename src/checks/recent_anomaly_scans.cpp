#include "checks/recent_anomaly_scans.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace tallvane::checks {

storage::Result<RecentAnomalyScans::Flagged> RecentAnomalyScans::flagged(
    storage::Connection& conn, const storage::Pool& db, std::string_view company_id,
    const core::Clock& clock) {
  // Noted before the scan reads: a write committed after this changes the
  // count, so a scan that may have missed it is never used for later.
  const std::optional<std::uint64_t> generation = db.write_generation();
  const core::Date day = clock.local_today();
  const auto now = std::chrono::steady_clock::now();
  const std::string company(company_id);
  if (generation) {
    std::lock_guard lock(mu_);
    auto it = kept_.find(company);
    if (it != kept_.end() && it->second.generation == *generation && it->second.day == day &&
        now - it->second.at < keep_) {
      return it->second.flagged;
    }
  }
  {
    std::lock_guard lock(mu_);
    ++scans_;
  }
  auto scanned = detect_anomalies(conn, company_id, clock);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  Flagged out = std::make_shared<const std::vector<FlaggedTransaction>>(std::move(*scanned));
  if (!generation) return out;
  std::lock_guard lock(mu_);
  if (kept_.size() >= kCompanies && !kept_.contains(company)) {
    auto oldest = std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
      return a.second.at < b.second.at;
    });
    kept_.erase(oldest);
  }
  Kept& mine = kept_[company];
  // A slower scan that began earlier does not replace a later one.
  if (mine.flagged == nullptr || mine.generation <= *generation) {
    mine = Kept{*generation, day, now, out};
  }
  return out;
}

std::uint64_t RecentAnomalyScans::scans() const {
  std::lock_guard lock(mu_);
  return scans_;
}

}  // namespace tallvane::checks
