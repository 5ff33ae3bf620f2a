// mailbox SMTP client — one connection, one message: connect (plain or
// implicit TLS), EHLO, STARTTLS when asked, AUTH PLAIN or LOGIN (only when
// a user name is set), MAIL, RCPT, DATA, QUIT. TLS is 1.2 or newer, checked
// against the system's trusted roots and the host name; nothing relaxes that.
// Every connect, read and write has a time-out. Failure descriptions never carry the password.
// Thread-safety: a call uses only its own socket and TLS objects.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "mailbox/smtp_config.hpp"

namespace tallvane::mailbox {

struct SmtpClientOptions {
  // For establishing the connection and for each read and each write.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // Tests only: a PEM file of one more trusted root, added beside the system
  // roots so a test server's own CA can be used. Never filled from a setting.
  std::filesystem::path extra_trusted_root_for_tests;
};

struct SmtpEnvelope {
  std::string mail_from;  // bare address
  std::string rcpt_to;    // bare address
  std::string data;       // the message, CR LF line ends, not yet dot-stuffed
};

// True for "localhost" and loopback IP literals (127.0.0.0/8, ::1).
bool is_loopback_mail_host(std::string_view host);

struct SmtpDeliveryError {
  std::string text;              // the client's one-line description
  bool tls_preparation = false;  // failed while preparing TLS, before connecting
};

// Runs the whole exchange.
std::expected<void, SmtpDeliveryError> smtp_deliver(const SmtpConfig& config,
                                                    const SmtpEnvelope& envelope,
                                                    const SmtpClientOptions& options);

}  // namespace tallvane::mailbox
