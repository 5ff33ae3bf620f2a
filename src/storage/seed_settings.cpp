/*
 * Classifies setting keys by prefix and exact name, holds the table of default values, and inserts
 * the missing defaults at start-up. The three classifiers are plain text lookups that touch no
 * database and accept unknown keys. DEFAULT_SETTINGS serves both company_own_setting_default and
 * seed_settings, so a changed value reaches code that asks for a default and rows inserted from
 * then on, but not rows already stored. The order of the table matters in one place: its last
 * entry is also given to every company.
 */
#include "storage/seed_settings.hpp"

#include <algorithm>

#include "storage/long_write.hpp"

namespace tallvane::storage {

// Prefixes are tried first, then whole names. The comparison is case-sensitive and checks nothing
// but the text, so a misspelt or unknown key gives false just as an ordinary setting does; false
// does not show that the key exists. An empty string among the prefixes would match every key.
bool is_admin_only_setting(std::string_view key) {
  for (std::string_view prefix : kAdminOnlySettingPrefixes) {
    if (key.starts_with(prefix)) return true;
  }
  return std::ranges::find(kAdminOnlySettingKeys, key) != kAdminOnlySettingKeys.end();
}

// Decides from the key alone, without looking at a company or at stored rows. A prefix also covers
// keys added later: a new key that begins with `backup_` counts as installation-wide with no
// change here, whereas a name in kKeys must match in full. So smtp_password is caught by `smtp_`
// and kvk_api_key by the list, while ocr_enabled gives false although ocr_binary_path is listed.
bool is_installation_wide_setting(std::string_view key) {
  // integration_base_url_<provider>: each connector's public address.
  static constexpr std::array<std::string_view, 4> kPrefixes = {"smtp_", "backup_", "update_check_",
                                                                "integration_base_url_"};
  // The two names that begin with `integrations_` need entries of their own: the prefix
  // `integration_base_url_` parts from them at the twelfth character, an underscore against an s.
  static constexpr std::array<std::string_view, 11> kKeys = {
      "notification_email", "session_duration_hours",
      "public_base_url",    "browser_path",
      "pavro_service_url",  "kvk_api_key",
      "kvk_api_url",        "ocr_binary_path",
      "single_user_mode",   "integrations_master_key",
      // Whether integrations may aim their requests at a test service.
      "integrations_mock_base_url_allowed"};
  for (std::string_view prefix : kPrefixes) {
    if (key.starts_with(prefix)) return true;
  }
  return std::ranges::find(kKeys, key) != kKeys.end();
}

// No key satisfies both this function and is_installation_wide_setting, and a new prefix or name
// should keep the two sets apart. They do not cover everything between them: default_currency and
// legal_form are false in both, so a false from one must not be read as a true from the other.
bool is_company_own_setting(std::string_view key) {
  // The check switches are listed by full name instead of by a `checks_` prefix, so a new switch
  // gives false here until it is added to this array, and the array's size with it.
  static constexpr std::array<std::string_view, 5> kCheckSwitches = {
      "checks_enabled", "checks_duplicate_invoice_enabled", "checks_private_account_enabled",
      "checks_vat_rate_consistency_enabled", "checks_outlier_amount_enabled"};
  // Four families match by prefix and the rest by whole name. For example, mailbox_filter_mode
  // matches through `mailbox_`, which agrees with seed_settings giving every company its own row
  // of it, while budget_alert_enabled matches by name and its neighbour budget_alert_threshold_pct
  // gives false.
  return key.starts_with("mailbox_") || key.starts_with("weekly_summary_") ||
         key.starts_with("approval.notify.") || key.starts_with("integrity_") ||
         key == "accountant_email" || key == "company_name" || key == "company_vat" ||
         key == "company_kvk" || key == "email_on_period_close" || key == "budget_alert_enabled" ||
         std::ranges::find(kCheckSwitches, key) != kCheckSwitches.end();
}

// Finds the default by a linear search in which the first match wins. It does not ask
// is_company_own_setting first, so a key outside that group is answered too: default_currency
// gives "EUR". The database is not read either, so the result is the built-in default and not what
// a company has stored. The returned view points at static data and needs no copy to stay valid.
std::string_view company_own_setting_default(std::string_view key) {
  for (const DefaultSetting& s : DEFAULT_SETTINGS) {
    if (s.key == key) return s.value;
  }
  // Not in the catalogue: the defaults the weekly summary reads with.
  if (key == "weekly_summary_enabled") return "false";
  // The table is searched before these fixed answers, so an entry for either weekly summary key in
  // DEFAULT_SETTINGS would take precedence over them.
  if (key == "weekly_summary_day") return "monday";
  // Empty has two meanings that a caller cannot tell apart: the table holds an empty default, as
  // for accountant_email, or the key has no default at all, as for company_name.
  return "";
}

// The array size must follow the number of entries. One entry too many does not compile; one too
// few leaves a blank element at the end, which seed_settings would then pick up through back() as
// the filter mode. New entries therefore go above the last one. The four keys in
// kSealedSettingKeys have empty defaults, and should keep them: seed_settings stores the text as
// it stands, and open_secret_setting reports an error for a non-empty value that is not sealed.
const std::array<DefaultSetting, 94> DEFAULT_SETTINGS = {{
    {"debtor_account_pattern", "130%", "Account pattern for debtors (LIKE)"},
    {"creditor_account_pattern", "160%", "Account pattern for creditors (LIKE)"},
    {"result_account", "99998", "Result account for current fiscal year"},
    {"capital_account", "99997", "Equity account (result of previous fiscal years)"},
    {"memo_journal", "MEMO", "Journal for memorial entries"},
    {"opening_journal", "BEGIN", "Journal for opening balance"},
    {"session_duration_hours", "24", "Session duration in hours"},
    {"default_currency", "EUR", "Default currency"},
    {"default_country", "NL", "Default country"},
    {"legal_form", "vof",
     "Legal form: eenmanszaak, vof, maatschap, cv, bv, nv, stichting, vereniging, cooperatie, "
     "overig"},
    {"revenue_account_prefix", "8", "Prefix for revenue accounts (dashboard)"},
    {"bank_account_prefix", "11", "Prefix for bank accounts"},
    {"default_debit_account", "47990", "Default debit account for unmatched bank entries"},
    {"default_credit_account", "80002", "Default credit account for unmatched bank entries"},
    {"document_storage", "database", "Document storage mode: database or filesystem"},
    {"document_storage_path", "./data/documents/", "Path for filesystem document storage"},
    {"backup_enabled", "false", "Enable automatic scheduled backups"},
    {"backup_interval_hours", "24", "Hours between automatic backups"},
    {"backup_path", "", "Backup directory (empty = auto-detect from database path)"},
    {"backup_keep_count", "7", "Number of backup files to keep"},
    {"update_check_enabled", "true", "Check for new releases on startup"},
    {"update_check_url", "https://www.tallvane.nl/downloads/tallvane/release.json",
     "URL to the release manifest JSON"},
    {"base_currency", "EUR", "Reporting currency for balance sheet / P&L totals"},
    {"default_locale", "nl-NL", "Fallback BCP-47 locale when the user has no preference"},
    {"country_code", "NL",
     "ISO 3166-1 alpha-2 country of this company — drives tax module, chart-of-accounts preset, "
     "audit-export format, legal-form list"},
    {"backup_encryption_password", "",
     "Optional password. When set, scheduled + manual backups on disk AND downloads are encrypted "
     "with AES-256-GCM using Argon2-derived keys; files end in .db.enc. Empty = backups remain "
     "plain .db."},
    {"smtp_host", "", "SMTP server hostname (empty = email disabled)"},
    {"smtp_port", "587", "SMTP port (587 for TLS, 465 for SSL)"},
    {"smtp_username", "", "SMTP username"},
    {"smtp_password", "", "SMTP password"},
    {"smtp_from", "noreply@example.com", "From email address"},
    {"smtp_tls", "starttls", "TLS mode: starttls, ssl, or none"},
    {"notification_email", "", "Admin email for notifications"},
    {"backup_notify_success", "false", "Send email after successful backup"},
    {"accountant_email", "", "Email address of the accountant — receives monthly P&L summaries"},
    {"email_on_period_close", "false",
     "When true, automatically email the month's P&L summary to accountant on period close"},
    {"approval.notify.email", "true",
     "Stuur e-mail naar alle leden van de required-group bij een nieuwe pending approval"},
    {"approval.notify.in_app", "true",
     "Toon teller-badge in de sidebar bij openstaande approvals voor de huidige user"},
    {"community_url", "",
     "URL naar de community (forum, Discord-invite, GitHub Discussions). Leeg = link verborgen."},
    {"community_label", "", "Label voor de community-link. Leeg = standaard 'Vraag de community'."},
    {"fx_gain_account", "80090",
     "Ledger account booked when foreign-currency revaluation yields a gain (positive delta)"},
    {"fx_loss_account", "40090",
     "Ledger account booked when foreign-currency revaluation yields a loss (negative delta)"},
    {"fx_journal_id", "MEMO",
     "Journal used for revaluation postings — defaults to a memoriaal journal"},
    {"ocr_enabled", "false", "Enable receipt-OCR via a locally-installed Tesseract binary"},
    {"ocr_binary_path", "",
     "Absolute path to the tesseract executable. Leave empty to look it up on PATH."},
    {"ocr_languages", "nld+eng",
     "Tesseract language packs to load (e.g. 'nld+eng' for Dutch + English)"},
    {"ocr_engine", "auto",
     "Which OCR engine to use: 'auto' (pavro → tesseract fallback), 'pavro' (only pavro HTTP), or "
     "'tesseract' (legacy local binary)"},
    {"pavro_service_url", "http://127.0.0.1:8081",
     "Base URL of the pavro HTTP service (default: locally-installed pavro)"},
    {"icp_goods_accounts", "80003",
     "Comma-separated ledger accounts for intracommunautaire leveringen van goederen. Used to "
     "build the ICP-opgave."},
    {"icp_services_accounts", "",
     "Comma-separated ledger accounts for intracommunautaire diensten. Empty = no services "
     "reported separately."},
    {"budget_alert_enabled", "false",
     "Send an email when any account goes over its YTD budget by the threshold below"},
    {"budget_alert_threshold_pct", "100",
     "Percentage of YTD budget that triggers an alert (100 = overschrijden; 110 = meer dan 10% "
     "over)"},
    {"fiscal_year_start_month", "1", "Start month of fiscal year (1=January, 4=April, etc.)"},
    {"margin_scheme_enabled", "false", "Enable margin scheme (margeregeling)"},
    {"margin_scheme_method", "per_article",
     "Margin calculation method: per_article or globalization"},
    {"margin_purchase_account", "30100", "Ledger account for margin goods purchases"},
    {"margin_sales_account", "80000", "Ledger account for margin goods sales"},
    {"margin_stock_account", "30000", "Ledger account for margin goods inventory"},
    {"margin_vat_account", "15030", "Ledger account for margin VAT"},
    {"checks_enabled", "true", "Master toggle for the proactive-warnings rules engine"},
    {"checks_duplicate_invoice_enabled", "true",
     "Warn when (relation_id, invoice_ref) appears on another booking within 1 year"},
    {"checks_private_account_enabled", "true",
     "Warn when description suggests a personal expense (privé, supermarket names, etc.)"},
    {"checks_vat_rate_consistency_enabled", "true",
     "Warn when the booking's VAT rate differs from the historical rate for this relation"},
    {"checks_outlier_amount_enabled", "true",
     "Warn when the amount on (account, relation) is ≥10× or ≤1/10 the historical median"},
    {"company_mode", "mkb",
     "Company mode: zzp (sole proprietor — simple), mkb (SME — full), accountant (advanced)"},
    {"ui_complexity", "standaard",
     "UI complexity: 'eenvoudig' (term-free, 4 big buttons), 'standaard' (current), 'advanced' "
     "(power features)"},
    {"account_suggestions_enabled", "true",
     "When true the OCR/booking flow shows learned account+VAT suggestions; turn off to disable "
     "globally"},
    {"browser_path", "",
     "Optional absolute path to the browser executable used by start.vbs. Empty = Windows default "
     "browser. Restart the launcher after changing."},
    {"kvk_api_key", "",
     "API key voor het KvK Handelsregister. Registreren op het KvK-ontwikkelaarsportaal is gratis. "
     "Leeg = de 'Ophalen via KvK'-knop op relaties.html is uitgeschakeld."},
    {"kvk_api_url", "https://api.kvk.nl/api/v1/zoeken",
     "Base URL van de KvK Handelsregister-API. Wijzigen alleen voor testomgeving "
     "(https://api.kvk.nl/test/api/v1/zoeken)."},
    {"mailbox_enabled", "false", "Enable IMAP polling for incoming receipt e-mails"},
    {"mailbox_imap_host", "", "IMAP server hostname (e.g. imap.example.com)"},
    {"mailbox_imap_port", "993", "IMAP server port (993 for IMAPS)"},
    {"mailbox_imap_username", "", "IMAP username — usually the e-mail address"},
    {"mailbox_imap_password", "", "IMAP password or app-specific password"},
    {"mailbox_imap_folder", "INBOX", "IMAP folder to poll (default INBOX)"},
    {"mailbox_poll_interval_minutes", "15",
     "Minutes between automatic polls (manual poll-now is always available)"},
    {"auto_lock_enabled", "false",
     "Automatically log out the browser session after a period of inactivity (mouse + keyboard "
     "idle). Server-side sessions still expire on their own schedule — this just speeds things up "
     "on shared machines."},
    {"auto_lock_minutes", "30",
     "Minutes of inactivity before the browser session is auto-locked. Min 5, max 240."},
    {"easy_vat_url",
     "https://www.belastingdienst.nl/wps/wcm/connect/nl/ondernemers/content/"
     "inloggen-voor-ondernemers",
     "URL voor de 'Open Belastingdienst'-knop in /eenvoudig-btw.html. Default = de inlog-pagina "
     "voor ondernemers (DigiD/eHerkenning-keuze, leidt naar Mijn Belastingdienst Zakelijk waar de "
     "BTW-aangifte wordt ingediend)."},
    {"company_size", "klein",
     "Ondernemingsgrootte voor de jaarrekening: 'klein' (default), 'middelgroot' of 'groot'. Bij "
     "middelgroot/groot worden extra paragrafen zoals de continuïteitsverklaring (verplicht "
     "volgens Titel 9 BW2) automatisch in de jaarrekening opgenomen."},
    {"ui_density", "comfortable",
     "UI-dichtheid: 'comfortable' (default, touch-vriendelijke padding) of 'compact' "
     "(desktop-modus met denser tabellen, kleinere fonts en op brede schermen 3-koloms "
     "form-rows)."},
    // The connectors' built-in addresses; an administrator may point them elsewhere.
    {"integration_base_url_mollie", "https://api.mollie.com/v2", "Mollie API base address"},
    {"integration_base_url_stripe", "https://api.stripe.com/v1", "Stripe API base address"},
    {"integration_base_url_tink", "https://api.tink.com", "Tink API base address"},
    {"integration_base_url_tink_link", "https://link.tink.com/1.0",
     "Tink Link base address (bank consent pages)"},
    {"integration_base_url_yapily", "https://api.yapily.com", "Yapily API base address"},
    {"integration_base_url_loket", "https://api.loket.nl/v2", "Loket API base address"},
    {"integration_base_url_employes", "https://connect.employes.nl/v4",
     "Employes API base address"},
    {"integration_base_url_nmbrs", "https://api.nmbrs.nl/soap/v3", "Nmbrs SOAP API base address"},
    {"integration_base_url_shopify", "https://myshopify.com",
     "Shopify shop-hosting domain: a shop_domain must be a host under it"},
    {"integration_base_url_hubspot", "https://api.hubapi.com", "HubSpot API base address"},
    {"integration_base_url_pipedrive", "https://pipedrive.com/api/v1",
     "Pipedrive API address: company_domain is put in front of its host"},
    // Last: seed_settings also gives it to every company.
    {"mailbox_filter_mode", "permissive",
     "Hoe mailbox-filters mailen accepteren: permissive (default — alles met bijlage) of "
     "whitelist (alleen mails die een filter matchen)."},
}};

// Adds missing rows and changes none that exist, so it can run at every start. The companies must
// be there beforehand, because the second insert takes its ids from the `companies` table;
// seed_database sees to that order. An error at any step returns before the commit, so no part of
// the defaults is kept and a repeated run begins from the same state.
Result<void> seed_settings(Connection& conn) {
  // Immediate mode takes SQLite's write lock at the start, so a lock held by another connection
  // shows up here, before any row is written, and not halfway through the inserts.
  auto tx = Tx::begin(conn, Tx::Mode::Immediate);
  if (!tx) return fail(tx.error());
  // Every company, also one whose long write is registered: no long write
  // keeps settings, and a seed adds only what is missing.
  if (auto passed = pass_long_write_guards(conn); !passed) return fail(passed.error());
  for (const auto& s : DEFAULT_SETTINGS) {
    // IGNORE skips a key that already has a row, even when its value was emptied on purpose. A row
    // that was deleted comes back with the default at the next start. An edited value or
    // description in the table does not reach a database that already has the row; that takes a
    // separate update.
    auto r = conn.execute(
        "INSERT OR IGNORE INTO settings (company_id, key, value, description) "
        "VALUES ('default', ?1, ?2, ?3)",
        {std::string(s.key), std::string(s.value), std::string(s.description)});
    if (!r) return fail(r.error());
  }
  // Every company reads its own filter mode; the schema script gives one only
  // to the companies that exist when it runs, so the first start would leave
  // out the companies seeded just now.
  const DefaultSetting& mode = DEFAULT_SETTINGS.back();
  // The select also yields `default`, whose row the loop above has just ensured, so IGNORE skips
  // it. With an empty settings table and the companies `default`, `system` and one more, the loop
  // inserts 94 rows and this statement 2. A company that has already chosen its own mode keeps it.
  auto modes = conn.execute(
      "INSERT OR IGNORE INTO settings (company_id, key, value, description) "
      "SELECT id, ?1, ?2, ?3 FROM companies",
      {std::string(mode.key), std::string(mode.value), std::string(mode.description)});
  if (!modes) return fail(modes.error());
  // The pass has to last until both inserts are done, since the second writes rows for every
  // company. It ends inside the transaction, so if ending it fails, the new settings are not
  // committed either.
  if (auto ended = end_long_write_guard_pass(conn); !ended) return fail(ended.error());
  return tx->commit();
}

}  // namespace tallvane::storage
