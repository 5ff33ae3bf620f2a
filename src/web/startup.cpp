#include "web/startup.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "api/app_state.hpp"
#include "api/router.hpp"
#include "approvals/engine.hpp"
#include "checks/booking_checks.hpp"
#include "companies/email_seams.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/logging.hpp"
#include "documents/document_files.hpp"
#include "exports/zip_archive.hpp"
#include "http/server.hpp"
#include "identity/totp_secrets.hpp"
#include "platform/allocator.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/environment.hpp"
#include "platform/paths.hpp"
#include "platform/temp_folder.hpp"
#include "storage/company_build.hpp"
#include "storage/database_lock.hpp"
#include "storage/long_write.hpp"
#include "storage/db.hpp"
#include "storage/integrity.hpp"
#include "storage/master_key.hpp"
#include "storage/migrate.hpp"
#include "storage/secret_settings.hpp"
#include "storage/seed.hpp"
#include "vat/return_status.hpp"
#include "web/app.hpp"
#include "web/bind.hpp"
#include "web/config.hpp"
#include "web/loops.hpp"
#include "web/restore.hpp"

namespace tallvane::web {

namespace {

std::string describe(const storage::DomainError& error) {
  if (error.kind == storage::DomainError::Kind::Internal && !error.causes.empty()) {
    std::string out;
    for (const std::string& cause : error.causes) {
      if (!out.empty()) out += ": ";
      out += cause;
    }
    return out;
  }
  return error.display();
}

// The key of an in-memory database would outlive nothing it protects: it is
// drawn afresh. A database file gets its key file beside it. A database that
// holds sealed values but has lost its key file gets no new key (it would
// open none of them and make the right key file harder to put back): the
// server runs without one, logs the error and the monitor shows it.
std::shared_ptr<const storage::MasterKey> master_key(const DatabaseLocation& location,
                                                     storage::Pool& pool) {
  constexpr std::string_view kFatal = "integraties: master-key initialisatie mislukt";
  if (!location.file) {
    auto drawn = core::random_array<32>();
    if (!drawn) fatal(kFatal, drawn.error());
    return std::make_shared<const storage::MasterKey>(*drawn);
  }
  auto conn = pool.acquire();
  if (!conn) fatal(kFatal, storage::master_key_diagnostic(conn.error()));
  auto loaded = storage::load_master_key(*location.file, **conn);
  if (!loaded) fatal(kFatal, storage::master_key_diagnostic(loaded.error()));
  if (!loaded->key) {
    const std::filesystem::path key_file = storage::master_key_path(*location.file);
    auto& log = core::log::get("tallvane");
    log.error(
        "Master key file {} is missing while the database holds {} sealed secret(s); no new key "
        "is drawn. Put this database's key file back (from the old machine, or the one kept "
        "with a plain backup) and restart; until then no sealed secret opens.",
        key_file.string(), loaded->sealed_without_key);
    storage::set_master_key_status(
        storage::MasterKeyStatus{.missing = true,
                                 .sealed_values = loaded->sealed_without_key,
                                 .key_file_name = key_file.filename().string()});
    return nullptr;
  }
  return std::make_shared<const storage::MasterKey>(*loaded->key);
}

// The integration framework's part of the state, before the loops start.
// Without the key no credential opens and none may be sealed: no context.
std::shared_ptr<integrations::IntegrationContext> integration_context(
    std::shared_ptr<storage::Pool> pool, const std::shared_ptr<const storage::MasterKey>& key,
    integrations::ProviderRegistry connectors) {
  if (!key) {
    core::log::get("tallvane")
        .warn("Integrations are not synced and cannot be used until the master key file is back");
    return nullptr;
  }
  auto ctx = std::make_shared<integrations::IntegrationContext>();
  ctx->pool = std::move(pool);
  ctx->master_key = *key;
  ctx->registry = std::make_shared<const integrations::ProviderRegistry>(std::move(connectors));
  return ctx;
}

// Blocked in every thread (they inherit the main thread's mask), taken by
// sigwait in the main thread: an orderly stop without a signal handler.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The filing marks the schema update left as they stand, without their days
// (whether such a mark names a fiscal or a calendar period cannot be told),
// named at every start until an administrator files those returns again.
void name_marks_without_days(storage::Pool& pool) {
  auto& log = core::log::get("tallvane");
  auto conn = pool.acquire();
  if (!conn) return;
  auto marks = tallvane::vat::marks_without_days(**conn);
  if (!marks) {
    log.warn("Could not read the VAT filing marks: {}", marks.error().display());
    return;
  }
  for (const tallvane::vat::MarkWithoutDays& mark : *marks) {
    log.warn(
        "VAT filing mark left as it stands, without its days (whether it names a fiscal or a "
        "calendar period cannot be told): {}; check it and file that return again",
        tallvane::vat::describe_mark_without_days(mark));
  }
}

// What a stop (a crash, a kill) left: a scenario copy or company removal
// half done, then the long writes it cut off, set back; then the check for
// orphaned rows (after the builds' sweep: what a stopped build left is not
// a company's) and the document files no row names (the seeding before it
// was whole, registrations or not, and no undo sets back a seed). Start-up
// runs it beside the serving; the integrity loop's sweeps never work on the
// same write or build at once.
void recover_after_stop(storage::Pool& pool) {
  auto& log = core::log::get("tallvane");
  (void)storage::sweep_company_builds(pool);
  const std::size_t set_back = storage::sweep_long_writes(pool);
  if (const std::uint64_t orphans = storage::check_company_integrity(pool); orphans != 0) {
    log.warn(
        "Found {} rows with a company_id that no longer matches any company. Review the warnings "
        "above.",
        orphans);
  }
  auto conn = pool.acquire();
  if (!conn) {
    log.warn("Could not finish the recovery at start-up: {}", conn.error().display());
    return;
  }
  // Files no row names (an upload that crashed between its write and its
  // row, rows the sweep set back, or rows a restore took away) are set
  // aside, never deleted.
  if (auto swept = tallvane::documents::quarantine_orphan_document_files(**conn); !swept) {
    log.warn("Could not sweep orphan document files: {}", swept.error().display());
  }
  // Archive folders of exports a stop cut off: never served (each build
  // makes its own), only their room is given back.
  (void)tallvane::exports::sweep_stale_zip_folders({}, std::chrono::hours(24));
  log.info("Recovery at start-up finished ({} long writes set back)", set_back);
}

}  // namespace

void fatal(std::string_view message, std::string_view description) {
  const std::string line = fmt::format("{}: {}\n", message, description);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(kFatalExitStatus);
}

int run_server(integrations::ProviderRegistry connectors) {
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const bool heap_tuned = platform::keep_request_buffers_on_heap();
  const bool arenas_limited = platform::limit_allocator_arenas();

  const auto executable_dir = platform::executable_dir();
  const auto working_dir = platform::current_dir();
  load_config_file(executable_dir, working_dir);
  core::log::init_logging(working_dir);
  auto& log = core::log::get("tallvane");
  log.info("Tallvane v{} starting...", kVersion);
  // Only speed depends on it, and an allocator of its own (the sanitizers')
  // refuses the settings: worth a line for whoever tunes, not a warning.
  if (!heap_tuned) log.debug("The allocator's limits for request buffers could not be set");
  if (!arenas_limited) log.debug("The allocator's number of heaps could not be set");
  // Idle sockets must not take the descriptors the database and files need:
  // the soft limit goes up to the hard one, and the connection cap keeps a
  // reserve below it.
  std::uint64_t descriptors = 1024;
  if (auto limit = platform::raise_descriptor_limit()) {
    descriptors = limit->soft;
  } else if (auto current = platform::descriptor_limit()) {
    log.warn("Could not raise the open-file limit: {}", limit.error().message);
    descriptors = current->soft;
  }

  const platform::EnvLookup env = platform::process_environment();
  const core::Clock& clock = core::system_clock();
  const DatabaseLocation location = locate_database(env);
  // One server per database file: a restart's old process may still be
  // stopping, so a start waits a while for it; another server that keeps the
  // file ends this start. Held until the process ends.
  const std::chrono::seconds lock_wait = start_lock_wait(env, storage::kDatabaseLockWait);
  // The lock is the file's, whatever path names it (a symbolic or a hard
  // link too), and it outlives the pool: declared before it.
  std::optional<storage::DatabaseLock> file_lock;
  const storage::DatabaseLock::OnWait on_lock_wait = [&](std::optional<pid_t> holder) {
    log.warn(
        "The database {} is held by another server ({}); waiting up to {} s for it "
        "to stop",
        location.file->string(),
        holder ? fmt::format("process {}", *holder) : std::string("another process"),
        lock_wait.count());
  };
  if (location.file) {
    auto locked = storage::DatabaseLock::acquire(*location.file, lock_wait, on_lock_wait);
    if (!locked) fatal("Failed to open the database", describe(locked.error()));
    file_lock.emplace(std::move(*locked));
  }
  // The database's own temporary folder, held like the file: what a killed
  // server of it left there (spooled bodies, half-built archives) goes now,
  // before anything new is written there; other servers' files are not in it.
  if (location.file) {
    if (auto claimed = platform::claim_temp_folder(*location.file); !claimed) {
      log.warn("Temporary files go to the system's temporary folder: {}", claimed.error());
    } else if (claimed->removed_entries > 0) {
      log.info("Removed {} temporary entries ({} bytes) an earlier server left in {}",
               claimed->removed_entries, claimed->removed_bytes, claimed->folder.string());
    }
  }
  if (location.file &&
      activate_pending_restore(*location.file, clock) == RestoreOutcome::RollbackFailed) {
    fatal("Failed to connect to database",
          "the live database was set aside for a restore and could not be put back (see the log)");
  }
  // The file now at the path: the restored one, before the pool opens it;
  // a new one once the pool has made it.
  const auto hold_current_file = [&] {
    if (!file_lock) return;
    if (auto held = file_lock->hold_current_file(lock_wait, on_lock_wait); !held) {
      fatal("Failed to open the database", describe(held.error()));
    }
  };
  hold_current_file();

  auto pool = storage::connect_database(location.url);
  if (!pool) fatal("Failed to connect to database", describe(pool.error()));
  hold_current_file();

  if (auto migrated = storage::migrate(**pool, lock_wait); !migrated) {
    fatal("Failed to apply the database schema", describe(migrated.error()));
  }
  storage::FirstAdminOptions admin;
  admin.admin_password = env_text(env, "ADMIN_PASSWORD");
  admin.single_user_requested = single_user_requested(env);
  admin.loopback_bind = bind_is_loopback(env);
  admin.database_url = location.url;
  storage::FirstAdminOutcome seeded;
  {
    auto conn = (*pool)->acquire();
    if (!conn) fatal("Failed to create default company", describe(conn.error()));
    auto outcome = storage::seed_database(**conn, admin, lock_wait);
    if (!outcome) fatal(outcome.error().message, describe(outcome.error()));
    seeded = *outcome;
  }
  name_marks_without_days(**pool);

  LoopInputs inputs;
  inputs.db = *pool;
  inputs.db_file = location.file.value_or(std::filesystem::path());
  inputs.master_key = master_key(location, **pool);
  // Secret settings (the SMTP password among them) open under the same key.
  storage::set_secret_settings_key(inputs.master_key);
  if (inputs.master_key) {
    if (auto sealed = storage::seal_clear_secret_settings(**pool); !sealed) {
      log.warn("Could not seal stored secret settings: {}", sealed.error().display());
    }
    if (auto sealed = identity::seal_clear_totp_secrets(**pool); !sealed) {
      log.warn("Could not seal stored TOTP secrets: {}", sealed.error().display());
    }
  }
  tallvane::companies::install_email_seams();
  tallvane::approvals::install_approval_engine();
  tallvane::checks::install_booking_checks();
  inputs.clock = &clock;
  const auto integrations = integration_context(*pool, inputs.master_key, std::move(connectors));
  inputs.integrations = integrations;
  inputs.sweeps = std::make_shared<const LoopSweeps>(LoopSweeps::server());
  BackgroundLoops loops(server_loops(), inputs);

  api::AppState state = api::make_app_state(*pool, seeded.single_user, clock);
  state.loopback_bind = admin.loopback_bind;
  state.integrations = integrations;
  if (seeded.single_user) {
    log.info("Single-user mode enabled (TALLVANE_SINGLE_USER): login screen will be bypassed");
  }
  api::ApiApplication api_app = api::build_api_application(std::move(state));
  http::Handler app =
      compose_application(std::move(api_app.router), resolve_app_folders(env, executable_dir));

  auto address = listen_address(env);
  if (!address) fatal(kInvalidBindMessage, address.error());
  announce(*address);
  http::ServerOptions options;
  options.address = address->ip.text;
  options.port = address->port;
  options.max_connections = http::connection_cap_for(descriptors);
  log.info("Open-file limit {}: at most {} connections at once", descriptors,
           options.max_connections);
  api::set_api_body_rules(options, compose_upload_admission(std::move(api_app.upload_admission)));
  options.park = std::move(api_app.park);
  options.hold_body = std::move(api_app.hold_body);
  options.ask_admission = std::move(api_app.ask_admission);
  options.hold_answer = std::move(api_app.hold_answer);
  http::Server server(options, std::move(app));
  if (auto bound = server.start(); !bound) fatal("Failed to bind address", bound.error());
  // What a stop left is cleared while the server serves: a company whose
  // long write is being set back has its writes refused by the guard
  // meanwhile, every other company is served.
  std::jthread recovery([db = *pool] { recover_after_stop(*db); });

  int received = 0;
  sigwait(&signals, &received);
  log.info("Received {} — shutting down", received == SIGINT ? "SIGINT" : "SIGTERM");
  server.stop();
  loops.stop();
  return 0;
}

}  // namespace tallvane::web
