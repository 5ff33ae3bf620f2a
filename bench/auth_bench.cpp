// What an API key costs per request beside a session: with 1,000 keys
// stored, one client sends authenticated GETs through the whole API (the
// real router, layers and handler) with a key and with a session, in
// alternating rounds of one run, and a bare Argon2 verification is timed in
// the same run. Prints the mean time of each, the ratio key/session, the
// Argon2 checks per key request, and whether the goal holds: a key that has
// verified once is recognised by its digest (no Argon2 check on later
// requests), and a key request costs at most twice a session request.
//
// Hashing 1,000 keys at the real parameters takes about a minute, so the 999
// keys nobody presents share one hash under prefixes of their own; only the
// presented key has a hash of its own.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/app_state.hpp"
#include "api/router.hpp"
#include "bench_support.hpp"
#include "core/password.hpp"
#include "core/uuid.hpp"
#include "http/server.hpp"
#include "http_client/client.hpp"
#include "identity/accounts.hpp"
#include "storage/companies.hpp"
#include "storage/db.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kStoredKeys = 1000;
constexpr int kCompanies = 10;
constexpr int kUsers = 50;
constexpr int kRounds = 5;
constexpr int kKeyRequestsPerRound = 20;
constexpr int kSessionRequestsPerRound = 100;
constexpr int kBareChecks = 40;
constexpr double kSessionMultiple = 2.0;
const char* const kTarget = "/api/v1/journals?company_id=default";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// 1,000 keys over users and companies; the presented one belongs to the
// seeded administrator and is bound to `default`. Returns its raw text.
std::string store_bench_keys(tallvane::storage::Connection& conn) {
  using tallvane::storage::Value;
  for (int c = 0; c < kCompanies; ++c) {
    const std::string id = "bench_co_" + std::to_string(c);
    if (!tallvane::storage::ensure_company(conn, id, id)) return {};
  }
  for (int u = 0; u < kUsers; ++u) {
    const std::string id = "bench_user_" + std::to_string(u);
    if (!conn.execute("INSERT INTO users (id, username, password_hash, display_name, role) "
                      "VALUES (?1, ?1, 'x', ?1, 'Api')",
                      {id})) {
      return {};
    }
    (void)conn.execute("INSERT INTO user_companies (user_id, company_id) VALUES (?1, ?2)",
                       {id, "bench_co_" + std::to_string(u % kCompanies)});
  }
  auto shared_hash = tallvane::core::hash_password(tallvane::core::new_uuid_v4());
  const std::string presented = tallvane::core::new_uuid_v4() + "-" + tallvane::core::new_uuid_v4();
  auto presented_hash = tallvane::core::hash_password(presented);
  if (!shared_hash || !presented_hash) return {};

  auto tx = tallvane::storage::Tx::begin(conn, tallvane::storage::Tx::Mode::Immediate);
  if (!tx) return {};
  for (int k = 0; k + 1 < kStoredKeys; ++k) {
    std::string prefix = tallvane::core::new_uuid_v4().substr(0, 8);
    if (prefix == presented.substr(0, 8)) prefix[0] = prefix[0] == 'a' ? 'b' : 'a';
    const int u = k % kUsers;
    if (!conn.execute(
            "INSERT INTO api_keys (id, name, key_hash, key_prefix, user_id, company_id) "
            "VALUES (?1, 'bench', ?2, ?3, ?4, ?5)",
            {tallvane::core::new_uuid_v4(), *shared_hash, prefix, "bench_user_" + std::to_string(u),
             "bench_co_" + std::to_string(u % kCompanies)})) {
      return {};
    }
  }
  if (!conn.execute("INSERT INTO api_keys (id, name, key_hash, key_prefix, user_id, company_id) "
                    "SELECT ?1, 'presented', ?2, ?3, id, 'default' FROM users "
                    "WHERE username = 'admin'",
                    {tallvane::core::new_uuid_v4(), *presented_hash, presented.substr(0, 8)})) {
    return {};
  }
  if (!tx->commit()) return {};
  return presented;
}

// Mean milliseconds of `count` GETs with `headers`; negative when one fails.
double timed_gets(const tallvane::http::Client& client, const std::string& url,
                  const tallvane::http::Headers& headers, int count) {
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto r = client.get(url, headers);
    if (!r || r->status != 200) {
      std::fprintf(stderr, "GET failed: %d %s\n", r ? r->status : 0,
                   r ? r->body.c_str() : r.error().message.c_str());
      return -1;
    }
  }
  return ms_since(start) / count;
}

}  // namespace

int main() {
  using namespace tallvane;
  bench::init_bench_logging();
  auto seeded = bench::seeded_bench_database();
  if (!seeded) return 1;
  const fs::path dir = seeded->dir;
  std::shared_ptr<storage::Pool> db = seeded->db;

  std::string key;
  std::string presented_hash;
  {
    auto conn = db->acquire();
    if (!conn) return 1;
    key = store_bench_keys(**conn);
    auto row = (*conn)->query_one("SELECT key_hash FROM api_keys WHERE key_prefix = ?1",
                                  {key.substr(0, 8)});
    if (key.empty() || !row || !*row) {
      std::fprintf(stderr, "storing the keys failed\n");
      return 1;
    }
    presented_hash = (*row)->str(0);
  }

  auto api_server = bench::start_bench_api(db);
  if (!api_server) return 1;
  const std::string url = "http://127.0.0.1:" + std::to_string(api_server->port) + kTarget;
  const http::Client client;
  http::Headers session_headers;
  session_headers.set("x-session-id", seeded->token);
  http::Headers key_headers;
  key_headers.set("authorization", "Bearer " + key);

  // Warm both roads (session cache, prepared statements, connections) as in
  // a server that has run a while; the key's first request is its one Argon2
  // check, timed on its own.
  const std::uint64_t before_first = identity::password_verification_count();
  const double first_key_ms = timed_gets(client, url, key_headers, 1);
  const std::uint64_t first_checks = identity::password_verification_count() - before_first;
  const int warm_requests = 3 * static_cast<int>(http::ServerOptions{}.handler_threads);
  if (first_key_ms < 0 || timed_gets(client, url, session_headers, warm_requests) < 0 ||
      timed_gets(client, url, key_headers, warm_requests) < 0) {
    return 1;
  }

  double key_total = 0;
  double session_total = 0;
  double argon_total = 0;
  std::uint64_t key_checks = 0;
  for (int round = 0; round < kRounds; ++round) {
    const double session_ms = timed_gets(client, url, session_headers, kSessionRequestsPerRound);
    const std::uint64_t before = identity::password_verification_count();
    const double key_ms = timed_gets(client, url, key_headers, kKeyRequestsPerRound);
    key_checks += identity::password_verification_count() - before;
    if (session_ms < 0 || key_ms < 0) return 1;
    session_total += session_ms;
    key_total += key_ms;

    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kBareChecks / kRounds; ++i) {
      if (!core::password_matches(key, presented_hash)) {
        std::fprintf(stderr, "the presented key does not verify\n");
        return 1;
      }
    }
    argon_total += ms_since(start) / (kBareChecks / kRounds);
  }
  api_server->server->stop();
  std::error_code ec;
  fs::remove_all(dir, ec);

  const double key_ms = key_total / kRounds;
  const double session_ms = session_total / kRounds;
  const double argon_ms = argon_total / kRounds;
  const double checks_per_request =
      static_cast<double>(key_checks) / (kRounds * kKeyRequestsPerRound);
  const bool recognised = key_checks == 0 && first_checks == 1;
  const bool within = key_ms <= kSessionMultiple * session_ms;
  std::printf(
      "auth: %d keys stored; key %.3f ms/request, session %.3f ms/request, bare Argon2 "
      "%.2f ms; the key's first request %.2f ms (%llu check)\n",
      kStoredKeys, key_ms, session_ms, argon_ms, first_key_ms,
      static_cast<unsigned long long>(first_checks));
  std::printf("key/session = %.2f; Argon2 checks per later key request %.2f\n", key_ms / session_ms,
              checks_per_request);
  bench::report_goal("Argon2 checks of a key: first use, later uses", "1, 0",
                     std::to_string(first_checks) + ", " + std::to_string(key_checks), recognised);
  bench::goal_at_most("key / session", key_ms / session_ms, kSessionMultiple, 2, "x");
  return bench::goals_exit_status();
}
