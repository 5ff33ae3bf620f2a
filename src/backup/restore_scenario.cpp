#include "backup/restore_scenario.hpp"

#include <utility>

#include <fmt/format.h>

#include "backup/scratch_database.hpp"
#include "core/timestamp.hpp"
#include "storage/company_build.hpp"
#include "storage/companies.hpp"
#include "storage/long_write.hpp"
#include "storage/long_write_wait.hpp"
#include "storage/tenant_copy.hpp"

namespace tallvane::backup {

namespace {

using storage::DomainError;

DomainError scenario_step_error(std::string_view step, const DomainError& cause) {
  // The refusal while a long write of the company runs is answered as it is.
  if (storage::is_long_write_refusal(cause)) {
    return cause;
  }
  return DomainError::storage(
      fmt::format("{}: {}", step, cause.message.empty() ? cause.display() : cause.message));
}

// Keeps `bak` attached for as long as it lives: detached again on every path,
// so the pooled connection never goes back with the backup hanging on it.
class AttachedBackup {
 public:
  explicit AttachedBackup(storage::Connection& conn) : conn_(conn) {}
  AttachedBackup(const AttachedBackup&) = delete;
  AttachedBackup& operator=(const AttachedBackup&) = delete;
  ~AttachedBackup() { (void)conn_.execute("DETACH DATABASE bak"); }

 private:
  storage::Connection& conn_;
};

}  // namespace

storage::Result<ScenarioRestore> restore_company_as_scenario(storage::Pool& pool,
                                                             const std::string& image,
                                                             std::string_view filename,
                                                             std::string_view source_id,
                                                             const core::Clock& clock) {
  auto copy = ScratchDatabase::write("tallvane_restore_scn", image);
  if (!copy) return std::unexpected(std::move(copy.error()));
  ScenarioRestore out;
  {
    // A backup taken while a long write of the company ran holds part of
    // it: set back in the copy first, as the sweep does at a full restore's
    // start. Another company's write is none of this copy's.
    auto own = storage::Connection::open(copy->path().string());
    if (!own) return std::unexpected(scenario_step_error("open backup", own.error()));
    auto undone = storage::set_back_long_writes_of_copy(**own, source_id);
    if (!undone) {
      return std::unexpected(scenario_step_error("set back long writes", undone.error()));
    }
    out.removed_bookings = std::move(undone->removed);
  }
  auto held = pool.acquire();
  if (!held) return std::unexpected(scenario_step_error("acquire", held.error()));
  storage::Connection& conn = **held;

  // The path travels as a bound value, never inside the statement text.
  if (auto attached = conn.execute("ATTACH DATABASE ?1 AS bak", {copy->path().string()});
      !attached) {
    return std::unexpected(scenario_step_error("attach backup", attached.error()));
  }
  AttachedBackup attachment(conn);

  auto source = conn.query_one("SELECT name FROM bak.companies WHERE id = ?1 LIMIT 1",
                               {std::string(source_id)});
  if (!source) return std::unexpected(scenario_step_error("backup companies", source.error()));
  if (!source->has_value()) {
    return std::unexpected(DomainError::validation(
        fmt::format("error.backup.source_company_not_in_backup|company={}", source_id)));
  }
  const std::string source_name = (*source)->str(0);

  out.parent_id = std::string(source_id);
  auto parent =
      conn.query_one("SELECT id FROM main.companies WHERE id = ?1 LIMIT 1", {out.parent_id});
  if (!parent || !parent->has_value()) {
    // Committed on its own, outside the copy's transaction.
    auto other = pool.acquire();
    if (!other) return std::unexpected(scenario_step_error("ensure parent", other.error()));
    if (auto made = storage::ensure_company(**other, out.parent_id, source_name); !made) {
      return std::unexpected(scenario_step_error("ensure parent", made.error()));
    }
  }

  const std::string stamp = core::format_civil(clock.now().to_civil(0), "%Y%m%d_%H%M%S");
  out.scenario_id = fmt::format("{}__bak_{}", out.parent_id, stamp);
  // Its writes are the new company's: none waits for a long write of the
  // company it is made from (whose snapshot refuses one instead).
  const storage::CompanyWriteScope writes_for(out.scenario_id);
  out.label = fmt::format("Backup {}", filename);
  const std::string name = fmt::format("{} \u2014 {}", source_name, out.label);
  const std::string note = fmt::format("Ge\u00efmporteerd uit backup-bestand {}", filename);
  const std::string created_at = clock.now().to_rfc3339();

  auto covered = storage::tenant_copy_triggers_covered(conn);
  if (!covered) return std::unexpected(scenario_step_error("triggers", covered.error()));
  const auto insert_company = [&]() -> storage::Result<std::int64_t> {
    return conn.execute(
        "INSERT INTO main.companies (id, name, parent_company_id, is_scenario, "
        "scenario_label, scenario_note, scenario_created_at, scenario_created_by) "
        "VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6, ?7)",
        {out.scenario_id, name, out.parent_id, out.label, note, created_at, std::string()});
  };
  const auto keep_counts = [&](std::vector<storage::TableCopyCount>& copied) {
    for (storage::TableCopyCount& count : copied) {
      out.rows_copied.emplace_back(std::move(count.table), count.rows);
    }
  };
  if (!*covered) {
    // A trigger the copy does not satisfy itself: the rows need their company
    // first, all in one transaction.
    auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
    if (!tx) return std::unexpected(scenario_step_error("begin", tx.error()));
    if (auto inserted = insert_company(); !inserted) {
      return std::unexpected(scenario_step_error("scenario-company", inserted.error()));
    }
    // The same copy as a scenario made from a live company, from the image.
    auto copied = storage::copy_company_tables(conn, "bak", source_id, out.scenario_id);
    if (!copied) {
      return std::unexpected(scenario_step_error(fmt::format("copy '{}'", copied.error().table),
                                                 copied.error().error));
    }
    keep_counts(*copied);
    if (auto committed = tx->commit(); !committed) {
      return std::unexpected(scenario_step_error("commit", committed.error()));
    }
    return out;
  }

  // In slices before the company row exists, as a scenario made from a live
  // company: other writers take their turn in between, and nothing shows
  // until the last short transaction inserts the row.
  const storage::ActiveCompanyBuild working(out.scenario_id);
  {
    auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
    if (!tx) return std::unexpected(scenario_step_error("begin", tx.error()));
    auto taken =
        conn.query_one("SELECT 1 FROM main.companies WHERE id = ?1", {out.scenario_id});
    if (!taken) return std::unexpected(scenario_step_error("scenario-company", taken.error()));
    if (*taken) {
      return std::unexpected(scenario_step_error(
          "scenario-company", DomainError::storage("UNIQUE constraint failed: companies.id")));
    }
    if (auto registered =
            storage::register_company_build(conn, out.scenario_id, "build", created_at);
        !registered) {
      return std::unexpected(scenario_step_error("scenario-company", registered.error()));
    }
    if (auto committed = tx->commit(); !committed) {
      return std::unexpected(scenario_step_error("begin", committed.error()));
    }
  }
  auto built = [&]() -> storage::Result<void> {
    auto copied = storage::copy_company_tables_in_slices(conn, "bak", source_id, out.scenario_id);
    if (!copied) {
      return std::unexpected(scenario_step_error(fmt::format("copy '{}'", copied.error().table),
                                                 copied.error().error));
    }
    keep_counts(*copied);
    auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
    if (!tx) return std::unexpected(scenario_step_error("commit", tx.error()));
    if (auto gone =
            conn.execute("DELETE FROM main.company_builds WHERE id = ?1", {out.scenario_id});
        !gone) {
      return std::unexpected(scenario_step_error("commit", gone.error()));
    }
    if (auto inserted = insert_company(); !inserted) {
      return std::unexpected(scenario_step_error("scenario-company", inserted.error()));
    }
    if (auto committed = tx->commit(); !committed) {
      return std::unexpected(scenario_step_error("commit", committed.error()));
    }
    return {};
  }();
  if (!built) {
    // Best effort: what is left stays registered for the sweep.
    (void)storage::remove_company_rows_in_slices(conn, out.scenario_id);
    return std::unexpected(std::move(built.error()));
  }
  return out;
}

}  // namespace tallvane::backup
