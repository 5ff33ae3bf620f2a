// The settings the system's own mails read. A company's recipients, switches
// and markers come from that company's own row only — never from company
// `default`'s — so one company's accountant is never mailed another's books.
// The SMTP settings are installation-wide (company `default`), and the
// password is read only as a sealed secret.
// Thread-safety: stateless; every call reads afresh.
#pragma once

#include <string>
#include <string_view>

#include "mailbox/mail_sender.hpp"
#include "mailbox/smtp_config.hpp"
#include "storage/db.hpp"

namespace tallvane::mailbox {

// read_smtp_config with the sealed `smtp_password` of company `default`
// opened into it (left empty when the host is empty or no password is set).
// A password that cannot be opened is an error text that never holds it.
std::expected<SmtpConfig, std::string> read_smtp_config_with_password(storage::Pool& pool);

// One plain-text mail with the installation's SMTP settings.
SendResult send_installation_mail(storage::Pool& pool, const OutgoingMail& mail);

}  // namespace tallvane::mailbox
