/*
 * Runs one backup pass: reads the settings, tries to write the backup, records the outcome, then
 * mails about it if asked to. Every problem on the way, an unreadable password included, becomes
 * the error text of one result, so a single failure branch handles them all. Figures are recorded
 * before any mail is considered, so they do not depend on the notification settings.
 */
#include "web/backup_sweep.hpp"

#include <chrono>
#include <string>

#include "backup/backup_files.hpp"
#include "backup/monitor_figures.hpp"
#include "core/logging.hpp"
#include "mailbox/mail_settings.hpp"
#include "storage/settings.hpp"

namespace tallvane::web {

namespace {

std::string default_company_setting(storage::Pool& pool, std::string_view key) {
  return storage::setting_get(pool, storage::kDefaultCompany, key, "");
}

void send_backup_mail(storage::Pool& pool, const BackupMailSend& send, std::string to,
                      std::string subject, std::string body, std::string_view failure_line) {
  mailbox::OutgoingMail mail;
  mail.to = std::move(to);
  mail.subject = std::move(subject);
  mail.body = std::move(body);
  // An empty `send` tests false and selects the installation's sender. A mail that fails is only
  // logged and does not alter the recorded outcome.
  const mailbox::SendResult sent = send ? send(mail) : mailbox::send_installation_mail(pool, mail);
  if (!sent) core::log::get("tallvane::backup").warn("{}{}", failure_line, sent.error());
}

}  // namespace

void run_scheduled_backup(storage::Pool& pool, const core::Clock& clock,
                          const BackupMailSend& send) {
  // A missing setting reads as "false", so backups stay off until they are switched on.
  if (storage::setting_get(pool, storage::kDefaultCompany, "backup_enabled", "false") != "true") {
    return;
  }
  const std::filesystem::path folder = backup::backup_folder(pool);
  const std::uint64_t keep = backup::backup_keep_count(pool);
  auto password = backup::backup_password(pool);
  // A stored password that cannot be opened still means "encrypt": the
  // backup fails rather than being written in clear.
  const bool encrypted = !password || !password->empty();

  const auto started = clock.monotonic_now();
  // Without a readable password `write_backup` is not called at all; its error takes the place of
  // a write error.
  std::expected<backup::WrittenBackup, std::string> written =
      password ? backup::write_backup(pool, folder, keep, *password, clock)
               : std::unexpected("Failed to read backup password: " + password.error().message);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic_now() - started);
  // Clamped before the unsigned cast, which would turn -1 ms into a huge number; it becomes 0
  // instead.
  const std::uint64_t duration_ms =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()));

  if (written) {
    backup::write_backup_monitor_stats(pool, written->bytes, duration_ms, true, encrypted, clock);
    if (default_company_setting(pool, "backup_notify_success") != "true") return;
    std::string to = default_company_setting(pool, "notification_email");
    if (to.empty()) return;
    send_backup_mail(pool, send, std::move(to), "Tallvane - Backup geslaagd",
                     "Backup aangemaakt: " + written->file_name + " (" +
                         std::to_string(written->bytes) + " bytes)",
                     "Failed to send backup success email: ");
    return;
  }

  // A failed pass is recorded with 0 bytes but keeps its real duration. Its mail needs only an
  // address, as `backup_notify_success` is not consulted here.
  backup::write_backup_monitor_stats(pool, 0, duration_ms, false, encrypted, clock);
  std::string to = default_company_setting(pool, "notification_email");
  if (to.empty()) return;
  send_backup_mail(pool, send, std::move(to), "Tallvane - Backup mislukt",
                   "De automatische backup is mislukt: " + written.error() +
                       "\n\nControleer de backup instellingen.",
                   "Failed to send backup failure email: ");
}

}  // namespace tallvane::web
