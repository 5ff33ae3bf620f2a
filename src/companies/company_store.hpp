// companies — the administrations of the installation: their list and
// details, creation, update and purge (the same service for the direct routes
// and approved changes), the accountant's workflow status, who sees which
// company, and the figures of the accountant's dashboard.
// Company `system` holds installation rows and `default` the installation's
// defaults and administrators: neither is created, changed or purged here.
// Thread-safety: stateless; REQUIRES the connection to be the caller's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "companies/company_records.hpp"
#include "core/date.hpp"
#include "storage/db.hpp"
#include "storage/long_write_reads.hpp"

namespace tallvane::companies {

inline constexpr std::string_view kSystemCompany = "system";
inline constexpr std::string_view kDefaultCompany = "default";

// One company of the list (never `system`), as stored.
struct CompanySummary {
  std::string id;
  std::string name;
  std::string created_at;
  std::optional<std::string> parent_company_id;
  bool is_scenario = false;
  std::optional<std::string> scenario_label;
  std::string workflow_status;  // "active" when none is stored
  std::optional<std::string> workflow_status_at;
  std::optional<std::string> workflow_note;
};

// Every company but `system`, real ones first, by name.
storage::Result<std::vector<CompanySummary>> list_companies(storage::Connection& conn);

struct CompanyDetails {
  std::string id;
  std::string name;
  std::optional<std::string> tax_ident;
  std::string tax_registration_country;  // "NL" when none is stored
  std::optional<std::string> street;
  std::optional<std::string> city;
  std::optional<std::string> postal_code;
  std::string country;  // "NL" when none is stored
  std::string created_at;
  std::optional<std::string> kvk_number;  // the setting company_kvk
};

// The company `id` (never `system`); none when there is no such company.
storage::Result<std::optional<CompanyDetails>> load_company(storage::Connection& conn,
                                                            const std::string& id);

// True when `id` may name a new company: 1..64 of letters, digits, '-', '_'.
bool is_valid_new_company_id(std::string_view id);

// The checks of a creation (trimmed id and name present, not `system`, an id
// within storage::check_new_identifier, a valid new id) as
// "error.company.*" validation errors, and the name within
// storage::check_text_bound.
storage::Result<void> check_company_create(const CreateCompanyBody& body);
// Every text of the change within storage::check_text_bound
// ("error.text_too_long" naming the member), the tax number within
// storage::kMaxTaxIdentText.
storage::Result<void> check_company_update(const UpdateCompanyBody& body);

// Creates the company with its groups and periods of `fiscal_year`, the
// creator (when known) as its administrator, after check_company_create.
storage::Result<void> create_company_record(storage::Connection& conn,
                                            const CreateCompanyBody& body, std::int32_t fiscal_year,
                                            const std::optional<std::string>& creator);

// Validation error for `system`, not found for an unknown id.
storage::Result<void> company_exists(storage::Connection& conn, const std::string& id);

// Writes the given fields of an existing company (blank texts become NULL,
// the KvK number a setting) in one transaction.
storage::Result<void> update_company_record(storage::Connection& conn, const std::string& id,
                                            const UpdateCompanyBody& body);

// Deletes every row of company `id` in every table with a company_id column,
// the company row last, in one transaction (a savepoint inside the caller's).
// No checks: the callers decide whether the company may go.
storage::Result<void> purge_company_data(storage::Connection& conn, const std::string& id);

// The purge of an approved company deletion: refuses `default` and an
// unknown company, then hides the company and registers its removal in the
// caller's transaction (hide_company_for_removal). The caller removes its
// rows after its commit (remove_company_rows_in_slices); what a stop leaves
// is the sweep's.
storage::Result<void> purge_company_record(storage::Connection& conn, const std::string& id);

// Deletes the company row of `id` and registers its removal
// (company_builds), in the caller's transaction or one of its own: the
// company is gone for every reader at once, and no company of that id can be
// made until its rows are removed (remove_company_rows_in_slices, or the
// sweep after a failure or a stop).
storage::Result<void> hide_company_for_removal(storage::Connection& conn, const std::string& id);

// The rows of the main tables a purge deletes, by their Dutch label.
struct PurgedCount {
  std::string_view label;
  std::int64_t rows = 0;
};

// Counts the company's rows in the main tables, hides the company (one short
// transaction), then deletes every row with its company_id in slices, other
// writers taking their turn in between. A failure there is answered; the
// company stays hidden and the rows it left are the sweep's. The caller has refused `system` and
// `default`. REQUIRES: no transaction open on `conn`.
storage::Result<std::vector<PurgedCount>> purge_company_counted(storage::Connection& conn,
                                                                const std::string& id);

// True for exactly the eight statuses the companies table accepts.
bool is_workflow_status(std::string_view status);

// Sets the accountant's progress status of company `id`, when and by whom,
// with a note; an unknown status is a validation error, an unknown company
// not found.
storage::Result<void> set_workflow_status(storage::Connection& conn, const std::string& id,
                                          const std::string& status, const std::string& at,
                                          const std::optional<std::string>& user,
                                          const std::optional<std::string>& note);

// The companies linked to the user and those in whose own `Admin` group he
// is (an installation administrator sees every company: the caller knows).
storage::Result<std::unordered_set<std::string>> companies_linked_to_user(storage::Connection& conn,
                                                                          std::string_view user_id);

struct ReviewCounts {
  std::int64_t open = 0;
  std::int64_t question = 0;
  std::int64_t approved = 0;
  std::int64_t total = 0;
};

// One line of the accountant's dashboard: a company's figures, or, while a
// long write holds it, that write in their place.
struct DashboardCompany {
  std::string id;
  std::string name;
  std::optional<ReviewCounts> review;
  std::string workflow_status;  // "active" when none is stored
  std::optional<std::string> workflow_status_at;
  std::optional<std::string> workflow_note;
  std::optional<std::int64_t> minutes_this_month;
  std::optional<storage::CompanyHeldByLongWrite> held_by;
};

// Every real company but `system` (of `only`, when given), by name, with its
// review counts and the minutes of time entries dated in `month` ("%Y-%m"; a
// failed read of the minutes counts as none anywhere), all read in one
// snapshot with the long writes' registrations: a company a write holds
// there (running or stopped) is listed without figures and with that write
// (storage::companies_held_by_long_writes), so no figure shows part of a
// write and no company's write takes the others away.
// REQUIRES: no transaction open on `conn`.
storage::Result<std::vector<DashboardCompany>> dashboard_companies(
    storage::Connection& conn, const std::string& month,
    const std::optional<std::unordered_set<std::string>>& only = std::nullopt);

// Days from `today` to the first deadline on or after it among 30 April,
// 31 July and 31 October of its year and 31 January of the next (0 on a
// deadline day); none when no deadline can be formed.
std::optional<std::int64_t> days_until_vat_deadline(const core::Date& today);

}  // namespace tallvane::companies
