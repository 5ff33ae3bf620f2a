/*
 * Builds the databases, companies, servers and measuring calls that bench programs share. A bench
 * takes a fresh database with an admin session, fills it through the insert functions, and serves
 * it either inside its own process or as a separate server process; requests then go out through
 * curl or wrk and their printed output is parsed. The inserts run through one helper that prints
 * an error and returns false, so chains of `ok && ...` stop at the first failure. The bookkeeping
 * inserts depend on each other's numbering: the year with its accounts comes first, then the
 * relations, then the sales.
 */
#include "bench_support.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "api/app_state.hpp"
#include "api/admission/caller_places.hpp"
#include "api/admission/fair_share.hpp"
#include "api/admission/heavy_reads.hpp"
#include "api/identity.hpp"
#include "api/admission/rate_limiter.hpp"
#include "api/router.hpp"
#include "core/logging.hpp"
#include "core/password.hpp"
#include "core/uuid.hpp"
#include "http/server.hpp"
#include "identity/sessions.hpp"
#include "integrations/base_url.hpp"
#include "storage/db.hpp"
#include "storage/migrate.hpp"
#include "storage/permission_catalogue.hpp"
#include "storage/seed.hpp"

namespace tallvane::bench {

void init_bench_logging() {
  core::log::Options log_options;
  log_options.filter = core::log::Filter::info();
  core::log::init(log_options);
}

// Each call makes a directory with a random name, so benches running at the same time do not share
// a database. The caller gets the pool, the raw session token and the directory, which it has to
// remove itself.
std::optional<BenchDatabase> seeded_bench_database() {
  namespace fs = std::filesystem;
  BenchDatabase out;
  out.dir = fs::temp_directory_path() / ("tallvane-bench-" + core::new_uuid_v4_simple());
  fs::create_directories(out.dir);
  storage::PoolOptions opts;
  opts.path = (out.dir / "tallvane.db").string();
  auto pool = storage::Pool::open(opts);
  if (!pool) {
    std::fprintf(stderr, "open: %s\n", pool.error().display().c_str());
    return std::nullopt;
  }
  out.db = *pool;
  out.token = core::new_uuid_v4();
  auto conn = out.db->acquire();
  if (!conn) return std::nullopt;
  (void)storage::migrate(**conn);
  storage::FirstAdminOptions admin;
  admin.admin_password = "bench-password";
  admin.loopback_bind = true;
  if (!storage::seed_database(**conn, admin)) {
    std::fprintf(stderr, "seeding failed\n");
    return std::nullopt;
  }
  // The table holds only a digest of the token; the raw text, which requests send as x-session-id,
  // exists in out.token alone. The far expiry keeps the session valid through any run.
  auto r = (*conn)->execute(
      "INSERT INTO sessions (id, user_id, expires_at) "
      "SELECT ?1, id, '9999-12-31T00:00:00+00:00' FROM users WHERE username = 'admin'",
      {identity::session_token_digest(out.token)});
  // INSERT ... SELECT without a matching user succeeds with zero rows, so the row count is tested
  // as well as the error.
  if (!r || *r != 1) {
    std::fprintf(stderr, "session insert failed\n");
    return std::nullopt;
  }
  return out;
}

// Runs the command through the shell and returns its standard output, so callers add 2>&1 to see
// errors too. The exit status is dropped and a failed popen gives an empty string: callers must
// judge success from the text.
std::string command_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  // Lines longer than 511 characters arrive in pieces, which the loop joins again.
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), buf.size(), pipe) != nullptr) out += buf.data();
  ::pclose(pipe);
  return out;
}

// The answer's body goes to a file, so standard output carries just the status and the time: "200
// 0.012" becomes status 200 and 12 ms. Both file names are fixed, so calls that share a
// scratch_dir must not overlap.
CurlAnswer curl_api_call(const std::string& method, const std::string& url,
                         const std::string& token, const std::string& body,
                         const std::filesystem::path& scratch_dir) {
  const std::filesystem::path request = scratch_dir / "curl-request.json";
  const std::filesystem::path answer = scratch_dir / "curl-answer.json";
  // The single quotes keep the shell from acting on characters such as the & between query
  // parameters.
  std::string command = "curl -s -X " + method + " -o '" + answer.string() +
                        "' -w '%{http_code} %{time_total}' -H 'x-session-id: " + token + "'";
  // Passing the body by file avoids shell quoting and the length limit of a command line. The
  // temporary stream closes at the end of its statement, so the file is complete before curl reads
  // it; --data-binary keeps its line breaks.
  if (!body.empty()) {
    std::ofstream(request) << body;
    command += " -H 'content-type: application/json' --data-binary @'" + request.string() + "'";
  }
  command += " '" + url + "' 2>&1";
  std::istringstream out(command_output(command));
  CurlAnswer result;
  double seconds = 0;
  // An error text instead of the two numbers gives a default answer, and the body file is then not
  // read.
  if (!(out >> result.status >> seconds)) return CurlAnswer{};
  result.ms = seconds * 1000.0;
  std::ifstream in(answer);
  result.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return result;
}

std::optional<double> wrk_requests_per_second(const std::string& output) {
  std::smatch rate;
  // wrk prints a Non-2xx line only if such answers came. They void the run, since refusals can be
  // much quicker than real work and would inflate the rate. A missing rate line means wrk did not
  // finish.
  if (output.find("Non-2xx") != std::string::npos ||
      !std::regex_search(output, rate, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    std::fprintf(stderr, "wrk failed or saw non-2xx answers:\n%s\n", output.c_str());
    return std::nullopt;
  }
  return std::stod(rate[1]);
}

// Success means that the statement ran, not that it changed a row: an UPDATE or INSERT ... SELECT
// that matches nothing also returns true.
bool setup_exec(storage::Connection& conn, const std::string& sql,
                const std::vector<storage::Value>& params) {
  auto r = conn.execute(sql, params);
  if (!r) std::fprintf(stderr, "set-up failed: %s\n", r.error().display().c_str());
  return r.has_value();
}

// Creates the company before the rows that carry its id. The sales insert relies on the account
// numbers made here.
bool insert_wholesale_year(storage::Connection& conn, const std::string& company,
                           const std::string& name, int accounts) {
  bool ok = setup_exec(conn, "INSERT INTO companies (id, name, city) VALUES (?1, ?2, 'Utrecht')",
                       {company, name});
  ok = ok && setup_exec(conn,
                        "INSERT INTO journals (company_id, id, description, journal_type) "
                        "VALUES (?1, 'VERK', 'Verkoop', 'Sales'), (?1, 'MEMO', "
                        "'Memoriaal', 'Memorial')",
                        {company});
  // Accounts are numbered in tens from 1000 and the first half are balance accounts. With 120
  // accounts that is 1000 to 1590 as Balance and 1600 to 2190 as ProfitLoss.
  ok = ok && setup_exec(conn,
                        "INSERT INTO ledger_accounts (company_id, id, description, "
                        "account_type) WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT "
                        "i + 1 FROM n WHERE i + 1 < ?2) SELECT ?1, 1000 + i * 10, "
                        "'Rekening ' || i, CASE WHEN i < ?2 / 2 THEN 'Balance' ELSE "
                        "'ProfitLoss' END FROM n",
                        {company, std::int64_t{accounts}});
  ok = ok && setup_exec(conn,
                        "INSERT INTO fiscal_years (company_id, year, start_date, end_date) "
                        "VALUES (?1, 2025, '2025-01-01', '2025-12-31')",
                        {company});
  // Each period ends the day before the next begins, which gets month lengths right: i = 2 starts
  // at 2025-02-01 and ends at 2025-03-01 minus one day, 2025-02-28.
  return ok && setup_exec(conn,
                          "INSERT INTO fiscal_periods (company_id, fiscal_year, period_number, "
                          "description, start_date, end_date) WITH RECURSIVE m(i) AS (SELECT "
                          "1 UNION ALL SELECT i + 1 FROM m WHERE i < 12) SELECT ?1, 2025, i, "
                          "'Periode ' || i, date('2025-01-01', '+' || (i - 1) || ' months'), "
                          "date('2025-01-01', '+' || i || ' months', '-1 day') FROM m",
                          {company});
}

// Ids run from R00000 to one below the count, R04999 for 5000. The sales insert builds the same
// format from a remainder, so the two must change together. The first row stands before the test,
// so a count of zero still gives one relation.
bool insert_wholesale_relations(storage::Connection& conn, const std::string& company,
                                int relations) {
  return setup_exec(conn,
                    "INSERT INTO relations (company_id, id, name) WITH RECURSIVE n(i) "
                    "AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?2) "
                    "SELECT ?1, printf('R%05d', i), 'Klant ' || i FROM n",
                    {company, std::int64_t{relations}});
}

// Dates walk through the year and start again: booking 364 falls on 2025-12-31, booking 365 on
// 2025-01-01. The period is the month of that date, so booking 31, on 2025-02-01, gets period 2.
bool insert_wholesale_sales(storage::Connection& conn, const std::string& company, int bookings,
                            int relations, int accounts) {
  bool ok = setup_exec(conn,
                       "INSERT INTO transactions (company_id, id, journal_id, description, "
                       "period_number, fiscal_year, date) WITH RECURSIVE n(i) AS (SELECT 1 "
                       "UNION ALL SELECT i + 1 FROM n WHERE i < ?2), d AS (SELECT i, "
                       "date('2025-01-01', '+' || (i % 365) || ' days') AS day FROM n) "
                       "SELECT ?1, i, 'VERK', 'Factuur ' || i, CAST(substr(day, 6, 2) AS "
                       "INTEGER), 2025, day FROM d",
                       {company, std::int64_t{bookings}});
  // Works in whole cents, and the debit adds the same truncated 21 percent that the third line
  // credits, so bookings balance. Booking 1 has c = 8019 and tax 1683: debit 97.02, credits 80.19
  // and 16.83. With 120 accounts its revenue goes to 1610. Accounts 1300 and 1600 are fixed, so
  // the chart needs at least 61 accounts. Every transaction of the company gets lines, so it must
  // hold no others beforehand.
  return ok &&
         setup_exec(
             conn,
             "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
             "effective_date, booking_date, description, amount, debit_credit, relation_id, "
             "invoice_ref) WITH b AS (SELECT id, date, (id * 7919) % 250000 + 100 AS c FROM "
             "transactions WHERE company_id = ?1), l AS (SELECT id, date, 1 AS nr, '1300' AS acc, c "
             "+ c * 21 / 100 AS cents, 'Debit' AS side, printf('R%05d', id % ?2) AS rel FROM b "
             "UNION ALL SELECT id, date, 2, 1000 + (?3 / 2 + id % (?3 / 2)) * 10, c, 'Credit', "
             "NULL FROM b UNION ALL SELECT id, date, 3, '1600', c * 21 / 100, 'Credit', NULL FROM "
             "b) SELECT ?1, id, nr, acc, date, date, 'Regel ' || nr, printf('%d.%02d', cents / "
             "100, cents % 100), side, rel, CASE WHEN rel IS NOT NULL THEN 'F' || id END FROM l",
             {company, std::int64_t{relations}, std::int64_t{accounts}});
}

bool build_books_timed(storage::Pool& db, const std::function<bool(storage::Connection&)>& build,
                       const std::string& what) {
  auto conn = db.acquire();
  if (!conn) {
    std::fprintf(stderr, "books: no connection\n");
    return false;
  }
  // Starts after the connection is taken, so waiting for the pool is not counted.
  const auto started = std::chrono::steady_clock::now();
  if (!build(**conn)) return false;
  std::printf("%s in %.1f s\n", what.c_str(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  return true;
}

// Touches the company 'default' only. OR REPLACE lets it run again on a database that already has
// the setting.
bool allow_test_services(storage::Pool& db) {
  auto conn = db.acquire();
  return conn && setup_exec(**conn,
                            "INSERT OR REPLACE INTO settings (company_id, key, value) "
                            "VALUES ('default', ?1, 'true')",
                            {std::string(integrations::kMockBaseUrlAllowedSetting)});
}

// A load tool sends all its requests with one token and so counts as one caller; with the normal
// limits a bench could measure refusals instead of work. This replaces the limiters in the state,
// so it has to run before a router is built from it.
void lift_one_caller_limits(api::AppState& state) {
  state.caller_shares = std::make_shared<api::CallerShares>(
      api::CallerShares::Limits{1024, 1024, std::chrono::seconds(60), 1024, 1024});
  api::HeavyReads::Limits heavy;
  heavy.at_once = 1024;
  heavy.per_caller = 1024;
  heavy.waiting = 1024;
  heavy.waiting_per_caller = 1024;
  state.heavy_reads = std::make_shared<api::HeavyReads>(heavy);
}

// Serves the API inside the bench's own process, on the port that start() reports. The returned
// value owns the server, and the caller stops it before removing the database.
std::optional<BenchApi> start_bench_api(std::shared_ptr<storage::Pool> db,
                                        bool one_caller_unbounded) {
  http::Router app;
  api::AppState state = api::make_app_state(std::move(db), false);
  // Has to come before the next step, which moves the state into the router.
  if (one_caller_unbounded) lift_one_caller_limits(state);
  app.merge(api::build_api_router(std::move(state)));
  BenchApi out;
  out.server = std::make_unique<http::Server>(http::ServerOptions{}, std::move(app).into_handler());
  auto port = out.server->start();
  if (!port) {
    std::fprintf(stderr, "server: %s\n", port.error().c_str());
    return std::nullopt;
  }
  out.port = *port;
  return out;
}

// Fills the company in one transaction and hands out the raw tokens and the key only once it has
// committed; the database keeps just their digests and hash.
std::optional<MillionLineCallers> insert_million_line_company(storage::Connection& conn,
                                                              const std::string& company) {
  // The smallest count that reaches a million: 333334 * 3 = 1,000,002 lines, where 333333 would
  // stop at 999,999.
  constexpr int kBookings = 333334;  // three lines each
  constexpr int kRelations = 5000;
  constexpr int kAccounts = 120;
  MillionLineCallers callers{core::new_uuid_v4(), core::new_uuid_v4(), core::new_uuid_v4(),
                             core::new_uuid_v4() + "-" + core::new_uuid_v4()};
  // The deliberately slow hash is computed before BEGIN, so it does not hold the write lock and a
  // failure needs no rollback.
  auto key_hash = core::hash_password(callers.key);
  if (!key_hash) return std::nullopt;
  // One transaction spares a commit per statement and lets a failure undo the whole company.
  // IMMEDIATE takes the write lock now instead of at the first insert.
  if (!setup_exec(conn, "BEGIN IMMEDIATE")) return std::nullopt;
  std::string name = company;
  // The cast matters because toupper is undefined for negative char values.
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  bool ok = insert_wholesale_year(conn, company, name + " Bench BV", kAccounts);
  ok = ok && insert_wholesale_relations(conn, company, kRelations);
  // Gives one relation a name that differs from the 'Klant n' of the others. R00042 lies within
  // the 5000 ids just made; an id outside them would change nothing and still pass.
  ok = ok && setup_exec(conn,
                        "UPDATE relations SET name = 'Bakkerij Jansen' WHERE company_id = "
                        "?1 AND id = 'R00042'",
                        {company});
  ok = ok && insert_wholesale_sales(conn, company, kBookings, kRelations, kAccounts);
  // The groups with the keys their readers need.
  struct Group {
    const char* name;
    std::vector<const char*> keys;
  };
  const std::vector<Group> groups = {{"Klant", {"client.view", "client.upload"}},
                                     {"Readonly", {"report.view"}},
                                     {"Boekhouder", {"report.view", "report.custom"}}};
  for (const Group& g : groups) {
    // A group's id is the company, a dash and the name. The permissions and the memberships below
    // rebuild that id instead of looking it up, so all three must keep the same form.
    ok = ok && setup_exec(conn,
                          "INSERT INTO groups (id, company_id, name) VALUES (?1 || '-' || "
                          "?2, ?1, ?2)",
                          {company, std::string(g.name)});
    for (const char* key : g.keys) {
      ok = ok && setup_exec(conn,
                            "INSERT INTO group_permissions (company_id, group_id, "
                            "permission_key) VALUES (?1, ?1 || '-' || ?2, ?3)",
                            {company, std::string(g.name), std::string(key)});
    }
  }
  struct User {
    const char* id;
    std::vector<const char*> groups;
    // Points into `callers`, which outlives the list; null means that the user gets no session.
    const std::string* session;
  };
  // The first user is in two groups and so has client.view, client.upload and report.view
  // together. The last has no session and is reached through the API key stored below.
  const std::vector<User> users = {{"-klant", {"Klant", "Readonly"}, &callers.client},
                                   {"-boekhouder", {"Boekhouder"}, &callers.bookkeeper},
                                   {"-collega", {"Readonly"}, &callers.colleague},
                                   {"-sleutel", {"Boekhouder"}, nullptr}};
  for (const User& u : users) {
    // The 'x' is no password hash: these users come in by session or key, not by password.
    ok = ok && setup_exec(conn,
                          "INSERT INTO users (id, username, password_hash, display_name, "
                          "role) VALUES (?1, ?1, 'x', ?1, 'Boekhouder')",
                          {company + u.id});
    ok = ok && setup_exec(conn, "INSERT INTO user_companies (user_id, company_id) VALUES (?1, ?2)",
                          {company + u.id, company});
    for (const char* g : u.groups) {
      ok = ok && setup_exec(conn,
                            "INSERT INTO user_groups (company_id, user_id, group_id) VALUES "
                            "(?1, ?2, ?1 || '-' || ?3)",
                            {company, company + u.id, std::string(g)});
    }
    if (u.session != nullptr) {
      ok = ok && setup_exec(conn,
                            "INSERT INTO sessions (id, user_id, expires_at) VALUES (?1, ?2, "
                            "'9999-12-31T00:00:00+00:00')",
                            {identity::session_token_digest(*u.session), company + u.id});
    }
  }
  // Stores the key's hash and its first eight characters as the prefix. The owner's id is put
  // together here again and must match the '-sleutel' entry of the user list.
  ok = ok && setup_exec(conn,
                        "INSERT INTO api_keys (id, name, key_hash, key_prefix, user_id, "
                        "company_id) VALUES (?1, 'bench', ?2, ?3, ?4 || '-sleutel', ?4)",
                        {core::new_uuid_v4(), *key_hash, callers.key.substr(0, 8), company});
  if (!ok) {
    (void)conn.execute("ROLLBACK");
    return std::nullopt;
  }
  if (!setup_exec(conn, "COMMIT")) return std::nullopt;
  return callers;
}

// Goes through the permission catalogue, so a key added there is granted here without a change.
// The company must exist and not yet have a group with this id. Without a user 'admin' the last
// two inserts add nothing and the result is still true.
bool give_admin_every_key(storage::Connection& conn, const std::string& company) {
  bool ok = setup_exec(conn,
                       "INSERT INTO groups (id, company_id, name) VALUES (?1 || '-admin', "
                       "?1, 'Admin')",
                       {company});
  for (const storage::PermissionDef& key : storage::ALL_PERMISSIONS) {
    ok = ok && setup_exec(conn,
                          "INSERT INTO group_permissions (company_id, group_id, "
                          "permission_key) VALUES (?1, ?1 || '-admin', ?2)",
                          {company, std::string(key.key)});
  }
  ok = ok && setup_exec(conn,
                        "INSERT INTO user_groups (company_id, user_id, group_id) SELECT "
                        "?1, id, ?1 || '-admin' FROM users WHERE username = 'admin'",
                        {company});
  // OR IGNORE because the admin may already belong to the company.
  return ok && setup_exec(conn,
                          "INSERT OR IGNORE INTO user_companies (user_id, company_id) "
                          "SELECT id, ?1 FROM users WHERE username = 'admin'",
                          {company});
}

namespace {

// A file that does not exist reads as empty, which start_server_process relies on when there is no
// log yet.
std::string whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// Tests only that the program exists in the build tree, not that it is up to date. `bench` is the
// name put before the message.
std::optional<std::filesystem::path> built_server_program(const char* bench) {
  std::filesystem::path binary = std::filesystem::path(TALLVANE_BINARY_DIR) / "src" / "web" / "tallvane";
  if (std::filesystem::exists(binary)) return binary;
  std::fprintf(stderr, "%s: %s is not built\n", bench, binary.c_str());
  return std::nullopt;
}

// Forks, executes the program in the database's directory and returns once its log says that it
// listens, so the caller can send requests at once. If the child ends or the time runs out, it is
// reaped, the end of its log is printed and the result is empty.
std::optional<ServerProcess> start_server_process(const std::filesystem::path& binary,
                                                  const std::filesystem::path& db_file,
                                                  std::chrono::seconds ready_within,
                                                  std::optional<rlim_t> open_file_limit) {
  namespace fs = std::filesystem;
  const fs::path dir = db_file.parent_path();
  const fs::path log = dir / "tallvane.log";
  // The log may hold earlier runs, each with its own listening line. Searching from this length on
  // finds only the line of this start.
  const std::size_t log_before = whole_file(log).size();
  ServerProcess out;
  out.port = free_loopback_port();
  // This is the child's whole environment; none of the bench's own variables reach the server.
  const std::vector<std::string> env = {
      "PORT=" + std::to_string(out.port), "TALLVANE_BIND=127.0.0.1",
      "DATABASE_URL=sqlite:" + db_file.string(), "HOME=" + dir.string(), "PATH=/usr/bin:/bin"};
  // The pointers refer to strings in `env`, which must stay unchanged until the exec. execve takes
  // non-const pointers but does not write through them.
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string program = binary.string();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  // The child inherits a copy of unwritten output, and its freopen would write that copy out, so
  // the text would appear twice.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t parent = ::getpid();
  out.pid = ::fork();
  if (out.pid < 0) {
    std::fprintf(stderr, "fork failed\n");
    return std::nullopt;
  }
  // The child leaves only by exec or _exit, so it never runs the bench's own exit handlers. Code
  // 125 means that the parent was gone, 126 that a preparation failed and 127 that the exec
  // failed.
  if (out.pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the bench died between the fork and the prctl call, the death signal would never come; a
    // changed parent pid shows that case and keeps a stray server from staying behind.
    if (::getppid() != parent) ::_exit(125);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    // Sets the soft and the hard limit alike, so an unprivileged server cannot raise its limit
    // again.
    if (open_file_limit) {
      const rlimit limit{*open_file_limit, *open_file_limit};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  const auto until = std::chrono::steady_clock::now() + ready_within;
  for (;;) {
    const std::string text = whole_file(log);
    if (text.size() > log_before &&
        text.find("Server listening on", log_before) != std::string::npos) {
      return out;
    }
    int status = 0;
    // WNOHANG makes this a check without waiting. A child found ended here is also reaped, so it
    // must not be signalled afterwards: its pid may be in use again.
    const bool ended = ::waitpid(out.pid, &status, WNOHANG) == out.pid;
    if (ended || std::chrono::steady_clock::now() > until) {
      if (!ended) {
        ::kill(out.pid, SIGKILL);
        ::waitpid(out.pid, &status, 0);
      }
      // Prints at most the last 2000 characters, and nothing from before this start: with 5000
      // characters and log_before at 4500 it begins at 4500, with log_before at 1000 it begins at
      // 3000.
      const std::string tail =
          text.substr(std::max(log_before, text.size() > 2000 ? text.size() - 2000 : 0));
      std::fprintf(stderr, "the server %s:\n%s\n", ended ? "ended" : "did not listen in time",
                   tail.c_str());
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Asks the server to stop, gives it 30 seconds, then kills it. It returns after the child has been
// reaped, so the database files are free again.
void stop_server_process(ServerProcess& server) {
  // A pid of 0 or -1 would send the signal to a whole group or to every process it may reach. The
  // -1 set at the end makes a second call do nothing.
  if (server.pid <= 0) return;
  ::kill(server.pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (::waitpid(server.pid, &status, WNOHANG) != server.pid) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(server.pid, SIGKILL);
      ::waitpid(server.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  server.pid = -1;
}

// Linux gives these values in kB: "VmRSS: 204800 kB" becomes 200 MiB. atof skips the blanks and
// stops at the unit. If the process is gone, the fields keep their defaults.
ProcessMemory process_memory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  ProcessMemory out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) out.resident_mib = std::atof(line.c_str() + 6) / 1024.0;
    if (line.rfind("VmHWM:", 0) == 0) out.peak_mib = std::atof(line.c_str() + 6) / 1024.0;
  }
  return out;
}

// On Linux, writing 5 to clear_refs sets the peak (VmHWM) back to the current resident size, so a
// later process_memory shows the peak of what ran in between.
bool reset_peak_memory(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  // The kernel's refusal shows only when the buffer is written, so the flush has to come before
  // the test of the stream.
  out.flush();
  return static_cast<bool>(out);
}

std::optional<ScannedApi> start_scanned_api(std::shared_ptr<storage::Pool> db) {
  api::AppState state = api::make_app_state(std::move(db), false);
  // One place of each kind, taken at once or refused: a holder of it makes
  // every request that needs one answer the coded 503 without a wait.
  api::HeavyReads::Limits heavy;
  heavy.at_once = 1;
  heavy.per_caller = 1;
  heavy.waiting = 0;
  heavy.waiting_per_caller = 0;
  heavy.wait = std::chrono::milliseconds(0);
  // Kept in a local as well as in the state, because the state is moved into the router while
  // hold_every_place needs the very objects that the server uses.
  auto heavy_reads = std::make_shared<api::HeavyReads>(heavy);
  auto export_builds = std::make_shared<api::CallerPlaces>(1, 1);
  state.heavy_reads = heavy_reads;
  state.export_builds = export_builds;
  state.action_limiter = api::new_rate_limiter(1000000, 5);
  // Port 1 on loopback normally has no listener, so a call to the rate service fails quickly
  // without leaving the machine.
  state.rate_service_url = "http://127.0.0.1:1";
  state.rate_service_timeout = std::chrono::milliseconds(500);
  ScannedApi out;
  http::Router app;
  app.merge(api::build_api_router(std::move(state)));
  // Read before the router is moved into the server's handler.
  out.routes = app.route_list();
  // Takes both places and returns them as one handle; they stay taken while the handle lives. If
  // either is already in use, the result is null.
  out.hold_every_place = [heavy_reads, export_builds]() -> std::shared_ptr<void> {
    auto reading = heavy_reads->enter("bench:holder");
    auto building = export_builds->enter("bench:holder");
    if (!reading || !building) return nullptr;
    return std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(
        std::move(reading.place), std::move(building.place));
  };
  out.api.server =
      std::make_unique<http::Server>(http::ServerOptions{}, std::move(app).into_handler());
  auto port = out.api.server->start();
  if (!port) {
    std::fprintf(stderr, "server: %s\n", port.error().c_str());
    return std::nullopt;
  }
  out.api.port = *port;
  return out;
}

// A user like "admin" (its password, groups and companies) with a session of
// its own; its raw token, or empty.
std::string bench_user_like_admin(storage::Pool& db, const std::string& name) {
  auto conn = db.acquire();
  if (!conn) return {};
  // Derived from the name, so different names give different tokens. Only its digest is stored
  // below.
  const std::string token = name + "-" + std::to_string(std::hash<std::string>{}(name)) + "-tok";
  // The name serves as both id and username, so it must be new. Groups and companies are copied as
  // the admin has them now, so call this after the companies are set up; later changes to the
  // admin do not follow.
  const bool ok =
      setup_exec(**conn,
                        "INSERT INTO users (id, username, password_hash, display_name, role) "
                        "SELECT ?1, ?1, password_hash, ?1, 'Admin' FROM users WHERE username = "
                        "'admin'",
                        {name}) &&
      setup_exec(**conn,
                        "INSERT INTO user_groups (company_id, user_id, group_id) SELECT "
                        "company_id, ?1, group_id FROM user_groups WHERE user_id = (SELECT id "
                        "FROM users WHERE username = 'admin')",
                        {name}) &&
      setup_exec(**conn,
                        "INSERT INTO user_companies (user_id, company_id) SELECT ?1, company_id "
                        "FROM user_companies WHERE user_id = (SELECT id FROM users WHERE "
                        "username = 'admin')",
                        {name}) &&
      setup_exec(**conn,
                        "INSERT INTO sessions (id, user_id, expires_at) VALUES (?1, ?2, "
                        "'9999-12-31T00:00:00+00:00')",
                        {identity::session_token_digest(token), name});
  return ok ? token : std::string();
}

}  // namespace tallvane::bench
