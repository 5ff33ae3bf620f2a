// mailbox::SmtpConfig — the installation-wide mail settings (always those of
// company `default`) as one record, so callers and tests can build one. The
// password is never read here: it is stored sealed, and whoever builds the
// record puts the opened value in for the one send.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/db.hpp"

namespace tallvane::mailbox {

enum class SmtpTlsMode : std::uint8_t {
  StartTls,     // plain TCP, then STARTTLS before anything else
  ImplicitTls,  // TLS from the first byte
  None,         // plain TCP throughout
};

// The sender address used when company `default` has no `smtp_from` row.
inline constexpr std::string_view kDefaultSmtpFrom = "Tallvane <noreply@tallvane.example>";
inline constexpr std::uint16_t kDefaultSmtpPort = 587;

struct SmtpConfig {
  std::string host;  // empty: mail is not configured
  std::uint16_t port = kDefaultSmtpPort;
  std::string username;
  std::string password;  // already opened by the caller; never logged
  std::string from = std::string(kDefaultSmtpFrom);
  SmtpTlsMode tls = SmtpTlsMode::StartTls;
};

// "+2525" and "2525" give 2525; any text that is not an optional "+" and
// digits up to 65535 gives 587.
std::uint16_t parse_smtp_port(std::string_view text);
// Exactly "ssl" or "none" (case-sensitive); every other text means STARTTLS.
SmtpTlsMode parse_smtp_tls_mode(std::string_view text);

// Reads `smtp_host`, `smtp_port`, `smtp_username`, `smtp_from` and `smtp_tls`
// of company `default`, in that order; stops after the host when it is empty.
// The password is left empty for the caller to fill with the opened secret.
SmtpConfig read_smtp_config(storage::Pool& pool);

}  // namespace tallvane::mailbox
