// The scheduled backup: one pass of the backup loop. When `backup_enabled` of
// company `default` is exactly "true" it writes a backup with the
// installation's folder, keep count and (sealed) password, records the
// outcome in the backup monitor figures, and mails `notification_email`
// about a failure, or about a success when `backup_notify_success` is
// exactly "true". All its settings are installation-wide (company `default`).
// The pause between passes is the loop's (backup_interval).
// Thread-safety: stateless; runs on the backup loop's thread.
#pragma once

#include <functional>

#include "core/clock.hpp"
#include "mailbox/mail_sender.hpp"
#include "storage/db.hpp"

namespace tallvane::web {

// The mail of a scheduled backup outcome; the loop sends it through the
// installation's mail settings, tests may send it elsewhere.
using BackupMailSend = std::function<mailbox::SendResult(const mailbox::OutgoingMail&)>;

// One pass. Never fails towards the loop: failures are recorded, mailed and
// logged. `send` empty: the installation's SMTP sender.
void run_scheduled_backup(storage::Pool& pool, const core::Clock& clock,
                          const BackupMailSend& send = {});

}  // namespace tallvane::web
