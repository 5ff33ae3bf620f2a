/*
 * Turns the stored mail settings into one SmtpConfig; the two parsers answer unusable port or TLS
 * text with a default instead of an error.
 */
#include "mailbox/smtp_config.hpp"

#include "storage/settings.hpp"

namespace tallvane::mailbox {

std::uint16_t parse_smtp_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefaultSmtpPort;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultSmtpPort;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps the sum small: value is at most 65535 before a step, so a
    // step gives at most 655359 and cannot wrap, however long the text is. "65536" stops here and
    // gives 587.
    if (value > 65535) return kDefaultSmtpPort;
  }
  return static_cast<std::uint16_t>(value);
}

SmtpTlsMode parse_smtp_tls_mode(std::string_view text) {
  if (text == "ssl") return SmtpTlsMode::ImplicitTls;
  if (text == "none") return SmtpTlsMode::None;
  return SmtpTlsMode::StartTls;
}

SmtpConfig read_smtp_config(storage::Pool& pool) {
  const auto company = storage::kDefaultCompany;
  SmtpConfig config;
  config.host = storage::setting_get(pool, company, "smtp_host", "");
  if (config.host.empty()) return config;
  config.port = parse_smtp_port(storage::setting_get(pool, company, "smtp_port", "587"));
  config.username = storage::setting_get(pool, company, "smtp_username", "");
  config.from = storage::setting_get(pool, company, "smtp_from", kDefaultSmtpFrom);
  config.tls = parse_smtp_tls_mode(storage::setting_get(pool, company, "smtp_tls", "starttls"));
  return config;
}

}  // namespace tallvane::mailbox
