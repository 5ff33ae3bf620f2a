// Fixtures for the API frame tests: a fresh migrated and seeded database per
// test (copied from one template per run), users, sessions and API keys
// inserted directly, the API router with small test modules mounted at real
// prefixes, served by the real http::Server on an ephemeral loopback port, and
// a client that speaks to it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/admission/caller_places.hpp"
#include "api/admission/fair_share.hpp"
#include "api/admission/heavy_reads.hpp"
#include "api/admission/memory_budget.hpp"
#include "api/admission/rate_limiter.hpp"
#include "api/admission/read_estimates.hpp"
#include "api/app_state.hpp"
#include "api/identity.hpp"
#include "api/router.hpp"
#include "audit/audit_store.hpp"
#include "core/clock.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http_client/client.hpp"
#include "integrations/registry.hpp"
#include "storage/db.hpp"

namespace tallvane::api::testing {

// A test module: routes answering with what the frame handed them.
using ModuleOverrides = std::map<std::string, ModuleBuilder, std::less<>>;

// The echo answer: JSON with the module name, method, path, the identity the
// authentication layer attached, and the x-tallvane-key-company header the
// handler sees. The status comes from the request header x-test-status.
http::Handler echo(std::string module);

// A router that echoes on GET/POST/PUT/DELETE at each of `paths`.
http::Router echo_router(std::string module, const std::vector<std::string>& paths);

// A memory budget whose part for reads and answers is `shared` bytes, each
// caller's part a quarter of that, beside a bodies' part that is a quarter
// of the whole, as the server's is.
inline MemoryBudget::Limits shared_budget(
    std::uint64_t shared, std::chrono::milliseconds wait = std::chrono::seconds(10),
    std::size_t waiting = 192) {
  MemoryBudget::Limits limits;
  limits.bodies = shared / 3;
  limits.bytes = shared + limits.bodies;
  limits.per_caller = shared / 4;
  limits.wait = wait;
  limits.waiting = waiting;
  return limits;
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the server with the real module list, `overrides` replacing the
  // builders of their prefixes. CORS from `cors` (default: the four origins).
  void start(ModuleOverrides overrides = {}, std::optional<std::string> cors = std::nullopt);

  // --- database helpers -------------------------------------------------
  storage::Connection& db();
  void exec(const std::string& sql, const std::vector<storage::Value>& params = {});
  std::int64_t count(const std::string& sql, const std::vector<storage::Value>& params = {});
  void add_company(const std::string& id);
  // `bookings` sales of 10.00 in "default", numbered from `first_id` on,
  // each a debtor line on 1300 (its invoice "F-<id>") and a revenue line on
  // 8000, with those accounts and the "MEMO" journal: a company of open items.
  void add_debtor_invoices(int bookings, std::int64_t first_id = 1);
  // Stores one setting of `company`: stands in for the settings route, which
  // the server does not serve yet.
  void put_setting(const std::string& company, const std::string& key, const std::string& value);
  // A user with memberships (company, built-in group name) and company links.
  void add_user(const std::string& id, std::vector<std::pair<std::string, std::string>> groups,
                std::vector<std::string> companies = {}, bool active = true,
                const std::string& display_name = "");
  // A session of `user_id` expiring `lifetime` after the test clock's now;
  // returns the raw token the client sends.
  std::string add_session(const std::string& user_id,
                          std::chrono::seconds lifetime = std::chrono::hours(1),
                          bool verified = true);
  // An API key of `user_id` bound to `company` (may be empty); returns the raw key.
  // `legacy` stores it without a prefix, as keys made before prefixes existed.
  std::string add_api_key(const std::string& user_id, const std::string& company,
                          bool legacy = false);

  // --- HTTP helpers -------------------------------------------------------
  http::ClientResponse send(const std::string& method, const std::string& target,
                            http::Headers headers = {}, std::optional<std::string> json = {});
  // send() with the session of `token`.
  http::ClientResponse as(const std::string& token, const std::string& method,
                          const std::string& target, std::optional<std::string> body = {}) {
    return send(method, target, session_headers(token), std::move(body));
  }
  static http::Headers session_headers(const std::string& token);
  static http::Headers key_headers(const std::string& key);

  // An Argon2id PHC text of `secret` at the smallest cost (t=1, m=64 KiB)
  // with a fresh salt. Checking reads the cost from the stored text, so a
  // user or key set up with it signs in through the same code as with the
  // server's own cost, in microseconds instead of tens of milliseconds.
  // For set-up only: a test about the stored cost makes its hash through
  // the route.
  static std::string light_password_hash(std::string_view secret);

  void wait_for_audit() { audit_->wait_idle(); }
  // Where the server spools the large bodies it admitted.
  std::filesystem::path spool_dir() const { return dir_ / "spool"; }

  std::filesystem::path dir_;
  std::shared_ptr<storage::Pool> pool_;
  std::optional<storage::PooledConnection> conn_;
  core::ManualClock clock_;
  std::shared_ptr<audit::AuditQueue> audit_;
  std::shared_ptr<RateLimiter> action_limiter_;
  bool single_user_ = false;
  bool loopback_bind_ = true;  // what start-up tells the state about the listener
  // The exchange-rate service the state names: nothing listens here unless a
  // test puts its own fake service in place before start().
  std::string rate_service_url_ = "http://127.0.0.1:9";
  std::chrono::milliseconds rate_service_timeout_{std::chrono::seconds(10)};
  // The pool's write wait; a fixture sets it before ApiTest::SetUp.
  std::chrono::milliseconds write_wait_{std::chrono::seconds(5)};
  // The window in which an admitted upload must deliver its bytes (the
  // server's upload_window); a test of stalled uploads shortens it.
  std::chrono::milliseconds upload_window_{std::chrono::seconds(10)};
  // The longest an admitted upload may take (the server's upload_max_duration).
  std::chrono::milliseconds upload_max_duration_{std::chrono::minutes(20)};
  // How young an upload is when its place may first be taken for its pace.
  std::chrono::milliseconds upload_pace_grace_{kUploadPaceGrace};
  // How long a download of a finished file may take no piece of it (the
  // server's download_stall).
  std::chrono::milliseconds download_stall_{std::chrono::seconds(30)};
  // How long a stop lets requests in progress finish (set before start()).
  std::chrono::seconds shutdown_grace_{10};
  // The server's handler pool: the product's unless a test sets it before
  // start() (a small one shows what waits without a thread).
  std::size_t handler_threads_ = http::ServerOptions{}.handler_threads;
  std::size_t max_handler_threads_ = http::ServerOptions{}.max_handler_threads;
  // The state's export builds with their product limits; a test may hold
  // places in it to see the routes refuse.
  std::shared_ptr<CallerPlaces> export_builds_ =
      std::make_shared<CallerPlaces>(kExportBuildsAtOnce, kExportBuildsPerCaller);
  // The state's heavy reads and callers' shares: the product's (the heavy
  // reads sized to the pool) unless a test sets its own before start();
  // after start() the ones the server uses, so a test may hold places.
  std::shared_ptr<HeavyReads> heavy_reads_;
  std::shared_ptr<CallerShares> caller_shares_;
  // The state's memory budget: the server's unless a test sets its own
  // before start(); after start() the one the server uses.
  std::shared_ptr<MemoryBudget> memory_budget_;
  // After start(), the read estimates the server keeps.
  std::shared_ptr<ReadEstimates> read_estimates_;
  // After start(), the anomaly scans the server keeps (to count its scans).
  std::shared_ptr<checks::RecentAnomalyScans> anomaly_scans_;
  std::shared_ptr<CallerPlaces> export_downloads_ =
      std::make_shared<CallerPlaces>(0, kExportDownloadsPerCaller);
  // Connectors for the integration routes: set before start() to give the
  // state an integration context on the test database under
  // integration_master_key_; none leaves the state without one, as start-up
  // without a key file does.
  std::shared_ptr<const integrations::ProviderRegistry> integration_registry_;
  storage::MasterKey integration_master_key_{};
  std::unique_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
};

}  // namespace tallvane::api::testing
