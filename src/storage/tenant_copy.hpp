// storage::tenant_copy — how a company's rows are copied into a new company
// (a what-if scenario made from a live company, or one restored from a backup
// image attached as another schema). Every table with a `company_id` column
// is classified here, beside TENANT_TABLES: a table missing from
// kTenantCopyClasses is a fault a test catches, so a new table is never
// copied, or left behind, by accident.
// One routine does the copy for both callers: one INSERT ... SELECT per
// table inside the caller's transaction, in the order of its primary key;
// rows keyed by an id of their own
// get new ids through a temporary mapping, and the rows that point at them
// are re-pointed in the same statements.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/db.hpp"

namespace tallvane::storage {

enum class TenantCopy {
  AsIs,          // keyed by company_id + its own key: copied with company_id replaced
  NewTextId,     // globally unique text id: a new UUID per row
  NewIntegerId,  // integer id of the whole table: new ids above the largest
  Catalogue,     // settings: only the keys is_scenario_copied_setting allows
  Never,         // mail, integrations, documents, staging, approvals, users, keys, audit
};

struct TenantTableClass {
  std::string_view table;
  TenantCopy copy;
  // A column pointing at a table copied with new ids, re-pointed to the new
  // id; rows whose target is not copied are left out. Empty: none.
  std::string_view repoint_column = {};
  std::string_view repoint_table = {};
};

// In copying order: every table after the tables its rows point at. The
// never-copied tables follow, in name order.
inline constexpr std::array<TenantTableClass, 63> kTenantCopyClasses = {{
    {"settings", TenantCopy::Catalogue},
    {"ledger_accounts", TenantCopy::AsIs},
    {"journals", TenantCopy::AsIs},
    {"fiscal_years", TenantCopy::AsIs},
    {"fiscal_periods", TenantCopy::AsIs},
    {"vat_codes", TenantCopy::AsIs},
    {"vat_rate_periods", TenantCopy::NewIntegerId},
    {"ob_rubriek_mapping", TenantCopy::AsIs},
    {"vat_return_mappings", TenantCopy::AsIs},
    {"relations", TenantCopy::AsIs},
    {"relation_bank_accounts", TenantCopy::AsIs},
    {"transactions", TenantCopy::AsIs},
    {"transaction_lines", TenantCopy::AsIs},
    {"revaluation_lines", TenantCopy::AsIs},
    {"analysis_dimensions", TenantCopy::AsIs},
    {"analysis_values", TenantCopy::AsIs},
    {"transaction_line_analysis", TenantCopy::AsIs},
    {"budgets", TenantCopy::AsIs},
    {"annual_report_texts", TenantCopy::AsIs},
    {"annual_report_sections", TenantCopy::NewIntegerId},
    {"annual_report_section_accounts", TenantCopy::AsIs, "section_id", "annual_report_sections"},
    {"margin_goods", TenantCopy::NewTextId},
    {"margin_period_totals", TenantCopy::AsIs},
    {"fixed_assets", TenantCopy::NewTextId},
    {"stakeholders", TenantCopy::NewTextId},
    {"partner_profit_shares", TenantCopy::NewIntegerId, "stakeholder_id", "stakeholders"},
    {"saved_reports", TenantCopy::AsIs},
    {"sequences", TenantCopy::AsIs},
    {"account_exclusion_rules", TenantCopy::Never},
    {"account_suggestion_rules", TenantCopy::Never},
    {"anomaly_dismissals", TenantCopy::Never},
    {"api_keys", TenantCopy::Never},
    {"approval_requests", TenantCopy::Never},
    {"approval_rules", TenantCopy::Never},
    {"audit_log", TenantCopy::Never},
    {"bank_match_rules", TenantCopy::Never},
    {"bank_staging_lines", TenantCopy::Never},
    {"booking_templates", TenantCopy::Never},
    {"documents", TenantCopy::Never},
    {"group_permissions", TenantCopy::Never},
    {"groups", TenantCopy::Never},
    {"integration_events", TenantCopy::Never},
    {"integration_runs", TenantCopy::Never},
    {"integrations", TenantCopy::Never},
    {"mailbox_filters", TenantCopy::Never},
    {"mailbox_messages", TenantCopy::Never},
    {"mobile_captures", TenantCopy::Never},
    {"ocr_supplier_rules", TenantCopy::Never},
    {"pending_changes", TenantCopy::Never},
    {"psd2_consents", TenantCopy::Never},
    {"relation_external_mappings", TenantCopy::Never},
    {"settlement_line_claims", TenantCopy::Never},
    {"time_entries", TenantCopy::Never},
    {"transaction_authors", TenantCopy::Never},
    {"transaction_question_threads", TenantCopy::Never},
    {"transaction_questions", TenantCopy::Never},
    {"user_companies", TenantCopy::Never},
    {"user_groups", TenantCopy::Never},
    {"user_invites", TenantCopy::Never},
    {"user_recap_state", TenantCopy::Never},
    {"vat_return_status", TenantCopy::Never},
    {"xaf_imports", TenantCopy::Never},
    {"year_end_checklist", TenantCopy::Never},
}};

// The class of `table`, or nullptr when it is not classified.
const TenantTableClass* tenant_copy_class(std::string_view table);

// Whether a company's setting `key` goes into its copy: never a sealed
// secret, an installation-wide or administrator-only key, nor the company's
// own mail switches, recipients and markers; its name, numbers and check
// switches do.
bool is_scenario_copied_setting(std::string_view key);

// Whether `trigger` on the copied table `table` is one the copy satisfies by
// itself (a company check, a derived column it writes, an update it never
// makes). Only while every trigger on the copied tables is, the copy runs
// with the connection's triggers off.
bool is_tenant_copy_covered_trigger(std::string_view table, std::string_view trigger);

// Whether every trigger of the live schema and the connection's temporary
// one, but those on never-copied tables, is covered: then the copy runs with
// the triggers off.
Result<bool> tenant_copy_triggers_covered(Connection& conn);

// Whether every foreign key of a copied table is one the copy satisfies by
// itself: onto a table copied with its keys, through company_id among its
// columns, or the column it re-points onto a table copied with new ids. Only
// then the copy in slices runs with the foreign keys off.
Result<bool> tenant_copy_foreign_keys_covered(Connection& conn);

struct TableCopyCount {
  std::string table;
  std::int64_t rows = 0;
};

struct TableCopyFailure {
  std::string table;
  DomainError error;
};

// Copies every copied table's rows of `source_id` from schema
// `source_schema` ("main", or an attached backup image such as "bak") into
// main under `target_id`, in the order of kTenantCopyClasses. Only the live
// table's columns that the source table also has are written; a table the
// source lacks counts 0. Triggers are off while it runs when every trigger
// on the copied tables is covered (is_tenant_copy_covered_trigger); then a
// derived column the source lacks is written by the copy. REQUIRES: a transaction open on `conn` and the
// target company row inserted; `source_schema` is one of the two names the
// callers use, never request input. The temporary id mapping is dropped
// again before returning.
std::expected<std::vector<TableCopyCount>, TableCopyFailure> copy_company_tables(
    Connection& conn, std::string_view source_schema, std::string_view source_id,
    std::string_view target_id);

// The same copy a slice at a time, for a company built before its row
// exists: the source company's rows are first read in one snapshot into temp
// tables of this connection (no write turn held meanwhile), then written in
// batches by rowid (a table keyed by ids of its own mapped a batch at a time),
// IMMEDIATE transactions of a few tens of milliseconds each (WriteSlices), so
// other writers get the turn in between, with the foreign keys off while
// tenant_copy_foreign_keys_covered holds. REQUIRES: no transaction open on
// `conn`; `target_id` registered in company_builds as a build and without a
// company row; every trigger covered (tenant_copy_triggers_covered), since
// the company checks would refuse its rows. A failure leaves the slices
// already committed: the caller removes them (remove_company_rows_in_slices).
std::expected<std::vector<TableCopyCount>, TableCopyFailure> copy_company_tables_in_slices(
    Connection& conn, std::string_view source_schema, std::string_view source_id,
    std::string_view target_id);

}  // namespace tallvane::storage
