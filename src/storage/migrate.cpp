#include "storage/migrate.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "storage/db.hpp"
#include "storage/integrity.hpp"
#include "storage/lock_wait.hpp"
#include "storage/long_write.hpp"
#include "storage/schema_scripts.hpp"
#include "storage/sql_split.hpp"

namespace tallvane::storage {

namespace {

core::log::Logger& migrate_log() {
  static core::log::Logger& logger = core::log::get("tallvane::storage");
  return logger;
}

// The script that moves users and approvers from roles to groups. Its two
// membership statements (by position) run only while approval_rules still
// has approver_role, that is, in the start that converts the database: run
// later, they would put back into a group a user whom an administrator had
// removed from every group of a company.
constexpr int kRoleConversionScript = 53;
constexpr std::array<std::size_t, 2> kRoleMembershipStatements = {2, 3};

constexpr std::size_t kLoggedStatementChars = 200;

// Rows of each index that ANALYZE samples during the schema run.
constexpr int kAnalysisRowLimit = 1000;

std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Length in bytes of a white-space character (Unicode White_Space) at the
// start of `s`, or 0.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  static constexpr std::array<std::string_view, 19> kWide = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
      "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
      "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (const auto w : kWide) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

std::size_t trailing_space(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    const std::string_view tail = s.substr(s.size() - len);
    const auto lead = static_cast<unsigned char>(tail[0]);
    if ((lead & 0xC0) == 0x80) continue;  // not the start of a character
    return leading_space(tail) == len ? len : 0;
  }
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  while (const std::size_t n = leading_space(s)) s.remove_prefix(n);
  while (const std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

// The first `max_chars` characters, never cut inside a UTF-8 sequence.
std::string_view first_chars(std::string_view s, std::size_t max_chars) {
  std::size_t bytes = 0;
  for (std::size_t chars = 0; chars < max_chars && bytes < s.size(); ++chars) {
    bytes += utf8_sequence_length(static_cast<unsigned char>(s[bytes]));
  }
  return s.substr(0, std::min(bytes, s.size()));
}

bool contains_ascii_case_insensitive(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && lower(haystack[i + k]) == lower(needle[k])) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

bool roles_still_to_convert(const std::function<Result<bool>()>& probe) {
  auto r = probe();
  // When the column cannot be looked at, leave the conversion to run: its
  // statements are harmless when the data is already in groups.
  return r ? *r : true;
}

using Executor = std::function<Result<void>(std::string_view)>;

// Whether the run's transaction is gone after a failed statement: some
// errors (a full disk, an I/O error, a trigger's ROLLBACK) roll back all that
// was applied so far, and the statements after it would run on their own.
using RolledBack = std::function<bool()>;

// The built-in account rules are seeded only by the start that creates their
// tables: a seed rule a user deleted stays deleted until the defaults are
// restored on request, rather than coming back at every start.
constexpr int kAccountRuleSeedScript = 16;

Result<MigrationReport> run_scripts(const Executor& execute,
                                    const std::function<Result<bool>()>& approver_role_exists,
                                    const std::function<Result<bool>()>& account_rules_exist,
                                    const RolledBack& rolled_back) {
  MigrationReport report;
  for (const SchemaScript& script : SCHEMA_SCRIPTS) {
    const bool converting =
        script.number == kRoleConversionScript && roles_still_to_convert(approver_role_exists);
    bool account_rules_seeded = false;
    if (script.number == kAccountRuleSeedScript) {
      auto exists = account_rules_exist();
      // When the probe fails the seed runs: its rows are guarded against doubles.
      account_rules_seeded = exists && *exists;
    }
    const std::vector<std::string> statements = split_sql_statements(script.sql);
    for (std::size_t i = 0; i < statements.size(); ++i) {
      const std::string_view statement = trim_unicode(statements[i]);
      if (statement.empty()) continue;
      if (script.number == kRoleConversionScript && !converting &&
          std::find(kRoleMembershipStatements.begin(), kRoleMembershipStatements.end(), i) !=
              kRoleMembershipStatements.end()) {
        continue;
      }
      if (account_rules_seeded && statement.starts_with("INSERT")) continue;
      auto result = execute(statement);
      if (!result && rolled_back()) {
        migrate_log().error(
            "Migration statement FAILED and the schema transaction was rolled back: {}\n"
            "  statement: {}",
            result.error().message, first_chars(statement, kLoggedStatementChars));
        return fail(DomainError::storage(
            fmt::format("schema script {:03} failed and rolled back the schema update (the "
                        "database is as it was before this start): {}",
                        script.number, result.error().message)));
      }
      if (result) {
        ++report.executed;
      } else if (is_already_applied_error(result.error())) {
        ++report.skipped;
        migrate_log().debug("Migration statement skipped (already applied): {}",
                            result.error().message);
      } else {
        // The update is whole or not at all: no start runs on a schema
        // without one of its statements.
        migrate_log().error(
            "Migration statement FAILED (not an 'already applied' error — check the schema); "
            "the schema update is rolled back: {}\n  statement: {}",
            result.error().message, first_chars(statement, kLoggedStatementChars));
        return fail(DomainError::storage(
            fmt::format("schema script {:03} failed, so the schema update was rolled back (the "
                        "database is as it was before this start): {}",
                        script.number, result.error().message)));
      }
    }
  }
  return report;
}

Result<bool> has_approver_role(Connection& conn) {
  auto row = conn.query_one(
      "SELECT 1 FROM pragma_table_info('approval_rules') WHERE name = 'approver_role'");
  if (!row) return fail(row.error());
  return row->has_value();
}

Result<bool> has_account_rule_tables(Connection& conn) {
  auto row = conn.query_one(
      "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'account_suggestion_rules'");
  if (!row) return fail(row.error());
  return row->has_value();
}

}  // namespace

bool is_already_applied_error(const DomainError& error) {
  const std::string text =
      error.kind == DomainError::Kind::Storage ? error.message : error.display();
  static constexpr std::array<std::string_view, 6> kPhrases = {
      "duplicate column name", "already exists", "duplicate",
      "no such column",        "no such table",  "no such index"};
  for (const auto phrase : kPhrases) {
    if (contains_ascii_case_insensitive(text, phrase)) return true;
  }
  return false;
}

namespace {

// BEGIN IMMEDIATE, asked again while another connection holds the write
// lock, until `lock_wait` has passed; says once what it waits for.
Result<void> begin_schema_transaction(Connection& conn, std::chrono::milliseconds lock_wait) {
  const auto seconds = std::chrono::duration<double>(lock_wait).count();
  auto begun = run_when_unlocked(
      conn, lock_wait,
      [&] {
        migrate_log().warn(
            "Waiting for the database's write lock to update the schema (another connection "
            "holds it); up to {:.1f} s",
            seconds);
      },
      [&] { return conn.execute_once("BEGIN IMMEDIATE"); });
  if (begun || !met_a_lock(begun.error())) return begun;
  return fail(DomainError::storage(fmt::format(
      "the schema update waited {:.1f} s for the database's write lock, which another "
      "connection holds; nothing was changed: {}",
      seconds, begun.error().message)));
}

Result<MigrationReport> run_migration(Connection& conn, bool own_tx) {
  // The update is whole whatever long write is registered: a statement left
  // out would leave a conversion half done, done again at the next start.
  if (auto passed = pass_long_write_guards(conn); !passed) {
    return fail(DomainError::storage(fmt::format(
        "the schema update could not pass the long-write guards, so it was rolled back: {}",
        passed.error().display())));
  }
  auto report = run_scripts([&](std::string_view sql) { return conn.execute_once(sql); },
                            [&] { return has_approver_role(conn); },
                            [&] { return has_account_rule_tables(conn); },
                            [&] { return !conn.in_transaction(); });
  if (!report) return report;
  if (auto ended = end_long_write_guard_pass(conn); !ended) {
    return fail(DomainError::storage(fmt::format(
        "the long-write guards could not be set back, so the schema update was rolled back: {}",
        ended.error().display())));
  }
  // The long-write guard of every company table, new ones included.
  if (auto guarded = ensure_long_write_guards(conn); !guarded) {
    migrate_log().error("Could not make the long-write guards: {}", guarded.error().display());
    return fail(DomainError::storage(fmt::format(
        "the long-write guards could not be made, so the schema update was rolled back: {}",
        guarded.error().display())));
  }
  if (own_tx) {
    if (auto c = conn.execute_once("COMMIT"); !c) return fail(c.error());
  }
  return report;
}

}  // namespace

Result<MigrationReport> migrate(Connection& conn, std::chrono::milliseconds lock_wait) {
  // The scripts refresh the planner's statistics at every start; read whole,
  // a large ledger would make that take seconds. Sampled, it takes
  // milliseconds and the planner chooses the same indexes.
  auto limit = conn.query_one("PRAGMA analysis_limit");
  const std::int64_t previous_limit = (limit && limit->has_value()) ? (*limit)->int64(0) : 0;
  (void)conn.query(fmt::format("PRAGMA analysis_limit = {}", kAnalysisRowLimit));

  // One transaction for the whole run: a failing statement only undoes itself
  // in SQLite, and one commit instead of hundreds keeps every start fast. It
  // runs in that transaction or not at all: never statement by statement.
  const bool own_tx = !conn.in_transaction();
  Result<MigrationReport> report = MigrationReport{};
  if (own_tx) {
    if (auto begun = begin_schema_transaction(conn, lock_wait); !begun) report = fail(begun.error());
  }
  if (report) report = run_migration(conn, own_tx);
  // Whatever failed is undone whole (a caller's own transaction is its to
  // end, without the guards' pass).
  if (!report && conn.in_transaction()) {
    if (own_tx) {
      (void)conn.execute_once("ROLLBACK");
    } else {
      (void)end_long_write_guard_pass(conn);
    }
  }
  (void)conn.query(fmt::format("PRAGMA analysis_limit = {}", previous_limit));
  if (!report) return report;
  verify_tenant_triggers(conn);
  return report;
}

Result<MigrationReport> migrate(Pool& pool, std::chrono::milliseconds lock_wait) {
  auto conn = pool.acquire();
  if (!conn) return fail(conn.error());
  return migrate(**conn, lock_wait);
}

}  // namespace tallvane::storage
