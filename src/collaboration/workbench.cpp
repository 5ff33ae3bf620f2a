/*
 * Runs one operation over a list of companies and reports the outcome per company. The workflow
 * change works in a single write transaction that also holds its audit row, so it is kept whole or
 * not at all. The report archive goes the other way: each company is read on its own short-lived
 * connection, its PDF is printed and added to the ZIP, and a failure there becomes an item of the
 * summary while the loop goes on. Both look up the scenario flag first, which also tells whether
 * the company exists.
 */
#include "collaboration/workbench.hpp"

#include <string_view>
#include <utility>

#include "annual_report/report_pdf.hpp"
#include "audit/audit_store.hpp"
#include "companies/company_store.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"
#include "exports/zip_archive.hpp"
#include "storage/long_write.hpp"

namespace tallvane::collaboration {

namespace {

using core::json::Json;
using storage::DomainError;

// Both operations span companies, so their audit rows are filed under this id and not under one of
// the listed companies.
constexpr std::string_view kWorkbenchAuditCompany = "system";

// Shared by both request checks, so an empty list gets the same error key from either operation.
storage::Result<void> refuse_empty_company_list(const std::vector<std::string>& company_ids) {
  if (company_ids.empty()) {
    return std::unexpected(DomainError::validation("error.workbench.no_clients_selected"));
  }
  return {};
}

// Whether the company is a scenario copy; none when there is no such company.
storage::Result<std::optional<bool>> workbench_scenario_flag(storage::Connection& conn,
                                                             const std::string& id) {
  // Three outcomes: an error when the query fails, an empty optional when no row matches, else the
  // flag. A NULL flag reads as an ordinary company.
  auto row = conn.query_one("SELECT COALESCE(is_scenario, 0) FROM companies WHERE id = ?1", {id});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<bool>();
  return std::optional<bool>((**row).int64(0) != 0);
}

// The writer's own words, without the variant's "Storage error: " prefix.
std::string workbench_zip_message(const DomainError& error) {
  return error.message.empty() ? error.display() : error.message;
}

// An included item carries its file name and size, any other its reason; the members that do not
// apply are left out of the JSON.
Json bulk_report_item_json(const BulkReportItem& item) {
  Json j = Json::object();
  j["company_id"] = item.company_id;
  j["status"] = item.status;
  if (item.status == "included") {
    j["filename"] = item.filename;
    j["bytes"] = static_cast<std::int64_t>(item.bytes);
  } else {
    j["reason"] = item.reason;
  }
  return j;
}

}  // namespace

// The list is checked first, so an empty list with a bad status is answered as an empty list.
storage::Result<void> check_bulk_workflow_request(const std::vector<std::string>& company_ids,
                                                  const std::string& status) {
  if (auto ok = refuse_empty_company_list(company_ids); !ok) return ok;
  if (!companies::is_workflow_status(status)) {
    return std::unexpected(
        DomainError::validation("error.workflow.invalid_status|status=" + status));
  }
  return {};
}

storage::Result<bool> workbench_company_exists(storage::Connection& conn, const std::string& id) {
  auto flag = workbench_scenario_flag(conn, id);
  if (!flag) return std::unexpected(std::move(flag.error()));
  return flag->has_value();
}

// Unknown and scenario companies are noted in `failed` and the loop goes on; a database error ends
// the call before the commit, so the companies already handled are not changed either. Example:
// one ordinary, one scenario and one unknown id give `updated` 1 and two failures, and the audit
// text ends in "count=1 failed=2".
storage::Result<BulkWorkflowOutcome> bulk_set_workflow_status(
    storage::Connection& conn, const std::vector<std::string>& company_ids,
    const std::string& status, const std::optional<std::string>& note,
    const std::optional<std::string>& user, const std::string& at) {
  if (auto ok = check_bulk_workflow_request(company_ids, status); !ok) {
    return std::unexpected(ok.error());
  }
  // Immediate takes SQLite's write lock at the start, so no other writer can change a company
  // between its flag look-up and its update.
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  BulkWorkflowOutcome out;
  for (const std::string& id : company_ids) {
    auto scenario = workbench_scenario_flag(conn, id);
    if (!scenario) return std::unexpected(std::move(scenario.error()));
    if (!*scenario) {
      out.failed.push_back({id, "error.company.not_found"});
      continue;
    }
    if (**scenario) {
      out.failed.push_back({id, "error.workbench.scenario_excluded"});
      continue;
    }
    // The refusals that belong to one company are handled above; an error here ends the whole
    // batch.
    if (auto ok = companies::set_workflow_status(conn, id, status, at, user, note); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    ++out.updated;
  }
  // Built after the loop because it carries the final counts, and inserted before the commit so
  // that the change and its record stand or fall together.
  audit::AuditRecord record{std::string(kWorkbenchAuditCompany),
                            user,
                            "bulk_workflow_status",
                            "company",
                            std::to_string(out.updated),
                            "status=" + status + " count=" + std::to_string(out.updated) +
                                " failed=" + std::to_string(out.failed.size())};
  if (auto ok = audit::insert_audit_record(conn, record); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = tx->commit(); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

storage::Result<void> check_bulk_report_request(const std::vector<std::string>& company_ids) {
  if (auto ok = refuse_empty_company_list(company_ids); !ok) return ok;
  if (company_ids.size() > kBulkReportLimit) {
    return std::unexpected(DomainError::validation("error.workbench.bulk_limit_exceeded"));
  }
  return {};
}

// Works on bytes. For example "A/B: 2024.pdf" becomes "A_B_ 2024.pdf". Different names can end up
// equal, which the archive loop checks for.
std::string sanitize_archive_entry_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Unsigned, because a signed char would make the bytes of multi-byte characters negative and
    // the next test would drop them.
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) continue;
    // U+0080..U+009F, the second block of control characters, in UTF-8.
    if (c == 0xC2 && i + 1 < name.size()) {
      // C2 85 is a control character and both bytes go; C2 A9 (©) is not, so C2 falls through and
      // is kept with the byte after it.
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    switch (c) {
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|':
        out.push_back('_');
        break;
      default:
        // Other bytes are copied as they are, which keeps multi-byte UTF-8 characters whole.
        out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

namespace {

// What one company of the archive needs from the database, read in one
// snapshot; `skip` set when the company is left out.
struct BulkReportRead {
  std::optional<std::string> skip;  // "scenario" or "not_found"
  core::json::Json document;
};

// An unknown or scenario company is a successful read with `skip` set; an error means that the
// look-up or the computation failed. The caller turns the first into "skipped" and the second into
// "failed".
storage::Result<BulkReportRead> read_bulk_report_company(
    storage::Pool& pool, const core::Clock& clock, const std::string& id,
    const annual_report::AnnualReportOptions& options) {
  // Declared before the snapshot and so destroyed after it: the transaction ends before the
  // connection is given up.
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto snapshot = storage::Tx::begin(**conn);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  BulkReportRead out;
  auto scenario = workbench_scenario_flag(**conn, id);
  if (!scenario) return std::unexpected(std::move(scenario.error()));
  if (!*scenario) {
    out.skip = "not_found";
    return out;
  }
  if (**scenario) {
    out.skip = "scenario";
    return out;
  }
  // A long write of the company shows part of itself until it ends: the
  // company's item fails naming it.
  if (auto quiet = storage::refuse_while_long_write(**conn, id); !quiet) {
    return std::unexpected(std::move(quiet.error()));
  }
  auto document = annual_report::compute_annual_report_data(**conn, clock, id, options);
  if (!document) return std::unexpected(std::move(document.error()));
  // The document is handed out by value, so the caller can print it once the connection is gone.
  out.document = std::move(*document);
  return out;
}

}  // namespace

storage::Result<BulkReportArchive> bulk_annual_report_archive(
    storage::Pool& pool, const core::Clock& clock,
    const std::vector<std::string>& company_ids,
    const annual_report::AnnualReportOptions& options) {
  // Repeated here, so the limit also holds for a caller that did not run the check itself.
  if (auto ok = check_bulk_report_request(company_ids); !ok) return std::unexpected(ok.error());
  auto writer = exports::ZipWriter::create();
  if (!writer) return std::unexpected(std::move(writer.error()));
  std::vector<BulkReportItem> items;
  for (const std::string& id : company_ids) {
    // Starts as "skipped", so the skip branch only has to fill in the reason.
    BulkReportItem item{id, "skipped", "", "", 0};
    // The connection goes back before the PDF is printed.
    auto read = read_bulk_report_company(pool, clock, id, options);
    if (!read) {
      item.status = "failed";
      item.reason = read.error().display();
    } else if (read->skip) {
      item.reason = *read->skip;
    } else if (auto pdf = annual_report::print_annual_report_pdf(read->document, clock, id, options);
               !pdf) {
      item.status = "failed";
      item.reason = pdf.error().display();
    } else {
      const std::string name = sanitize_archive_entry_name(pdf->file_name);
      // Two reports can share a name after cleaning: "A/B.pdf" and "A:B.pdf" both become
      // "A_B.pdf". The first keeps it, the second is reported as failed.
      if (writer->contains(name)) {
        item.status = "failed";
        item.reason = "zip-entry: an entry named " + name + " is already in the archive";
      } else if (auto added = writer->add(name, pdf->bytes); !added) {
        item.status = "failed";
        item.reason = "zip-write: " + workbench_zip_message(added.error());
      } else {
        item.status = "included";
        item.filename = name;
        item.bytes = pdf->bytes.size();
      }
    }
    items.push_back(std::move(item));
  }
  // Written after the last company, since it lists the outcome of each one.
  Json summary = Json::object();
  summary["fiscal_year"] = options.fiscal_year;
  summary["generated_at"] = clock.now_rfc3339();
  Json listed = Json::array();
  for (const BulkReportItem& item : items) listed.push_back(bulk_report_item_json(item));
  summary["items"] = std::move(listed);
  (void)writer->add("_summary.json", core::json::dump_pretty(summary));
  auto finished = writer->finish();
  if (!finished) {
    return std::unexpected(
        DomainError::storage("zip finish: " + workbench_zip_message(finished.error())));
  }
  // `count` is the number of ids sent, with skipped and failed ones included.
  const audit::AuditRecord record{std::string(kWorkbenchAuditCompany),
                                  std::nullopt,
                                  "bulk_jaarrekening",
                                  "company",
                                  std::to_string(options.fiscal_year),
                                  "year=" + std::to_string(options.fiscal_year) +
                                      " count=" + std::to_string(company_ids.size())};
  if (auto conn = pool.acquire(); conn) (void)audit::insert_audit_record(**conn, record);
  return BulkReportArchive{std::move(*finished), std::move(items),
                           "jaarrekeningen-" + std::to_string(options.fiscal_year) + ".zip"};
}

}  // namespace tallvane::collaboration
