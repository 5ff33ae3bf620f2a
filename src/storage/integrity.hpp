// storage::integrity — the company-integrity check at start: every table in
// TENANT_TABLES must carry its trigger trg_<table>_company_fk, and no row may
// name a company that does not exist. It only reads and warns, never repairs
// or fails. Called by migrate() and start-up before other database users run.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tallvane::storage {

class Connection;
class Pool;

// The company-scoped tables whose rows must belong to an existing company,
// in the order the warnings come out. audit_log has a scan of its own; the
// few tables that have the trigger but are not listed are not scanned.
inline constexpr std::array<std::string_view, 52> TENANT_TABLES = {
    "transactions",
    "transaction_lines",
    "relations",
    "ledger_accounts",
    "journals",
    "fiscal_periods",
    "fiscal_years",
    "vat_codes",
    "booking_templates",
    "budgets",
    "documents",
    "annual_report_sections",
    "annual_report_section_accounts",
    "annual_report_texts",
    "api_keys",
    "fixed_assets",
    "mailbox_messages",
    "margin_goods",
    "margin_period_totals",
    "ocr_supplier_rules",
    "partner_profit_shares",
    "relation_bank_accounts",
    "stakeholders",
    "mailbox_filters",
    "anomaly_dismissals",
    "year_end_checklist",
    "mobile_captures",
    "time_entries",
    "integrations",
    "integration_events",
    "integration_runs",
    "relation_external_mappings",
    "psd2_consents",
    "analysis_dimensions",
    "analysis_values",
    "transaction_line_analysis",
    "saved_reports",
    "approval_rules",
    "approval_requests",
    "groups",
    "group_permissions",
    "user_groups",
    "pending_changes",
    "user_invites",
    "transaction_questions",
    "transaction_question_threads",
    "bank_match_rules",
    "settings",
    "sequences",
    "user_companies",
    "vat_return_mappings",
    "ob_rubriek_mapping",
};

// "trg_" + table + "_company_fk".
std::string company_trigger_name(std::string_view table);

// Warns once per listed table whose trigger is missing (by exact name). When
// the trigger list cannot be read, every table is reported.
void verify_tenant_triggers(Connection& conn);
void verify_tenant_triggers(Pool& pool);

// Counts, per listed table and for audit_log, the rows whose company_id names
// no company; warns for each table that has any and returns the total. A
// table whose count fails (for example a missing table) counts 0, silently.
std::uint64_t check_company_integrity(Connection& conn);
std::uint64_t check_company_integrity(Pool& pool);

}  // namespace tallvane::storage
