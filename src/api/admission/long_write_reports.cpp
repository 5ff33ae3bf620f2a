#include "api/admission/long_write_reports.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "api/admission/heavy_reads.hpp"
#include "api/error_response.hpp"
#include "api/identity.hpp"
#include "storage/db.hpp"
#include "storage/long_write_reads.hpp"
#include "storage/long_write_wait.hpp"

namespace tallvane::api {

namespace {

// The administrator's view of the installation and of the long writes
// themselves answers while one is registered: it is where a stopped one is
// seen and resolved.
bool is_monitor(std::string_view path) {
  return path == "/api/v1/monitor" || path.starts_with("/api/v1/monitor/");
}

// A read: its statements are stopped at the first that meets a write. Any
// other request is watched too, and judged after it when it wrote nothing
// (a preview's POST).
bool is_read(const http::Request& request) {
  return request.method == "GET" || request.method == "HEAD" || is_heavy_request(request);
}

// The long writes a read of `company` may meet now; none when that cannot
// be read (the read then meets the database as it is).
std::optional<storage::LongWritesInProgress> long_writes_now(const AppState& state,
                                                             const std::string& company) {
  auto conn = state.db->acquire();
  if (!conn) return std::nullopt;
  auto now = storage::long_writes_in_progress(**conn, company);
  if (!now) return std::nullopt;
  return *std::move(now);
}

// What the last read of each company found of the long writes, with the
// database's write count before it looked: a registration, its end and every
// record a long write adds are commits, so while the count is unchanged the
// same is found again, and a read asks no connection for it. Readers share
// the lock; it is taken alone only when the count moved.
class LongWritesSeen {
 public:
  std::optional<storage::LongWritesInProgress> find(const std::string& company,
                                                    std::uint64_t generation) const {
    std::shared_lock lock(mu_);
    auto it = seen_.find(company);
    if (it == seen_.end() || it->second.first != generation) return std::nullopt;
    return it->second.second;
  }
  void keep(const std::string& company, std::uint64_t generation,
            const storage::LongWritesInProgress& found) {
    std::unique_lock lock(mu_);
    if (seen_.size() >= kCompanies && !seen_.contains(company)) seen_.clear();
    seen_.insert_or_assign(company, std::pair(generation, found));
  }

 private:
  static constexpr std::size_t kCompanies = 4096;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::pair<std::uint64_t, storage::LongWritesInProgress>> seen_;
};

}  // namespace

http::Layer long_write_reports_layer(SharedState state) {
  auto seen = std::make_shared<LongWritesSeen>();
  return [state = std::move(state), seen](http::Request& request, const http::Next& next) {
    if (!state->db || is_monitor(request.path)) return next(request);
    const AuthIdentity* caller = identity_of(request);
    // Without a caller nothing of a company is read (the route refuses).
    if (caller == nullptr) return next(request);
    // The company the request names, when the caller was admitted to it; a
    // read of several companies judges them itself (the dashboard).
    const std::string& company = caller->checked_company;
    // Counted from its start: a long write of the company waiting for its
    // refused readers' turn waits for this read too when it began in it.
    std::optional<storage::CompanyRead> counted;
    if (!company.empty() && is_read(request)) counted.emplace(company);
    // Noted before looking: a commit after this moves it.
    const std::optional<std::uint64_t> generation = state->db->write_generation();
    std::optional<storage::LongWritesInProgress> at_start;
    if (generation) at_start = seen->find(company, *generation);
    if (!at_start) {
      at_start = long_writes_now(*state, company);
      if (!at_start) return next(request);
      if (generation) seen->keep(company, *generation, *at_start);
    }
    storage::LongWriteReads reads(*std::move(at_start), is_read(request));
    http::Response answer = next(request);
    std::optional<storage::DomainError> refused;
    if (reads.stopped() || (answer.status >= 200 && answer.status < 300)) {
      if (!reads.stopped() && reads.watches_no_write() && generation &&
          state->db->write_generation() == generation) {
        // None registered of the companies it read and nothing committed
        // since it began: none began or ended while it read.
        refused = reads.settle(nullptr);
      } else {
        auto conn = state->db->acquire();
        refused = reads.settle(conn ? conn->get() : nullptr);
      }
    }
    if (refused) {
      // Told to come back after the Retry-After: the company's next long
      // write leaves it that turn.
      if (refused->kind == storage::DomainError::Kind::LongWriteRunning &&
          refused->stopped.empty() && is_read(request)) {
        storage::note_read_refused(refused->company,
                                   std::chrono::seconds(kLongWriteRetryAfterSeconds));
      }
      return error_response(std::move(*refused));
    }
    return answer;
  };
}

}  // namespace tallvane::api
