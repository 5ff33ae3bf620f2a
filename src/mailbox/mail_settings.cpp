/*
 * Joins the installation's SMTP settings with the opened password and sends one mail with them;
 * when the password cannot be opened, its error is returned and send_email is not reached.
 */
#include "mailbox/mail_settings.hpp"

#include <utility>

#include "mailbox/smtp_sender.hpp"
#include "storage/secret_settings.hpp"
#include "storage/settings.hpp"

namespace tallvane::mailbox {

std::expected<SmtpConfig, std::string> read_smtp_config_with_password(storage::Pool& pool) {
  SmtpConfig config = read_smtp_config(pool);
  // With no host the secret is not opened at all, so an unreadable password is no error in that
  // case.
  if (config.host.empty()) return config;
  auto password = storage::open_secret_setting(pool, storage::kDefaultCompany, "smtp_password");
  if (!password) return std::unexpected("SMTP password unavailable: " + password.error().display());
  if (*password) config.password = std::move(**password);
  return config;
}

SendResult send_installation_mail(storage::Pool& pool, const OutgoingMail& mail) {
  auto config = read_smtp_config_with_password(pool);
  if (!config) return std::unexpected(std::move(config.error()));
  return send_email(*config, mail);
}

}  // namespace tallvane::mailbox
