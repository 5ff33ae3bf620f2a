/*
 * Builds a complete API server for each test: a private copy of a seeded database, an application
 * state wired from the fixture's members, and a real HTTP server in front of it. The costly
 * migration and seeding happen once, on first use, and SetUp only copies the result. Tests then
 * set members, call start(), fill the database through the helpers and talk to the port that
 * start() stored. State and fixture share the same pool, limits and budgets through shared
 * pointers, so a test can hold or inspect what the server is using.
 */
#include "api_fixture.hpp"

#include "api/module.hpp"
#include "core/json_write.hpp"
#include "core/logging.hpp"
#include "core/password.hpp"
#include "core/uuid.hpp"
#include "identity/sessions.hpp"
#include "storage/companies.hpp"
#include "storage/seed.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::api::testing {

namespace {

namespace fs = std::filesystem;

// Seeding takes a while; it is done once per run on a copy of the migrated
// template, and each test starts from a copy of the seeded file.
class SeededTemplate {
 public:
  // The local static is built by the first test that asks and removed at program exit. A failed
  // build is not retried: error() keeps its text, and every later SetUp in the run stops on it.
  static const SeededTemplate& get() {
    static const SeededTemplate instance;
    return instance;
  }
  ~SeededTemplate() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  // A constructor cannot use ASSERT, which needs a plain void function, so each storage failure is
  // kept in error_ and ends the build early.
  SeededTemplate() {
    dir_ = fs::temp_directory_path() / ("tallvane-api-template-" + core::new_uuid_v4_simple());
    fs::create_directories(dir_);
    path_ = dir_ / "template.db";
    const tallvane::testing::DatabaseTemplate& migrated =
        tallvane::testing::migrated_database_template();
    if (!migrated.error.empty()) {
      error_ = migrated.error;
      return;
    }
    std::error_code ec;
    fs::copy_file(migrated.file, path_, ec);
    if (ec) {
      error_ = ec.message();
      return;
    }
    storage::PoolOptions opts;
    opts.path = path_.string();
    auto pool = storage::Pool::open(opts);
    if (!pool) {
      error_ = pool.error().display();
      return;
    }
    auto conn = (*pool)->acquire();
    if (!conn) {
      error_ = conn.error().display();
      return;
    }
    // Both companies are thus present in every test's copy: a test can put users in "acme" without
    // adding it first.
    for (const char* company : {"acme", "beta"}) {
      if (auto r = storage::ensure_company(**conn, company, company); !r) {
        error_ = r.error().display();
        return;
      }
    }
    storage::FirstAdminOptions admin;
    admin.loopback_bind = true;
    if (auto r = storage::seed_database(**conn, admin); !r) {
      error_ = r.error().display();
      return;
    }
    (void)(*conn)->query("PRAGMA wal_checkpoint(TRUNCATE)");
  }

  fs::path dir_;
  fs::path path_;
  std::string error_;
};

std::string road_name(const AuthIdentity& id) { return id.is_api_key() ? "key" : "session"; }

}  // namespace

// The returned handler owns its copy of the name, so it can outlive the caller's string. Without
// an identity, "user" and "road" are null rather than absent, which lets a test tell an anonymous
// request from a missing field.
http::Handler echo(std::string module) {
  return [module = std::move(module)](http::Request& request) {
    core::json::Json j = core::json::Json::object();
    j["module"] = module;
    j["method"] = request.method;
    j["path"] = request.path;
    if (const AuthIdentity* id = identity_of(request)) {
      j["user"] = id->user_id;
      j["road"] = road_name(*id);
    } else {
      j["user"] = nullptr;
      j["road"] = nullptr;
    }
    auto key_company = request.header(kKeyCompanyHeader);
    if (key_company) {
      j["key_company"] = std::string(*key_company);
    } else {
      j["key_company"] = nullptr;
    }
    // "params" comes into being with its first entry, so a route without path parameters answers
    // without that field.
    for (const auto& [name, value] : request.params) j["params"][name] = value;
    int status = 200;
    // A request with x-test-status 503 gets the same JSON under status 503. The header must start
    // with a number, since std::stoi throws otherwise.
    if (auto s = request.header("x-test-status")) status = std::stoi(std::string(*s));
    return http::Response::json_text(status, core::json::dump(j));
  };
}

http::Router echo_router(std::string module, const std::vector<std::string>& paths) {
  http::Router r;
  for (const std::string& p : paths) {
    r.get(p, echo(module));
    r.post(p, echo(module));
    r.put(p, echo(module));
    r.del(p, echo(module));
  }
  return r;
}

// A failed ASSERT leaves only this function. A derived SetUp that goes on to use the database must
// check HasFatalFailure() after calling this one.
void ApiTest::SetUp() {
  const auto& tmpl = SeededTemplate::get();
  ASSERT_TRUE(tmpl.error().empty()) << tmpl.error();
  dir_ = fs::temp_directory_path() / ("tallvane-api-" + core::new_uuid_v4_simple());
  fs::create_directories(dir_);
  fs::create_directories(spool_dir());
  // Only the main file is copied. That is enough because the template's build ends with a
  // truncating checkpoint, which moves the seeded rows out of the write-ahead log.
  fs::copy_file(tmpl.path(), dir_ / "tallvane.db");
  storage::PoolOptions opts;
  opts.path = (dir_ / "tallvane.db").string();
  opts.write_wait = write_wait_;
  auto pool = storage::Pool::open(opts);
  ASSERT_TRUE(pool) << pool.error().display();
  pool_ = *pool;
  auto conn = pool_->acquire();
  ASSERT_TRUE(conn) << conn.error().display();
  // The test keeps this one connection until TearDown; db() hands it out, and the server shares
  // the same pool.
  conn_.emplace(std::move(*conn));
  // Time stands at this instant until a test moves the clock, so expiry times can be computed
  // exactly.
  clock_.set(*core::Timestamp::parse_rfc3339("2025-06-01T12:00:00+00:00"));
  audit_ = std::make_shared<audit::AuditQueue>(pool_);
  action_limiter_ = new_rate_limiter(20, 5, clock_);
}

// The order matters: the server stops before the audit queue and pool are let go, and the borrowed
// connection goes back before the fixture drops its pool. The files are deleted last. GoogleTest
// also runs this after a failed SetUp, so each step must cope with members that were never filled.
void ApiTest::TearDown() {
  if (server_) server_->stop();
  server_.reset();
  audit_.reset();
  conn_.reset();
  pool_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void ApiTest::start(ModuleOverrides overrides, std::optional<std::string> cors) {
  AppState state = make_app_state(pool_, single_user_, clock_);
  state.loopback_bind = loopback_bind_;
  state.audit = audit_;
  state.action_limiter = action_limiter_;
  state.export_builds = export_builds_;
  // The hand-over runs both ways: a test's own object replaces the state's, and the member then
  // names whichever one is in use. This must happen before the state is moved into the application
  // below.
  if (heavy_reads_) state.heavy_reads = heavy_reads_;
  heavy_reads_ = state.heavy_reads;
  if (caller_shares_) state.caller_shares = caller_shares_;
  caller_shares_ = state.caller_shares;
  if (memory_budget_) state.memory_budget = memory_budget_;
  memory_budget_ = state.memory_budget;
  anomaly_scans_ = state.anomaly_scans;
  read_estimates_ = state.read_estimates;
  state.export_downloads = export_downloads_;
  state.rate_service_url = rate_service_url_;
  state.rate_service_timeout = rate_service_timeout_;
  if (integration_registry_) {
    auto ctx = std::make_shared<integrations::IntegrationContext>();
    ctx->pool = pool_;
    ctx->master_key = integration_master_key_;
    ctx->registry = integration_registry_;
    state.integrations = std::move(ctx);
  }
  std::vector<ApiModule> modules = api_modules();
  for (ApiModule& m : modules) {
    // Only the builder is replaced; the module keeps its prefix and place in the list. An override
    // whose prefix is not in the list has no effect.
    if (auto it = overrides.find(m.prefix); it != overrides.end()) m.build = it->second;
  }
  // The string_view points into `cors`, a parameter that lives until start() returns.
  ApiApplication api = build_api_application(
      std::move(state), std::move(modules),
      parse_cors_origins(cors ? std::optional<std::string_view>(*cors) : std::nullopt));
  http::Router app;
  app.merge(std::move(api.router));
  // Stands in for the static files: unknown paths end here, outside the API layers.
  app.fallback([](http::Request&) {
    // The extra header tells this 404 apart from one given by an API route.
    http::Response r = http::Response::empty(404);
    r.headers.set("x-fallback", "static");
    return r;
  });
  http::ServerOptions options;
  set_api_body_rules(options, std::move(api.upload_admission).into_handler(), upload_pace_grace_);
  options.park = std::move(api.park);
  options.hold_body = std::move(api.hold_body);
  options.ask_admission = std::move(api.ask_admission);
  options.hold_answer = std::move(api.hold_answer);
  options.handler_threads = handler_threads_;
  options.max_handler_threads = max_handler_threads_;
  options.spool_folder = spool_dir();
  options.upload_window = upload_window_;
  // Derived from the same window, so a test that shortens upload_window_ need not set a matching
  // byte count.
  options.upload_min_bytes = upload_pace_bytes(upload_window_);
  options.upload_max_duration = upload_max_duration_;
  options.download_stall = download_stall_;
  options.shutdown_grace = shutdown_grace_;
  server_ = std::make_unique<http::Server>(options, std::move(app).into_handler());
  auto port = server_->start();
  ASSERT_TRUE(port) << port.error();
  port_ = *port;
}

storage::Connection& ApiTest::db() { return **conn_; }

// A failure is fatal to this call only: the calling helper or test carries on with its next line.
void ApiTest::exec(const std::string& sql, const std::vector<storage::Value>& params) {
  auto r = db().execute(sql, params);
  ASSERT_TRUE(r) << sql << ": " << r.error().display();
}

void ApiTest::add_debtor_invoices(int bookings, std::int64_t first_id) {
  exec(
      "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
      "('default', '1300', 'Debiteuren', 'Balance'), ('default', '8000', 'Omzet', "
      "'ProfitLoss')");
  exec(
      "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
      "('default', 'MEMO', 'Memoriaal', 'Memorial')");
  // With 3 bookings from id 10, i runs over 0, 1, 2 and the ids are 10, 11, 12. `bookings` must be
  // at least 1, because the recursion begins with one row before its limit is tested.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 - 1) "
      "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
      "fiscal_year, date) SELECT 'default', ?2 + i, 'MEMO', 'Factuur', 3, 2024, '2024-03-01' "
      "FROM n",
      {std::int64_t{bookings}, first_id});
  // Each transaction gets two lines of 10.00, debit and credit, so it balances; id 10 carries
  // invoice "F-10". The lines are made for every transaction in "default", so that company should
  // hold no others beforehand.
  exec(
      "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
      "effective_date, description, amount, debit_credit, invoice_ref) "
      "SELECT company_id, id, 1, '1300', '2024-03-01', 'regel', '10.00', 'Debit', 'F-' || id "
      "FROM transactions WHERE company_id = 'default' "
      "UNION ALL SELECT company_id, id, 2, '8000', '2024-03-01', 'regel', '10.00', 'Credit', "
      "NULL FROM transactions WHERE company_id = 'default'");
}

// Returns -1 when the query fails or gives no row, a value no COUNT(*) can give, so a comparison
// with an expected count fails too.
std::int64_t ApiTest::count(const std::string& sql, const std::vector<storage::Value>& params) {
  auto row = db().query_one(sql, params);
  EXPECT_TRUE(row) << sql << ": " << row.error().display();
  if (!row || !row->has_value()) return -1;
  return (*row)->int64(0);
}

void ApiTest::add_company(const std::string& id) {
  auto r = storage::ensure_company(db(), id, id);
  ASSERT_TRUE(r) << r.error().display();
}

void ApiTest::put_setting(const std::string& company, const std::string& key,
                          const std::string& value) {
  // Keeps the stored description, as saving a setting does.
  exec(
      "INSERT INTO settings (company_id, key, value) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (company_id, key) DO UPDATE SET value = excluded.value",
      {company, key, value});
}

void ApiTest::add_user(const std::string& id,
                       std::vector<std::pair<std::string, std::string>> groups,
                       std::vector<std::string> companies, bool active,
                       const std::string& display_name) {
  // The stored 'x' is not a password hash: these users come in by session or API key.
  exec(
      "INSERT INTO users (id, username, password_hash, display_name, role, active) "
      "VALUES (?1, ?2, 'x', ?3, 'Boekhouder', ?4)",
      {id, id, display_name.empty() ? "User " + id : display_name, std::int64_t{active ? 1 : 0}});
  for (const auto& [company, group] : groups) {
    exec(
        "INSERT INTO user_groups (company_id, user_id, group_id) "
        "SELECT ?1, ?2, id FROM groups WHERE company_id = ?1 AND name = ?3",
        {company, id, group});
    // INSERT ... SELECT adds nothing, and reports no error, when the company has no group of that
    // name. Counting the row turns a misspelt group into a failure here instead of a puzzling 403
    // later.
    ASSERT_EQ(count("SELECT COUNT(*) FROM user_groups WHERE company_id = ?1 AND user_id = ?2 "
                    "AND group_id = (SELECT id FROM groups WHERE company_id = ?1 AND name = ?3)",
                    {company, id, group}),
              1)
        << "group " << group << " of " << company;
  }
  for (const std::string& company : companies) {
    exec("INSERT INTO user_companies (user_id, company_id) VALUES (?1, ?2)", {id, company});
  }
}

// Only the token's digest is stored, so the returned value is the only copy of what the client
// must send. At the clock's starting time the default lifetime gives an expiry of 13:00 UTC; a
// negative one gives a session that has already expired.
std::string ApiTest::add_session(const std::string& user_id, std::chrono::seconds lifetime,
                                 bool verified) {
  const std::string token = core::new_uuid_v4();
  const std::string expires = (clock_.now() + lifetime).to_rfc3339();
  exec("INSERT INTO sessions (id, user_id, expires_at, verified) VALUES (?1, ?2, ?3, ?4)",
       {identity::session_token_digest(token), user_id, expires, std::int64_t{verified ? 1 : 0}});
  return token;
}

std::string ApiTest::add_api_key(const std::string& user_id, const std::string& company,
                                 bool legacy) {
  // Two UUIDs of 36 characters and a dash make 73 characters, the same form as the keys the route
  // issues. The first 8 become the stored prefix.
  const std::string key = core::new_uuid_v4() + "-" + core::new_uuid_v4();
  const std::string hash = light_password_hash(key);
  // Both arms are spelled out as storage::Value because Null and a string have no common type for
  // the conditional.
  storage::Value prefix =
      legacy ? storage::Value(storage::Null{}) : storage::Value(key.substr(0, 8));
  exec(
      "INSERT INTO api_keys (id, name, key_hash, user_id, company_id, key_prefix) "
      "VALUES (?1, 'test', ?2, ?3, ?4, ?5)",
      {core::new_uuid_v4(), hash, user_id, company, prefix});
  return key;
}

// An error status such as 503 is an ordinary result for the test to judge. Only a request that got
// no response fails here, and the caller then receives a default-constructed response, so its own
// checks still run.
http::ClientResponse ApiTest::send(const std::string& method, const std::string& target,
                                   http::Headers headers, std::optional<std::string> json) {
  http::ClientRequest request;
  request.method = method;
  request.url = "http://127.0.0.1:" + std::to_string(port_) + target;
  request.headers = std::move(headers);
  if (json) request.body = http::JsonBody{*json};
  auto response = http::Client().send(std::move(request));
  EXPECT_TRUE(response) << method << " " << target << ": "
                        << (response ? "" : response.error().message);
  return response.value_or(http::ClientResponse{});
}

std::string ApiTest::light_password_hash(std::string_view secret) {
  auto hash = core::hash_password(secret, {.memory_kib = 64, .iterations = 1, .parallelism = 1});
  EXPECT_TRUE(hash) << hash.error();
  return hash.value_or("");
}

http::Headers ApiTest::session_headers(const std::string& token) {
  http::Headers h;
  h.set("x-session-id", token);
  return h;
}

http::Headers ApiTest::key_headers(const std::string& key) {
  http::Headers h;
  h.set("authorization", "Bearer " + key);
  return h;
}

}  // namespace tallvane::api::testing
