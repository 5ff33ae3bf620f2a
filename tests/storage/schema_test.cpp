// The schema after every script has run: each table with its columns in
// order (type, NOT NULL, default), every named index, the company triggers,
// the seed rows, and the rules the tables themselves enforce.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db_test_util.hpp"
#include "storage/db.hpp"
#include "storage/integrity.hpp"
#include "storage/long_write.hpp"
#include "storage/migrate.hpp"
#include "storage/schema_scripts.hpp"
#include "storage/sql_split.hpp"

namespace tallvane::storage {
namespace {

using test_db::count;
using test_db::exec;
using test_db::failure;
using test_db::open_db;
using test_db::TempDir;
using test_db::text;

// Columns in table order: "name TYPE [NN] [= default]", separated by " | ".
struct ExpectedTable {
  std::string_view name;
  // In "country TEXT NN = 'NL'" the parts are name, type, NOT NULL and default. The default is
  // written the way SQLite reports it, quotes included: = '' means a default of empty text, while
  // no = part means no default. Neither separator, \" | \" or \" = \", may appear inside a name or
  // type, since parse_columns cuts the text at them.
  std::string_view columns;
};

// One index that a script creates by name. The indexes SQLite makes by itself for a PRIMARY KEY or
// UNIQUE rule are not listed; the test leaves them out of its comparison.
struct ExpectedIndex {
  std::string_view name;
  // The table the index must sit on, compared with tbl_name in sqlite_master.
  std::string_view table;
  // The indexed columns, joined with a comma and a space, in index order. The order counts: an
  // index on company_id, date serves a search by company, but one on date, company_id does not
  // serve it in the same way.
  std::string_view columns;
  // True when the index itself refuses duplicates, that is, when it was made with CREATE UNIQUE
  // INDEX.
  bool unique;
  // True when the index has a WHERE clause and so covers only some rows. Only the presence of the
  // clause is compared, not its condition.
  bool partial;
};

// clang-format off
const ExpectedTable kTables[] = {
    {"companies",
     "id TEXT | name TEXT NN | tax_registration_country TEXT NN = 'NL' | "
     "tax_ident TEXT | street TEXT | city TEXT | postal_code TEXT | "
     "country TEXT NN = 'NL' | created_at TEXT NN = datetime('now') | "
     "parent_company_id TEXT | is_scenario INTEGER NN = 0 | scenario_label TEXT | "
     "scenario_note TEXT | scenario_created_at TEXT | scenario_created_by TEXT | "
     "workflow_status TEXT NN = 'active' | workflow_status_at TEXT | "
     "workflow_status_by TEXT | workflow_note TEXT"},
    {"settings",
     "company_id TEXT NN | key TEXT NN | value TEXT NN | description TEXT"},
    {"sequences",
     "company_id TEXT NN | name TEXT NN | value INTEGER NN = 0"},
    {"ledger_accounts",
     "company_id TEXT NN | id TEXT NN | description TEXT NN | account_type TEXT NN | "
     "created_at TEXT NN = datetime('now') | updated_at TEXT NN = datetime('now') | "
     "category TEXT | rgs_code TEXT"},
    {"journals",
     "company_id TEXT NN | id TEXT NN | description TEXT NN | journal_type TEXT NN | "
     "created_at TEXT NN = datetime('now')"},
    {"fiscal_years",
     "company_id TEXT NN | year INTEGER NN | start_date TEXT NN | end_date TEXT NN | "
     "closed INTEGER NN = 0 | created_at TEXT NN = datetime('now')"},
    {"fiscal_periods",
     "company_id TEXT NN | fiscal_year INTEGER NN | period_number INTEGER NN | "
     "description TEXT NN | start_date TEXT NN | end_date TEXT NN | "
     "status TEXT NN = 'Open'"},
    {"transactions",
     "company_id TEXT NN | id INTEGER NN | journal_id TEXT NN | description TEXT NN | "
     "period_number INTEGER NN | fiscal_year INTEGER NN | date TEXT NN | "
     "created_at TEXT NN = datetime('now') | updated_at TEXT NN = datetime('now') | "
     "currency TEXT NN = 'EUR' | exchange_rate TEXT | reverses_id INTEGER | "
     "review_status TEXT NN = 'open' | review_note TEXT | reviewed_at TEXT | "
     "reviewed_by TEXT | is_posted INTEGER NN = 1 | is_private INTEGER NN = 0"},
    {"transaction_lines",
     "company_id TEXT NN | transaction_id INTEGER NN | line_nr INTEGER NN | "
     "account_id TEXT NN | doc_ref TEXT | effective_date TEXT NN | "
     "description TEXT NN | amount TEXT NN | debit_credit TEXT NN | "
     "relation_id TEXT | invoice_ref TEXT | base_amount TEXT | booking_date TEXT"},
    {"relations",
     "company_id TEXT NN | id TEXT NN | name TEXT NN | contact TEXT | "
     "telephone TEXT | fax TEXT | email TEXT | website TEXT | commerce_nr TEXT | "
     "tax_registration_country TEXT NN = 'NL' | tax_ident TEXT | "
     "street_address_street TEXT NN = '' | street_address_city TEXT NN = '' | "
     "street_address_postal_code TEXT NN = '' | "
     "street_address_country TEXT NN = 'NL' | postal_address_street TEXT | "
     "postal_address_city TEXT | postal_address_postal_code TEXT | "
     "postal_address_country TEXT | created_at TEXT NN = datetime('now') | "
     "updated_at TEXT NN = datetime('now')"},
    {"relation_bank_accounts",
     "company_id TEXT NN | relation_id TEXT NN | account_nr TEXT NN | bank_id TEXT"},
    {"vat_codes",
     "company_id TEXT NN | id TEXT NN | description TEXT NN | rate TEXT NN = '0' | "
     "to_pay_account_id TEXT | to_claim_account_id TEXT | "
     "created_at TEXT NN = datetime('now')"},
    {"vat_rate_periods",
     "id INTEGER NN | company_id TEXT NN | vat_code_id TEXT NN | rate TEXT NN | "
     "valid_from TEXT NN | valid_to TEXT | description TEXT"},
    {"ob_rubriek_mapping",
     "company_id TEXT NN | rubriek TEXT NN | account_id TEXT NN | "
     "description TEXT NN = ''"},
    {"vat_return_mappings",
     "company_id TEXT NN | rubriek TEXT NN | account_id TEXT NN | "
     "description TEXT NN = ''"},
    {"vat_return_status",
     "id INTEGER NN | company_id TEXT NN | fiscal_year INTEGER NN | "
     "period_type TEXT NN | period_number INTEGER NN | "
     "filed_at TEXT NN = datetime('now') | filed_by TEXT | reference TEXT | "
     "period_start TEXT | period_end TEXT"},
    {"currencies",
     "code TEXT | name TEXT NN | symbol TEXT NN = '' | decimals INTEGER NN = 2 | "
     "active INTEGER NN = 1"},
    {"exchange_rates",
     "id INTEGER NN | from_currency TEXT NN | to_currency TEXT NN = 'EUR' | "
     "rate TEXT NN | date TEXT NN"},
    {"users",
     "id TEXT | username TEXT NN | password_hash TEXT NN | display_name TEXT NN | "
     "role TEXT NN | active INTEGER NN = 1 | created_at TEXT NN = datetime('now') | "
     "failed_login_attempts INTEGER NN = 0 | locked_until TEXT | email TEXT | "
     "totp_secret TEXT | totp_enabled INTEGER NN = 0 | locale TEXT NN = 'nl-NL' | "
     "totp_pending_secret TEXT"},
    {"user_companies",
     "user_id TEXT NN | company_id TEXT NN"},
    {"sessions",
     "id TEXT | user_id TEXT NN | created_at TEXT NN = datetime('now') | "
     "expires_at TEXT NN | verified INTEGER NN = 1"},
    {"api_keys",
     "id TEXT | name TEXT NN | key_hash TEXT NN | user_id TEXT NN | "
     "company_id TEXT NN | active INTEGER NN = 1 | "
     "created_at TEXT NN = datetime('now') | key_prefix TEXT"},
    {"password_reset_tokens",
     "token TEXT | user_id TEXT NN | expires_at TEXT NN | used INTEGER NN = 0 | "
     "created_at TEXT NN = datetime('now')"},
    {"oauth_providers",
     "id TEXT | name TEXT NN | enabled INTEGER NN = 0 | issuer_url TEXT NN | "
     "client_id TEXT NN | client_secret TEXT NN | "
     "scopes TEXT NN = 'openid email profile' | auto_create_users INTEGER NN = 0 | "
     "default_role TEXT NN = 'Boekhouder' | created_at TEXT NN = datetime('now')"},
    {"oauth_user_links",
     "provider_id TEXT NN | subject TEXT NN | user_id TEXT NN | email TEXT | "
     "linked_at TEXT NN = datetime('now')"},
    {"permissions",
     "key TEXT NN | namespace TEXT NN | description TEXT NN = ''"},
    {"groups",
     "id TEXT NN | company_id TEXT NN | name TEXT NN | description TEXT NN = '' | "
     "is_system INTEGER NN = 0 | created_at TEXT NN = datetime('now') | "
     "updated_at TEXT NN = datetime('now')"},
    {"group_permissions",
     "company_id TEXT NN | group_id TEXT NN | permission_key TEXT NN"},
    {"user_groups",
     "company_id TEXT NN | user_id TEXT NN | group_id TEXT NN | "
     "assigned_at TEXT NN = datetime('now')"},
    {"user_invites",
     "token TEXT | company_id TEXT NN | email TEXT NN | display_name TEXT NN | "
     "group_ids_json TEXT NN = '[]' | invited_by TEXT | expires_at TEXT NN | "
     "used_at TEXT | created_at TEXT NN = datetime('now')"},
    {"audit_log",
     "id INTEGER NN | company_id TEXT NN | timestamp TEXT NN = datetime('now') | "
     "user_id TEXT | action TEXT NN | entity_type TEXT NN | entity_id TEXT NN | "
     "details TEXT | ip_address TEXT"},
    {"user_recap_state",
     "user_id TEXT NN | company_id TEXT NN | last_seen_at TEXT NN = datetime('now')"},
    {"documents",
     "id TEXT | company_id TEXT NN | transaction_id INTEGER | filename TEXT NN | "
     "mime_type TEXT NN | size_bytes INTEGER NN | data BLOB NN | "
     "uploaded_at TEXT NN = datetime('now') | uploaded_by TEXT | storage_path TEXT"},
    {"mailbox_messages",
     "id INTEGER NN | company_id TEXT NN | imap_uid INTEGER NN | "
     "folder TEXT NN = 'INBOX' | sender TEXT NN = '' | subject TEXT NN = '' | "
     "received_at TEXT NN | attachment_count INTEGER NN = 0 | "
     "status TEXT NN = 'pending' | error_message TEXT | "
     "created_at TEXT NN = datetime('now') | source TEXT NN = 'imap' | "
     "imap_uid_validity INTEGER NN = 0 | body_text TEXT"},
    {"mailbox_attachments",
     "id INTEGER NN | message_id INTEGER NN | filename TEXT NN | "
     "content_type TEXT NN = 'application/octet-stream' | bytes BLOB NN"},
    {"mailbox_filters",
     "id INTEGER NN | company_id TEXT NN | name TEXT NN | enabled INTEGER NN = 1 | "
     "sender_pattern TEXT | subject_pattern TEXT | "
     "require_attachment TEXT NN = 'any' | sort_order INTEGER NN = 0 | "
     "created_at TEXT NN = datetime('now')"},
    {"mobile_captures",
     "mailbox_message_id INTEGER NN | company_id TEXT NN | amount TEXT | "
     "currency TEXT NN = 'EUR' | category TEXT | receipt_date TEXT | notes TEXT | "
     "captured_at TEXT NN = datetime('now') | captured_by TEXT"},
    {"bank_profiles",
     "id TEXT | name TEXT NN | description TEXT | delimiter TEXT NN = ',' | "
     "has_header INTEGER NN = 1 | date_column INTEGER NN = 0 | "
     "date_format TEXT NN = '%Y-%m-%d' | amount_column INTEGER NN = 1 | "
     "description_column INTEGER NN = 2 | counterparty_name_column INTEGER | "
     "counterparty_iban_column INTEGER | reference_column INTEGER | "
     "amount_is_signed INTEGER NN = 1 | credit_debit_column INTEGER | "
     "is_builtin INTEGER NN = 0 | created_at TEXT NN = datetime('now') | "
     "own_account_column INTEGER | description_titles TEXT"},
    {"bank_staging_lines",
     "id INTEGER NN | company_id TEXT NN | imported_at TEXT NN = datetime('now') | "
     "statement_date TEXT NN | amount TEXT NN | debit_credit TEXT NN | "
     "description TEXT NN = '' | counterparty_name TEXT | counterparty_iban TEXT | "
     "bank_account_iban TEXT | suggested_account_id TEXT | "
     "suggested_relation_id TEXT | suggested_invoice_ref TEXT | "
     "status TEXT NN = 'unbooked' | booked_transaction_id INTEGER | booked_at TEXT | "
     "dedup_hash TEXT NN | entry_reference TEXT | currency TEXT | suggested_open_items TEXT"},
    {"bank_match_rules",
     "id TEXT | company_id TEXT NN | name TEXT NN | enabled INTEGER NN = 1 | "
     "priority INTEGER NN = 100 | counterparty_iban_pattern TEXT | "
     "counterparty_name_pattern TEXT | description_pattern TEXT | amount_min TEXT | "
     "amount_max TEXT | direction TEXT NN = 'any' | target_account_id TEXT NN | "
     "target_relation_id TEXT | target_vat_code TEXT | "
     "confidence_override TEXT NN = '0.95' | note TEXT | "
     "created_at TEXT NN = datetime('now') | updated_at TEXT NN = datetime('now') | "
     "match_mode TEXT NN = 'like'"},
    {"booking_templates",
     "id TEXT | company_id TEXT NN | name TEXT NN | description TEXT | "
     "journal_id TEXT NN | lines TEXT NN | is_recurring INTEGER NN = 0 | "
     "recurrence_interval TEXT | last_used TEXT | "
     "created_at TEXT NN = datetime('now') | relation_id TEXT | match_iban TEXT | "
     "match_name_contains TEXT | next_run_date TEXT | last_run_date TEXT | "
     "recurring_day INTEGER = 1 | last_booked_run_date TEXT"},
    {"ocr_supplier_rules",
     "company_id TEXT NN | supplier_pattern TEXT NN | account_id TEXT NN | "
     "vat_rate INTEGER | relation_id TEXT | times_used INTEGER NN = 1 | "
     "last_used_at TEXT NN = datetime('now') | dismissed_at TEXT"},
    {"account_suggestion_rules",
     "id INTEGER NN | scope TEXT NN = 'global' | company_id TEXT | prefix TEXT NN | "
     "account_type TEXT NN = 'any' | section_label TEXT NN | "
     "priority INTEGER NN = 0 | notes TEXT | created_at TEXT NN = datetime('now')"},
    {"account_exclusion_rules",
     "id INTEGER NN | scope TEXT NN = 'global' | company_id TEXT | "
     "match_type TEXT NN | pattern TEXT NN | target_scope TEXT NN = 'pl_all' | "
     "notes TEXT | created_at TEXT NN = datetime('now')"},
    {"annual_report_sections",
     "id INTEGER NN | company_id TEXT NN | parent TEXT NN | "
     "sort_order INTEGER NN = 0 | label TEXT NN | show_detail INTEGER NN = 1 | "
     "calculated INTEGER NN = 0 | calculated_formula TEXT | "
     "created_at TEXT NN = datetime('now')"},
    {"annual_report_section_accounts",
     "section_id INTEGER NN | company_id TEXT NN | account_id TEXT NN | "
     "sub_label TEXT | sort_order INTEGER NN = 0"},
    {"annual_report_texts",
     "company_id TEXT NN | key TEXT NN | value TEXT NN | "
     "updated_at TEXT NN = datetime('now')"},
    {"stakeholders",
     "id TEXT | company_id TEXT NN | name TEXT NN | role TEXT NN = 'partner' | "
     "share_pct TEXT NN = '100.00' | capital_account_id TEXT | "
     "current_account_id TEXT | interest_rate_pct TEXT = '0' | "
     "sort_order INTEGER NN = 0 | created_at TEXT NN = datetime('now')"},
    {"fixed_assets",
     "id TEXT | company_id TEXT NN | description TEXT NN | category TEXT | "
     "purchase_date TEXT NN | purchase_price TEXT NN | "
     "depreciation_method TEXT NN = 'linear' | depreciation_years INTEGER NN = 5 | "
     "asset_account_id TEXT | accumulated_depreciation_account_id TEXT | "
     "expense_account_id TEXT | disposed_date TEXT | residual_value TEXT NN = '0' | "
     "notes TEXT | created_at TEXT NN = datetime('now')"},
    {"partner_profit_shares",
     "id INTEGER NN | company_id TEXT NN | stakeholder_id TEXT NN | "
     "fiscal_year INTEGER NN | share_pct TEXT NN | "
     "fixed_interest_amount TEXT NN = '0' | notes TEXT | "
     "created_at TEXT NN = datetime('now') | updated_at TEXT NN = datetime('now')"},
    {"budgets",
     "company_id TEXT NN | fiscal_year INTEGER NN | account_id TEXT NN | "
     "month INTEGER NN | amount TEXT NN | note TEXT | "
     "updated_at TEXT NN = datetime('now')"},
    {"margin_goods",
     "id TEXT | company_id TEXT NN | description TEXT NN | purchase_date TEXT NN | "
     "purchase_price TEXT NN | purchase_relation_id TEXT | "
     "purchase_transaction_id INTEGER | sale_date TEXT | sale_price TEXT | "
     "sale_relation_id TEXT | sale_transaction_id INTEGER | "
     "status TEXT NN = 'in_stock' | category TEXT NN = 'general' | "
     "created_at TEXT NN = datetime('now')"},
    {"margin_period_totals",
     "company_id TEXT NN | fiscal_year INTEGER NN | period_number INTEGER NN | "
     "total_purchases TEXT NN = '0' | total_sales TEXT NN = '0' | "
     "margin TEXT NN = '0' | vat_on_margin TEXT NN = '0'"},
    {"analysis_dimensions",
     "id TEXT NN | company_id TEXT NN | code TEXT NN | name TEXT NN | "
     "description TEXT | icon TEXT | sort_order INTEGER NN = 0 | "
     "active INTEGER NN = 1 | created_at TEXT NN = datetime('now') | "
     "updated_at TEXT NN = datetime('now')"},
    {"analysis_values",
     "id TEXT NN | company_id TEXT NN | dimension_id TEXT NN | code TEXT NN | "
     "name TEXT NN | description TEXT | parent_id TEXT | status TEXT NN = 'active' | "
     "start_date TEXT | end_date TEXT | lead_user_id TEXT | budget_amount TEXT | "
     "created_at TEXT NN = datetime('now') | updated_at TEXT NN = datetime('now')"},
    {"transaction_line_analysis",
     "company_id TEXT NN | transaction_id INTEGER NN | line_nr INTEGER NN | "
     "dimension_id TEXT NN | value_id TEXT NN"},
    {"saved_reports",
     "id TEXT NN | company_id TEXT NN | name TEXT NN | description TEXT | "
     "report_type TEXT NN = 'ledger' | config_json TEXT NN = '{}' | "
     "visibility TEXT NN = 'private' | owner_user_id TEXT | "
     "created_at TEXT NN = datetime('now') | updated_at TEXT NN = datetime('now') | "
     "chart_type TEXT NN = 'none' | pinned_dashboard INTEGER NN = 0"},
    {"year_end_checklist",
     "company_id TEXT NN | fiscal_year INTEGER NN | step_key TEXT NN | "
     "completed_at TEXT | completed_by TEXT | marked_na INTEGER NN = 0 | notes TEXT"},
    {"anomaly_dismissals",
     "company_id TEXT NN | transaction_id INTEGER NN | anomaly_type TEXT NN | "
     "dismissed_at TEXT NN = datetime('now') | dismissed_by TEXT"},
    {"time_entries",
     "id INTEGER NN | company_id TEXT NN | user_id TEXT | action TEXT NN | "
     "minutes INTEGER NN | note TEXT | entry_date TEXT NN | "
     "created_at TEXT NN = datetime('now')"},
    {"transaction_questions",
     "id INTEGER NN | company_id TEXT NN | transaction_id INTEGER NN | "
     "author_user_id TEXT NN | author_display_name TEXT NN | author_role TEXT NN | "
     "body TEXT NN | created_at TEXT NN = datetime('now')"},
    {"transaction_question_threads",
     "company_id TEXT NN | transaction_id INTEGER NN | status TEXT NN = 'open' | "
     "last_message_at TEXT NN = datetime('now') | last_message_by_role TEXT | "
     "resolved_by TEXT | resolved_at TEXT"},
    {"integrations",
     "id TEXT | company_id TEXT NN | provider TEXT NN | name TEXT NN | "
     "enabled INTEGER NN = 1 | sandbox INTEGER NN = 0 | "
     "credentials_encrypted BLOB NN | config_json TEXT NN = '{}' | "
     "sync_journal_id TEXT | sync_interval_minutes INTEGER NN = 15 | "
     "last_sync_at TEXT | last_sync_status TEXT | last_sync_error TEXT | "
     "last_cursor TEXT | created_at TEXT NN | updated_at TEXT NN | "
     "sync_lease_owner TEXT | sync_lease_until TEXT"},
    {"integration_events",
     "id TEXT | integration_id TEXT NN | company_id TEXT NN | provider TEXT NN | "
     "external_id TEXT NN | event_type TEXT NN | transaction_id TEXT | "
     "payload_json TEXT NN | processed_at TEXT NN | match_confidence TEXT | "
     "match_reasons_json TEXT | suggested_lines_json TEXT | matched_invoice_id TEXT | "
     "matched_relation_id TEXT | match_status TEXT"},
    {"integration_runs",
     "id TEXT | integration_id TEXT NN | company_id TEXT NN | started_at TEXT NN | "
     "finished_at TEXT | status TEXT NN | events_processed INTEGER NN = 0 | "
     "error TEXT | trigger TEXT NN = 'scheduled'"},
    {"relation_external_mappings",
     "id TEXT | company_id TEXT NN | relation_id TEXT NN | source TEXT NN | "
     "external_id TEXT NN | integration_id TEXT | last_synced_at TEXT NN | "
     "created_at TEXT NN = datetime('now')"},
    {"psd2_consents",
     "id TEXT | company_id TEXT NN | integration_id TEXT NN | provider TEXT NN | "
     "bank_id TEXT NN | external_consent_id TEXT | state TEXT NN | "
     "status TEXT NN = 'pending' | expires_at TEXT | "
     "created_at TEXT NN = datetime('now') | updated_at TEXT NN = datetime('now') | "
     "error TEXT"},
    {"settlement_line_claims",
     "staging_line_id INTEGER | company_id TEXT NN | event_id TEXT NN | claimed_at TEXT NN"},
    {"approval_rules",
     "id TEXT NN | company_id TEXT NN | name TEXT NN | trigger_json TEXT NN = '{}' | "
     "mode TEXT NN = 'soft' | enabled INTEGER NN = 1 | sort_order INTEGER NN = 0 | "
     "created_at TEXT NN = datetime('now') | updated_at TEXT NN = datetime('now') | "
     "approver_group_id TEXT"},
    {"approval_requests",
     "id TEXT NN | company_id TEXT NN | transaction_id INTEGER NN | rule_id TEXT NN | "
     "mode TEXT NN = 'soft' | status TEXT NN = 'pending' | decided_by TEXT | "
     "decided_at TEXT | decision_reason TEXT | created_at TEXT NN = datetime('now') | "
     "required_group_id TEXT | pending_change_id TEXT | requested_by TEXT | "
     "superseded INTEGER NN = 0"},
    {"pending_changes",
     "id TEXT NN | company_id TEXT NN | entity_type TEXT NN | operation TEXT NN | "
     "entity_id TEXT | payload_json TEXT NN = '{}' | requested_by TEXT | "
     "requested_at TEXT NN = datetime('now') | status TEXT NN = 'pending' | "
     "decided_at TEXT | decided_by TEXT | decision_reason TEXT | base_fingerprint TEXT"},
    {"revaluation_lines",
     "company_id TEXT NN | transaction_id INTEGER NN | line_nr INTEGER NN | currency TEXT NN"},
    {"transaction_authors",
     "company_id TEXT NN | transaction_id INTEGER NN | user_id TEXT NN | role TEXT NN | "
     "written_at TEXT NN = datetime('now')"},
    {"xaf_imports",
     "company_id TEXT NN | sha256 TEXT NN | fiscal_year INTEGER NN | "
     "imported_at TEXT NN = datetime('now')"},
    {"company_builds", "id TEXT NN | kind TEXT NN | started_at TEXT NN"},
    {"long_writes",
     "id TEXT NN | company TEXT NN | kind TEXT NN | "
     "started_at TEXT NN = strftime('%Y-%m-%d %H:%M:%S', 'now') | stopped TEXT | writing INTEGER NN = 0 | owner TEXT | beat_at INTEGER"},
    {"long_write_undo",
     "id INTEGER | write_id TEXT NN | table_name TEXT NN | column_name TEXT | "
     "row_key INTEGER NN | row_keys TEXT | old_value BLOB | named_by TEXT NN = 'rowid' | "
     "row_name TEXT | left_digest INTEGER"},
    {"long_write_resolves", "write_id TEXT NN | state TEXT NN"},
    {"long_write_resolve_kept", "write_id TEXT NN | name TEXT NN"},
    {"long_write_resolve_numbers", "write_id TEXT NN | first INTEGER NN | last INTEGER NN"},
};

// Every named index of the finished schema, compared in both directions, so a script that adds,
// drops or changes one needs the same change here. An index can be both unique and partial, as
// idx_psd2_consents_unique_active is: it then refuses duplicates only among the rows that its
// condition covers.
const ExpectedIndex kIndexes[] = {
    {"idx_companies_parent", "companies", "parent_company_id", false, true},
    {"idx_companies_workflow_status", "companies", "workflow_status", false, false},
    {"idx_ledger_type", "ledger_accounts", "company_id, account_type", false, false},
    {"idx_ledger_category", "ledger_accounts", "company_id, category", false, false},
    {"idx_transactions_period", "transactions", "company_id, fiscal_year, period_number", false, false},
    {"idx_transactions_dated", "transactions", "company_id, date, is_posted, id, journal_id", false, false},
    {"idx_transactions_journal_year", "transactions", "company_id, journal_id, fiscal_year", false, false},
    {"idx_transactions_reverses", "transactions", "company_id, reverses_id", false, true},
    {"idx_transactions_review_status", "transactions", "company_id, review_status", false, false},
    {"idx_transactions_private", "transactions", "company_id, is_private", false, true},
    {"idx_transactions_unposted", "transactions", "company_id, fiscal_year", false, true},
    {"idx_transaction_lines_account", "transaction_lines", "company_id, account_id", false, false},
    {"idx_tl_invoice_ref", "transaction_lines", "company_id, invoice_ref", false, true},
    {"idx_tl_doc_ref", "transaction_lines", "company_id, doc_ref", false, true},
    {"idx_tl_report_lines", "transaction_lines", "company_id, transaction_id, line_nr, account_id, debit_credit, amount, base_amount, relation_id", false, false},
    {"idx_tl_with_relation_dated", "transaction_lines", "company_id, relation_id, booking_date, account_id, debit_credit, transaction_id, amount", false, true},
    {"idx_transactions_id_date", "transactions", "company_id, id, date", false, false},
    {"idx_transactions_report", "transactions", "company_id, is_posted, fiscal_year, id, date, journal_id, period_number", false, false},
    {"idx_transactions_opening", "transactions", "company_id, fiscal_year", false, true},
    {"idx_transactions_created", "transactions", "company_id, created_at, journal_id", false, false},
    {"idx_relations_name", "relations", "company_id, name", false, false},
    {"idx_vat_rate_periods", "vat_rate_periods", "company_id, vat_code_id, valid_from", false, false},
    {"idx_vat_return_status_period", "vat_return_status", "company_id, fiscal_year, period_type, period_number", true, false},
    {"idx_exchange_rates_lookup", "exchange_rates", "from_currency, to_currency, date", false, false},
    {"idx_sessions_expires", "sessions", "expires_at", false, false},
    {"idx_api_keys_prefix", "api_keys", "key_prefix", false, true},
    {"idx_group_permissions_group", "group_permissions", "company_id, group_id", false, false},
    {"idx_user_groups_user", "user_groups", "company_id, user_id", false, false},
    {"idx_user_invites_email", "user_invites", "email", false, false},
    {"idx_audit_timestamp", "audit_log", "company_id, timestamp", false, false},
    {"idx_audit_entity", "audit_log", "company_id, entity_type, entity_id", false, false},
    {"idx_documents_tx", "documents", "company_id, transaction_id", false, false},
    {"idx_mailbox_messages_company_status", "mailbox_messages", "company_id, status", false, false},
    {"idx_mailbox_received", "mailbox_messages", "company_id, received_at", false, false},
    {"idx_mailbox_created", "mailbox_messages", "company_id, created_at", false, false},
    {"idx_mailbox_attachments_msg", "mailbox_attachments", "message_id", false, false},
    {"idx_mailbox_filters_company", "mailbox_filters", "company_id, enabled", false, false},
    {"idx_mobile_captures_company", "mobile_captures", "company_id", false, false},
    {"idx_bank_staging_company_status", "bank_staging_lines", "company_id, status", false, false},
    {"idx_bank_staging_dedup", "bank_staging_lines", "company_id, dedup_hash", true, false},
    {"idx_bank_staging_imported", "bank_staging_lines", "company_id, imported_at", false, false},
    {"idx_bank_match_rules_company", "bank_match_rules", "company_id, enabled, priority", false, false},
    {"idx_templates_relation", "booking_templates", "company_id, relation_id", false, false},
    {"idx_templates_iban", "booking_templates", "company_id, match_iban", false, false},
    {"idx_ocr_rules_company", "ocr_supplier_rules", "company_id", false, false},
    {"idx_ocr_supplier_rules_active", "ocr_supplier_rules", "company_id", false, true},
    {"idx_suggestion_rules_scope", "account_suggestion_rules", "scope, company_id, prefix", false, false},
    {"idx_suggestion_rules_lookup", "account_suggestion_rules", "account_type, prefix, priority", false, false},
    {"idx_exclusion_rules_scope", "account_exclusion_rules", "scope, company_id", false, false},
    {"idx_ar_sections_company", "annual_report_sections", "company_id, parent, sort_order", false, false},
    {"idx_stakeholders_company", "stakeholders", "company_id, sort_order", false, false},
    {"idx_fixed_assets_company", "fixed_assets", "company_id, category", false, false},
    {"idx_fixed_assets_dates", "fixed_assets", "company_id, purchase_date, disposed_date", false, false},
    {"idx_profit_shares_year", "partner_profit_shares", "company_id, fiscal_year", false, false},
    {"idx_profit_shares_stakeholder", "partner_profit_shares", "stakeholder_id, fiscal_year", false, false},
    {"idx_budgets_year", "budgets", "company_id, fiscal_year", false, false},
    {"idx_margin_goods_company", "margin_goods", "company_id, status", false, false},
    {"idx_margin_goods_sale", "margin_goods", "company_id, sale_date", false, false},
    {"idx_margin_goods_status_sale", "margin_goods", "company_id, status, sale_date, sale_price", false, false},
    {"idx_margin_goods_purchase", "margin_goods", "company_id, purchase_date, purchase_price", false, false},
    {"idx_analysis_dimensions_company", "analysis_dimensions", "company_id, sort_order", false, false},
    {"idx_analysis_values_dimension", "analysis_values", "company_id, dimension_id, status", false, false},
    {"idx_analysis_values_parent", "analysis_values", "company_id, parent_id", false, true},
    {"idx_tla_value_lines", "transaction_line_analysis", "company_id, value_id, transaction_id", false, false},
    {"idx_tla_dimension_lines", "transaction_line_analysis", "company_id, dimension_id, transaction_id, line_nr, value_id", false, false},
    {"idx_saved_reports_company", "saved_reports", "company_id, updated_at", false, false},
    {"idx_saved_reports_pinned", "saved_reports", "company_id, pinned_dashboard", false, true},
    {"idx_year_end_checklist_company_year", "year_end_checklist", "company_id, fiscal_year", false, false},
    {"idx_anomaly_dismissals_company", "anomaly_dismissals", "company_id", false, false},
    {"idx_time_entries_company_date", "time_entries", "company_id, entry_date", false, false},
    {"idx_time_entries_user", "time_entries", "user_id", false, false},
    {"idx_tx_questions_thread", "transaction_questions", "company_id, transaction_id, id", false, false},
    {"idx_tx_thread_status", "transaction_question_threads", "company_id, status, last_message_at", false, false},
    {"idx_integrations_company", "integrations", "company_id", false, false},
    {"idx_integrations_enabled", "integrations", "enabled, last_sync_at", false, false},
    {"idx_integration_events_company", "integration_events", "company_id, processed_at", false, false},
    {"idx_integration_events_integration", "integration_events", "integration_id, processed_at", false, false},
    {"idx_integration_events_transaction", "integration_events", "transaction_id", false, true},
    {"idx_integration_events_pending", "integration_events", "company_id, match_status, processed_at", false, true},
    {"idx_integration_events_invoice", "integration_events", "matched_invoice_id", false, true},
    {"idx_integration_runs_integration", "integration_runs", "integration_id, started_at", false, false},
    {"idx_relation_external_mappings_company", "relation_external_mappings", "company_id, source, last_synced_at", false, false},
    {"idx_relation_external_mappings_integration", "relation_external_mappings", "integration_id, last_synced_at", false, true},
    {"idx_psd2_consents_unique_active", "psd2_consents", "company_id, integration_id, bank_id", true, true},
    {"idx_psd2_consents_company", "psd2_consents", "company_id, status", false, false},
    {"idx_psd2_consents_state", "psd2_consents", "state", false, true},
    {"idx_settlement_line_claims_company", "settlement_line_claims", "company_id", false, false},
    {"idx_psd2_consents_expiry", "psd2_consents", "expires_at", false, true},
    {"idx_approval_rules_enabled", "approval_rules", "company_id, enabled, sort_order", false, true},
    {"idx_approval_requests_tx", "approval_requests", "company_id, transaction_id", false, false},
    {"idx_approval_requests_pending_change", "approval_requests", "company_id, pending_change_id", false, true},
    {"idx_approval_requests_pending", "approval_requests", "company_id, status, required_group_id", false, true},
    {"idx_pending_changes_pending", "pending_changes", "company_id, status, entity_type", false, true},
    {"idx_pending_changes_entity", "pending_changes", "company_id, entity_type, entity_id", false, false},
    {"idx_long_write_undo_write", "long_write_undo", "write_id", false, false},
};

// clang-format on

struct Column {
  std::string name;
  std::string type;
  // Stays false unless the text has NN after the type.
  bool not_null = false;
  // Keeps SQLite's own spelling, quotes included, and stays empty when the column has no default.
  std::string default_value;
};

// Strips spaces only, at both ends. For \"  id TEXT \" the first other character is at 2 and the
// last at 8, so 8 - 2 + 1 = 7 characters remain: \"id TEXT\". Text of nothing but spaces has no
// such position and gives an empty string, which is why first is tested before it is used in the
// sum.
std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(' ');
  const auto last = s.find_last_not_of(' ');
  return first == std::string_view::npos ? "" : std::string(s.substr(first, last - first + 1));
}

// Takes one column at a time off the front and reads it from the outside in: first the default at
// the end, then the name up to the first space, then NN behind the type. \"month INTEGER NN\"
// becomes the name month, the type INTEGER and not_null, with an empty default.
std::vector<Column> parse_columns(std::string_view columns) {
  std::vector<Column> out;
  while (!columns.empty()) {
    const auto bar = columns.find(" | ");
    // Without a further bar, bar is npos and substr returns all that is left, so the last column
    // needs no case of its own. The part is copied into a string, so it does not depend on the
    // view that the next statement moves on.
    std::string part = trim(columns.substr(0, bar));
    // Skips the three characters of the separator. After the last column the view becomes empty,
    // which ends the loop.
    columns = bar == std::string_view::npos ? std::string_view{} : columns.substr(bar + 3);
    Column c;
    // The default has to come off first because it may contain spaces itself: in \"scopes TEXT NN
    // = 'openid email profile'\" the text would otherwise not end in NN. Only the first \" = \" is
    // looked for, so the rest of the text belongs to the default, whatever it holds.
    if (const auto eq = part.find(" = "); eq != std::string::npos) {
      c.default_value = part.substr(eq + 3);
      part = part.substr(0, eq);
    }
    // A column name has no spaces, so the first one ends the name; what follows is the type with
    // an optional NN. Each column in the tables above has a type, so a space is always found.
    const auto sp = part.find(' ');
    c.name = part.substr(0, sp);
    std::string rest = part.substr(sp + 1);
    // The space before NN is part of the test and of the three characters cut off, so \"TEXT NN\"
    // leaves \"TEXT\" with no space behind it. A column that may be NULL, such as \"note TEXT\",
    // passes through unchanged.
    if (rest.ends_with(" NN")) {
      c.not_null = true;
      rest.resize(rest.size() - 3);
    }
    c.type = rest;
    out.push_back(c);
  }
  return out;
}

// Gives each test its own database file on which all scripts have run, so rows that one test
// changes or deletes are never seen by another.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = open_db(dir_.file("tallvane.db"));
    // A failed assertion in SetUp keeps the test body from running, so db() is not called without
    // a connection.
    ASSERT_TRUE(db_);
    // This is the first start, on an empty file. Tests that check what a later start does call
    // migrate again on the same connection.
    auto report = migrate(*db_);
    ASSERT_TRUE(report);
  }
  Connection& db() { return *db_; }

  // Declared before the connection on purpose: members are destroyed in reverse order, so the
  // database closes before its folder object goes.
  TempDir dir_;
  std::unique_ptr<Connection> db_;
};

// Looks at the embedded list itself and needs no database, hence no fixture. The totals are exact,
// so adding a script means changing the counts and the last number here.
TEST(SchemaScripts, AreEmbeddedInOrder) {
  ASSERT_EQ(SCHEMA_SCRIPTS.size(), 93u);
  std::size_t statements = 0;
  int previous = 0;
  for (const SchemaScript& s : SCHEMA_SCRIPTS) {
    SCOPED_TRACE(std::string(s.name));
    // Strictly greater refuses both a repeated number and one out of order. Gaps are allowed: 93
    // scripts reach up to number 123.
    EXPECT_GT(s.number, previous);
    EXPECT_NE(s.number, 58);  // there never was a script 058
    previous = s.number;
    // The name must open with the number in three digits, and stoi reads these as decimal in spite
    // of leading zeros, so \"012\" gives 12. This keeps the name and the number field from
    // drifting apart.
    EXPECT_EQ(std::stoi(std::string(s.name.substr(0, 3))), s.number);
    EXPECT_TRUE(s.sql.starts_with("--"));  // each opens with what it is for
    // The sum depends on the scripts and also on the splitter, so a semicolon cut in the wrong
    // place, for example inside a trigger body, changes the total.
    statements += split_sql_statements(s.sql).size();
  }
  // Together with the rising order, these two ends place every script number between 1 and 123.
  EXPECT_EQ(SCHEMA_SCRIPTS.front().number, 1);
  EXPECT_EQ(SCHEMA_SCRIPTS.back().number, 123);
  EXPECT_EQ(statements, 367u);
  // Scripts 003 to 006 end without a semicolon; their last statement still counts.
  for (const SchemaScript& s : SCHEMA_SCRIPTS) {
    // Only scripts 3, 4, 5 and 6 are looked at; they test that the splitter also returns what
    // stands after the last semicolon.
    if (s.number < 3 || s.number > 6) continue;
    const auto parts = split_sql_statements(s.sql);
    ASSERT_FALSE(parts.empty());
    // The last part has no semicolon and yet holds a CREATE TABLE. If the splitter dropped text at
    // the end that is not closed, the part found here would be an earlier one, or there would be
    // none.
    EXPECT_EQ(parts.back().find(';'), std::string::npos) << s.name;
    EXPECT_TRUE(parts.back().find("CREATE TABLE") != std::string::npos) << s.name;
  }
}

// Works in two directions: each table in the list is compared column by column, and then the names
// in the database are compared with the names in the list. The first finds a table that is gone or
// different, the second a table that the list does not know.
TEST_F(SchemaTest, EveryTableHasItsColumnsInOrder) {
  std::set<std::string> expected_names;
  for (const ExpectedTable& t : kTables) {
    SCOPED_TRACE(std::string(t.name));
    expected_names.insert(std::string(t.name));
    // The fields are read by position below: 0 name, 1 type, 2 NOT NULL, 3 default, 4 place in the
    // primary key. notnull is quoted because NOTNULL is also an operator in SQLite. The rows come
    // in table order, which is the order that the list uses.
    auto info =
        db().query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)",
                   {std::string(t.name)});
    ASSERT_TRUE(info);
    const auto expected = parse_columns(t.columns);
    // This has to stop the test on a difference, because the loop below uses one index for both
    // lists. A table that does not exist gives no rows instead of an error, so it is caught here
    // too.
    ASSERT_EQ(info->size(), expected.size());
    int pk_columns = 0;
    // Field 4 is 0 for a column outside the primary key and otherwise its place in the key,
    // counted from 1. Counting the values above 0 gives the width of the key, which the row id
    // test below needs.
    for (const Row& r : *info) pk_columns += r.int64(4) > 0 ? 1 : 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const Row& r = (*info)[i];
      const Column& c = expected[i];
      SCOPED_TRACE(c.name);
      EXPECT_EQ(r.str(0), c.name);
      EXPECT_EQ(r.str(1), c.type);
      // A column without a default gives NULL here, which has to read as empty text to match the
      // empty default_value. A default of empty text is reported as two quotes, so the two cases
      // stay apart.
      EXPECT_EQ(r.str(3), c.default_value);
      // An INTEGER PRIMARY KEY is the row id and can never be NULL, declared or not.
      const bool rowid_alias = c.type == "INTEGER" && r.int64(4) == 1 && pk_columns == 1;
      // For a row id the reported NOT NULL flag depends only on how the script was written, so
      // kTables may list it with or without NN. In a key of several columns pk_columns is above 1,
      // so an INTEGER column in it is still compared.
      if (!rowid_alias) {
        EXPECT_EQ(r.int64(2) != 0, c.not_null);
      }
    }
  }
  // Leaves out SQLite's own tables, such as sqlite_sequence, which appears by itself once a table
  // uses AUTOINCREMENT.
  auto actual = db().query(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  ASSERT_TRUE(actual);
  std::set<std::string> actual_names;
  for (const Row& r : *actual) actual_names.insert(r.str(0));
  EXPECT_EQ(actual_names, expected_names);
  // A set keeps each name once, so a table listed twice in kTables would bring this below 80.
  EXPECT_EQ(expected_names.size(), 80u);
}

// Compares every listed index with the database, then the names in the database with the list, so
// an index that was dropped and one that was added without an entry both fail.
TEST_F(SchemaTest, EveryNamedIndexExists) {
  std::set<std::string> expected_names;
  for (const ExpectedIndex& ix : kIndexes) {
    SCOPED_TRACE(std::string(ix.name));
    expected_names.insert(std::string(ix.name));
    // The table and the stored CREATE text come from sqlite_master; the columns follow from a
    // separate query, so they need not be picked out of the SQL.
    auto row =
        db().query_one("SELECT tbl_name, sql FROM sqlite_master WHERE type = 'index' AND name = ?1",
                       {std::string(ix.name)});
    // Two things can go wrong: the query itself fails, or it succeeds and finds no index of that
    // name. Both must stop the test before the row is read.
    ASSERT_TRUE(row && row->has_value());
    EXPECT_EQ((*row)->str(0), ix.table);
    const std::string sql = (*row)->str(1);
    // SQLite writes the opening words of the stored text itself, so the case and spacing used in
    // the script, or an IF NOT EXISTS, do not disturb this test.
    EXPECT_EQ(sql.starts_with("CREATE UNIQUE INDEX"), ix.unique);
    // What comes after the opening words is kept as the script wrote it. The condition is
    // therefore found only when WHERE is in capitals with a plain space on both sides, and a new
    // partial index has to be written that way.
    EXPECT_EQ(sql.find(" WHERE ") != std::string::npos, ix.partial);
    // seqno is the place of a column within the index, so the joined text also tells (a, b) from
    // (b, a).
    auto cols =
        db().query("SELECT name FROM pragma_index_info(?1) ORDER BY seqno", {std::string(ix.name)});
    ASSERT_TRUE(cols);
    std::string joined;
    // The first column gets no separator: company_id, then account_type, gives \"company_id,
    // account_type\", the spelling used in kIndexes.
    for (const Row& c : *cols) joined += (joined.empty() ? "" : ", ") + c.str(0);
    EXPECT_EQ(joined, ix.columns);
  }
  // The names that begin with sqlite_autoindex belong to PRIMARY KEY and UNIQUE rules inside the
  // tables. SQLite makes them itself, so they are not part of the list.
  auto actual = db().query(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex%'");
  ASSERT_TRUE(actual);
  std::set<std::string> actual_names;
  for (const Row& r : *actual) actual_names.insert(r.str(0));
  EXPECT_EQ(actual_names, expected_names);
}

// Puts every trigger in the database into one of three groups and compares each group with a full
// set of names. A trigger that belongs to none of them lands in the company group and fails there,
// so no new one can go unnoticed.
TEST_F(SchemaTest, CompanyTriggersCoverExactlyTheCompanyTables) {
  std::set<std::string> expected;
  // The names are built with the same function that is later applied to the table of each trigger
  // found, so the naming rule is not repeated here.
  for (const auto table : TENANT_TABLES) expected.insert(company_trigger_name(table));
  // These eight tables have a company trigger too and are added by name to those in TENANT_TABLES.
  // A ninth such table has to be added either here or there, and the count of 60 at the end
  // changes with it.
  for (const auto table :
       {"audit_log", "bank_staging_lines", "vat_return_status", "user_recap_state",
        "revaluation_lines", "transaction_authors", "xaf_imports", "settlement_line_claims"}) {
    expected.insert(company_trigger_name(table));
  }
  // The triggers that keep each line's copy of its booking's date, and the
  // one that keeps a company off the rows being built or removed under its id.
  const std::set<std::string> line_date_triggers = {
      "trg_transaction_lines_booking_date_insert", "trg_transaction_lines_booking_date_update",
      "trg_transactions_booking_date_lines", "trg_companies_not_while_built"};
  // The long-write guard: every company table's insert, update and delete
  // but the trail's, the company row's update and delete, and the insert,
  // update and delete of the installation's rates and currencies.
  std::set<std::string> expected_guards = {"trg_companies_long_write_guard_update",
                                           "trg_companies_long_write_guard_delete"};
  // Neither table has a company_id column, so the query below does not find them and their six
  // names are added by hand, for example trg_currencies_long_write_guard_delete.
  for (const char* table : {"exchange_rates", "currencies"}) {
    for (const char* op : {"insert", "update", "delete"}) {
      expected_guards.insert(std::string("trg_") + table + "_long_write_guard_" + op);
    }
  }
  // The tables that need guards are read from the schema itself: whichever has a company_id
  // column. A script that adds such a table without its three guard triggers therefore fails here,
  // with no list to keep up. The companies table is excluded by name and has its two guards listed
  // above.
  auto company_tables = db().query(
      "SELECT m.name FROM sqlite_master m WHERE m.type = 'table' AND m.name <> 'companies' AND "
      "EXISTS (SELECT 1 FROM pragma_table_info(m.name) c WHERE c.name = 'company_id')");
  ASSERT_TRUE(company_tables);
  for (const Row& t : *company_tables) {
    // audit_log has a company trigger but no guard, so rows can still be added to it while the
    // other tables are guarded.
    if (t.str(0) == "audit_log") continue;
    for (const char* op : {"insert", "update", "delete"}) {
      expected_guards.insert("trg_" + t.str(0) + "_long_write_guard_" + op);
    }
  }
  // A lower bound on the expected set. If the query found hardly any tables, the comparison at the
  // end would say little; more than 180 names means that it covers at least some sixty tables.
  EXPECT_GT(expected_guards.size(), 3 * 60u);
  auto rows = db().query("SELECT name, tbl_name FROM sqlite_master WHERE type = 'trigger'");
  ASSERT_TRUE(rows);
  std::set<std::string> actual;
  std::set<std::string> others;
  std::set<std::string> guards;
  for (const Row& r : *rows) {
    // Guards are taken out first and the date triggers after them, so that only the company
    // triggers reach the name check at the end of the loop.
    if (is_long_write_guard_trigger(r.str(0))) {
      guards.insert(r.str(0));
      continue;
    }
    if (line_date_triggers.contains(r.str(0))) {
      others.insert(r.str(0));
      continue;
    }
    actual.insert(r.str(0));
    // The name must follow from the table that the trigger is attached to. Without this, a trigger
    // created on the wrong table would pass, since the sets compare names only.
    EXPECT_EQ(r.str(0), company_trigger_name(r.str(1)));
  }
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(others, line_date_triggers);
  EXPECT_EQ(guards, expected_guards);
  // One company trigger per table, for 60 tables.
  EXPECT_EQ(actual.size(), 60u);
  // mailbox_attachments has no company_id; its rows belong to a message through message_id, so
  // there is nothing for a company trigger to look at.
  EXPECT_FALSE(actual.contains("trg_mailbox_attachments_company_fk"));
}

// First checks the rows that the scripts put in, then changes some of them and starts twice more,
// to see which changes last. Currencies and account rules behave differently there: a deleted
// currency returns, a deleted rule does not.
TEST_F(SchemaTest, SeedsCurrenciesAndAccountRulesOnce) {
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM currencies WHERE active = 1"), 20);
  EXPECT_EQ(text(db(), "SELECT symbol FROM currencies WHERE code = 'EUR'"), "€");
  // Differs from the column's default of 2, so the seed has to state it.
  EXPECT_EQ(count(db(), "SELECT decimals FROM currencies WHERE code = 'JPY'"), 0);
  // The inner query puts the rows in id order, so this checks which rules exist and also the order
  // in which they were added: 43 to 49 come after 70. The text holds 35 prefixes, the same number
  // as the count below.
  EXPECT_EQ(text(db(),
                 "SELECT group_concat(prefix, ',') FROM (SELECT prefix FROM "
                 "account_suggestion_rules ORDER BY id)"),
            "00,06,07,08,10,11,12,13,14,15,16,17,18,19,30,40,41,42,50,51,52,70,43,44,45,46,47,"
            "48,49,80,90,92,94,95,99");
  // Global rules belong to no company, so all 35 must have a NULL company_id.
  EXPECT_EQ(count(db(),
                  "SELECT COUNT(*) FROM account_suggestion_rules WHERE scope = 'global' "
                  "AND company_id IS NULL"),
            35);
  EXPECT_EQ(count(db(), "SELECT priority FROM account_suggestion_rules WHERE prefix = '99'"), 50);
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM account_exclusion_rules WHERE scope = 'global'"), 8);
  EXPECT_EQ(text(db(), "SELECT notes FROM account_exclusion_rules WHERE pattern = '999'"),
            "99xxx: technische/afsluit-/tussenrekeningen (decimaal stelsel NL)");

  // A user's edits survive a start; a deleted currency comes back, once; a
  // deleted account rule stays deleted (only restoring the defaults brings it back).
  exec(db(), "UPDATE currencies SET name = 'Dollar', active = 0 WHERE code = 'USD'");
  // Removes a currency altogether, where the line above only switches one off. The next start has
  // to tell these two apart.
  exec(db(), "DELETE FROM currencies WHERE code = 'GBP'");
  // Changes two fields of a rule that the scripts supplied, to show that a later start does not
  // write the supplied values over it.
  exec(db(),
       "UPDATE account_suggestion_rules SET priority = 7, notes = 'eigen' WHERE prefix = '10'");
  exec(db(), "DELETE FROM account_exclusion_rules WHERE pattern = 'uitzoeken'");
  // The first call restores the deleted currency. The second shows that a start with nothing left
  // to restore adds no second copy.
  ASSERT_TRUE(migrate(db()));
  ASSERT_TRUE(migrate(db()));
  // 19 were left after the delete, and the restored one makes 20 again. One more or one less would
  // mean that it came back twice or not at all.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM currencies"), 20);
  // Name and active flag joined into one text, so a single comparison shows that the new name
  // stayed and that the currency is still switched off.
  EXPECT_EQ(text(db(), "SELECT name || active FROM currencies WHERE code = 'USD'"), "Dollar0");
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM account_suggestion_rules"), 35);
  EXPECT_EQ(count(db(), "SELECT priority FROM account_suggestion_rules WHERE prefix = '10'"), 7);
  // Eight were supplied and one was deleted; it must not return, so seven are left after both
  // starts.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM account_exclusion_rules"), 7);
}

// Each statement here is refused by the table itself, whatever code sends it. The checks are about
// allowed values, and after them comes one uniqueness rule that holds for part of the rows only.
TEST_F(SchemaTest, TablesEnforceTheirOwnRules) {
  // The company must exist first, so that an unknown company cannot be the reason for a refusal
  // below.
  exec(db(), "INSERT INTO companies (id, name) VALUES ('acme', 'Acme BV')");
  // Both defaults in one text: the status active, followed by 0 for not being a scenario.
  EXPECT_EQ(text(db(), "SELECT workflow_status || is_scenario FROM companies"), "active0");
  // Each statement has one value outside the allowed set: an unknown word, a month of 13, minus
  // one minute or a flag of 2. Some differ only in case, such as a period status of open where the
  // column's default is Open, so these checks are case-sensitive.
  const std::vector<std::string> refused = {
      "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
      "('acme', '1', 'x', 'balance')",
      "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
      "('acme', 'X', 'x', 'General')",
      "INSERT INTO fiscal_periods (company_id, fiscal_year, period_number, description, "
      "start_date, end_date, status) VALUES ('acme', 2025, 1, 'P1', 'a', 'b', 'open')",
      "INSERT INTO budgets (company_id, fiscal_year, account_id, month, amount) VALUES "
      "('acme', 2025, '4000', 13, '1')",
      "INSERT INTO time_entries (company_id, action, minutes, entry_date) VALUES "
      "('acme', 'intake', -1, '2025-01-01')",
      "INSERT INTO bank_match_rules (id, company_id, name, target_account_id, direction) VALUES "
      "('m', 'acme', 'n', '1000', 'Debit')",
      "INSERT INTO bank_match_rules (id, company_id, name, target_account_id, match_mode) "
      "VALUES ('m', 'acme', 'n', '1000', 'glob')",
      "INSERT INTO year_end_checklist (company_id, fiscal_year, step_key, marked_na) VALUES "
      "('acme', 2025, 'stock', 2)",
      "INSERT INTO saved_reports (id, company_id, name, chart_type) VALUES "
      "('r', 'acme', 'n', 'pie')",
      "UPDATE companies SET workflow_status = 'done'",
  };
  for (const auto& sql : refused) {
    SCOPED_TRACE(sql);
    // Only the start is compared, because SQLite adds the name or the text of the rule that
    // failed. The start is enough to show that a CHECK refused the row, and not a foreign key or a
    // trigger.
    EXPECT_TRUE(failure(db(), sql).starts_with("CHECK constraint failed"));
  }

  // At most one active PSD2 consent per company, integration and bank.
  const std::string consent =
      "INSERT INTO psd2_consents (id, company_id, integration_id, provider, bank_id, state, "
      "status) VALUES (?1, 'acme', 'i1', 'tink', 'ing', 's', ?2)";
  exec(db(), consent, {std::string("c1"), std::string("active")});
  // Same company, integration and bank as the first, but expired, so it may stand beside the
  // active one: the unique index is partial and leaves this row out.
  exec(db(), consent, {std::string("c2"), std::string("expired")});
  // A second active consent for the same three values is refused. The ids all differ, so the clash
  // cannot come from the primary key.
  EXPECT_TRUE(failure(db(), consent, {std::string("c3"), std::string("active")})
                  .starts_with("UNIQUE constraint failed"));
}

// Fills two parent tables and their child tables, deletes only the parents, and expects the
// children to be gone too.
TEST_F(SchemaTest, DeletesCascadeToChildRows) {
  // The rows go in from parent to child: company, transaction, line. The other way round, the
  // foreign keys would refuse them.
  exec(db(), "INSERT INTO companies (id, name) VALUES ('acme', 'Acme BV')");
  exec(db(),
       "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
       "fiscal_year, date) VALUES ('acme', 1, 'MEM', 'x', 1, 2025, '2025-01-01')");
  exec(db(),
       "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
       "effective_date, description, amount, debit_credit) VALUES "
       "('acme', 1, 1, '1000', '2025-01-01', 'x', '1.00', 'Debit')");
  // A second child table of the same transaction, to show that the delete reaches more than its
  // lines.
  exec(db(),
       "INSERT INTO anomaly_dismissals (company_id, transaction_id, anomaly_type) VALUES "
       "('acme', 1, 'amount_outlier')");
  exec(db(), "INSERT INTO relations (company_id, id, name) VALUES ('acme', 'r1', 'Klant')");
  exec(db(),
       "INSERT INTO relation_bank_accounts (company_id, relation_id, account_nr) VALUES "
       "('acme', 'r1', 'NL91ABNA0417164300')");
  // Nothing below deletes a child row directly, so the three counts of 0 come from the delete
  // rules in the schema. SQLite applies foreign keys only on a connection that has switched them
  // on, so the result depends on that setting as well.
  exec(db(), "DELETE FROM transactions");
  exec(db(), "DELETE FROM relations");
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM transaction_lines"), 0);
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM anomaly_dismissals"), 0);
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM relation_bank_accounts"), 0);
  // A line without its transaction is refused by the foreign key.
  EXPECT_EQ(failure(db(),
                    "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, "
                    "account_id, effective_date, description, amount, debit_credit) VALUES "
                    "('acme', 9, 1, '1000', '2025-01-01', 'x', '1.00', 'Debit')"),
            "FOREIGN KEY constraint failed");
}

// SetUp has already run every script on a database without companies, where these statements had
// no rows to work on. This test adds rows afterwards and starts again, which shows that the
// statements run at each start and not just once.
TEST_F(SchemaTest, DataStatementsActOnTheRowsOfTheNextStart) {
  // Three companies, because each setting below has to be seen in different starting states side
  // by side.
  exec(db(),
       "INSERT INTO companies (id, name) VALUES ('default', 'Mijn Administratie'), "
       "('acme', 'Acme BV'), ('late', 'Later')");
  // An account mapped to two sections keeps only the mapping made last.
  exec(db(),
       "INSERT INTO annual_report_sections (company_id, parent, label) VALUES "
       "('acme', 'pl_expenses', 'Kosten'), ('acme', 'pl_expenses', 'Overig')");
  // The table was empty, so the two sections have ids 1 and 2. Account 4000 is mapped to section 1
  // and then to 2; account 4100 is mapped once and must come through unchanged.
  exec(db(),
       "INSERT INTO annual_report_section_accounts (section_id, company_id, account_id) "
       "VALUES (1, 'acme', '4000'), (2, 'acme', '4000'), (1, 'acme', '4100')");
  // easy_vat_url: both earlier defaults move to the current one; own values stay.
  const std::string info_page = "https://www.belastingdienst.nl/wps/wcm/connect/nl/btw/btw";
  const std::string portal = "https://mijn.belastingdienst.nl/mbd-pmb/pmb.html";
  const std::string current =
      "https://www.belastingdienst.nl/wps/wcm/connect/nl/ondernemers/content/"
      "inloggen-voor-ondernemers";
  // The companies default and acme each hold one of the two earlier defaults, while late holds a
  // value of its own. One start therefore shows both replacements and the value that must stay.
  exec(db(),
       "INSERT INTO settings (company_id, key, value) VALUES ('default', 'easy_vat_url', ?1), "
       "('acme', 'easy_vat_url', ?2), ('late', 'easy_vat_url', 'https://example.test/')",
       {info_page, portal});
  // Only acme has this setting beforehand. The other two have no row for it, so the start has to
  // create theirs without touching this one.
  exec(db(),
       "INSERT INTO settings (company_id, key, value) VALUES "
       "('acme', 'mailbox_filter_mode', 'whitelist')");

  ASSERT_TRUE(migrate(db()));
  // Sorted by account, each pair reads section:account. 4000 now belongs to section 2 only, the
  // mapping made last, and 4100 is still in section 1.
  EXPECT_EQ(text(db(),
                 "SELECT group_concat(section_id || ':' || account_id, ',') FROM "
                 "(SELECT * FROM annual_report_section_accounts ORDER BY account_id)"),
            "2:4000,1:4100");
  // A setting is found by company and key together, so each check below reads the value of one
  // company only.
  auto setting = [&](const char* company, const char* key) {
    return text(db(), "SELECT value FROM settings WHERE company_id = ?1 AND key = ?2",
                {std::string(company), std::string(key)});
  };
  EXPECT_EQ(setting("default", "easy_vat_url"), current);
  EXPECT_EQ(setting("acme", "easy_vat_url"), current);
  // Replacement works on the exact earlier values. An address that the user entered is not one of
  // them and stays as it is.
  EXPECT_EQ(setting("late", "easy_vat_url"), "https://example.test/");
  EXPECT_EQ(setting("default", "mailbox_filter_mode"), "permissive");
  EXPECT_EQ(setting("acme", "mailbox_filter_mode"), "whitelist");
  // This company was added after the first start, so its value shows that the default is also
  // filled in for companies that arrive later.
  EXPECT_EQ(setting("late", "mailbox_filter_mode"), "permissive");
  // Read from late, whose row was created by the start; the row that the test inserted for acme
  // was given no description. The text is compared in full, including the dash.
  EXPECT_EQ(text(db(),
                 "SELECT description FROM settings WHERE key = 'mailbox_filter_mode' "
                 "AND company_id = 'late'"),
            "Hoe mailbox-filters mailen accepteren: permissive (default — alles met bijlage) of "
            "whitelist (alleen mails die een filter matchen).");
}

}  // namespace
}  // namespace tallvane::storage
