// collaboration workbench — the accountant's operations over many client
// companies at once: one workflow status for a list of companies, and the
// annual reports of up to 50 companies as one ZIP archive with a summary.
// The caller has checked the caller's access to every listed company.
// Thread-safety: stateless; each call uses the caller's connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "annual_report/report_data.hpp"
#include "core/clock.hpp"
#include "exports/zip_archive.hpp"
#include "storage/db.hpp"

namespace tallvane::collaboration {

inline constexpr std::size_t kBulkReportLimit = 50;

struct BulkWorkflowFailure {
  std::string company_id;  // as sent
  std::string error_key;   // "error.company.not_found" or "error.workbench.scenario_excluded"
};

struct BulkWorkflowOutcome {
  std::int64_t updated = 0;
  std::vector<BulkWorkflowFailure> failed;  // in list order
};

// The checks that come before any access check: an empty list
// ("error.workbench.no_clients_selected"), then a status outside the eight
// ("error.workflow.invalid_status|status=…", compared exactly).
storage::Result<void> check_bulk_workflow_request(const std::vector<std::string>& company_ids,
                                                  const std::string& status);

// Whether a company of that id exists (scenario copies included).
storage::Result<bool> workbench_company_exists(storage::Connection& conn, const std::string& id);

// Sets status, time `at`, `user` and `note` on every listed company that is
// neither unknown nor a scenario (an id listed twice is written twice), and
// writes the audit row (company `system`, `bulk_workflow_status`) in the same
// transaction: a failure changes no company and audits nothing. Refuses what
// check_bulk_workflow_request refuses.
storage::Result<BulkWorkflowOutcome> bulk_set_workflow_status(
    storage::Connection& conn, const std::vector<std::string>& company_ids,
    const std::string& status, const std::optional<std::string>& note,
    const std::optional<std::string>& user, const std::string& at);

// The checks that come before any access check: an empty list, then more than
// 50 ids ("error.workbench.bulk_limit_exceeded"; duplicates count).
storage::Result<void> check_bulk_report_request(const std::vector<std::string>& company_ids);

// One line of `_summary.json`.
struct BulkReportItem {
  std::string company_id;  // as sent
  std::string status;      // "included", "skipped" or "failed"
  std::string reason;      // skipped/failed: "scenario", "not_found", or the error's text
  std::string filename;    // included: the entry name
  std::size_t bytes = 0;   // included: the PDF's size
};

struct BulkReportArchive {
  exports::ZipFile archive;
  std::vector<BulkReportItem> items;
  std::string file_name;  // "jaarrekeningen-{year}.zip"
};

// The annual report of each listed company, in list order, as one archive:
// one PDF per company, then `_summary.json` (year, `generated_at` by `clock`,
// the items). A scenario or unknown company is skipped, a company whose
// look-up or report fails is `failed` with the error's text; only the archive
// failing as a whole fails the call. Writes the audit row (company `system`,
// `bulk_jaarrekening`) afterwards; a failure to write it is ignored. Each
// company is read in one read snapshot on a connection held only while it
// is read; the PDFs are printed and the archive written and compressed with
// no connection held, so the caller must hold none either.
storage::Result<BulkReportArchive> bulk_annual_report_archive(
    storage::Pool& pool, const core::Clock& clock,
    const std::vector<std::string>& company_ids, const annual_report::AnnualReportOptions& options);

// The entry name of a report: the nine characters " * / : < > ? \ | become
// "_", control characters are dropped.
std::string sanitize_archive_entry_name(std::string_view name);

}  // namespace tallvane::collaboration
