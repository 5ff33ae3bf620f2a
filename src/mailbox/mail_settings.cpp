#include "mailbox/mail_settings.hpp"

#include <utility>

#include "mailbox/smtp_sender.hpp"
#include "storage/secret_settings.hpp"
#include "storage/settings.hpp"

namespace tallvane::mailbox {

std::string company_own_setting(storage::Pool& pool, std::string_view company_id,
                                std::string_view key, std::string_view fallback) {
  auto conn = pool.acquire();
  if (!conn) return std::string(fallback);
  auto row = (*conn)->query_one("SELECT value FROM settings WHERE company_id = ?1 AND key = ?2",
                                {std::string(company_id), std::string(key)});
  if (!row || !*row) return std::string(fallback);
  std::optional<std::string> value = (*row)->text(0);
  return value ? std::move(*value) : std::string(fallback);
}

std::expected<SmtpConfig, std::string> read_smtp_config_with_password(storage::Pool& pool) {
  SmtpConfig config = read_smtp_config(pool);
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
