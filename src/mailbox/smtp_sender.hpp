// mailbox::SmtpMailSender — the MailSender over SMTP with the installation's
// mail settings. Failure texts (one line):
//   "Email not configured (smtp_host is empty)"
//   "Invalid from address: {}" / "Invalid to address: {}" (the parser's reason)
//   "Failed to build email: {}"
//   a TLS preparation error's own text
//   "Failed to send email: {}" (the client's description)
// Nothing is logged; the password appears in no text.
// Thread-safety: send() may run on many threads at once.
#pragma once

#include "core/clock.hpp"
#include "mailbox/mail_sender.hpp"
#include "mailbox/smtp_client.hpp"
#include "mailbox/smtp_config.hpp"

namespace tallvane::mailbox {

class SmtpMailSender final : public MailSender {
 public:
  // `config.password` holds the opened secret for as long as the sender lives.
  explicit SmtpMailSender(SmtpConfig config, SmtpClientOptions options = {},
                          const core::Clock& clock = core::system_clock());

  // Builds the message and runs one SMTP exchange; blocks the calling thread
  // for it (up to the time-out per step).
  SendResult send(const OutgoingMail& mail) const override;

 private:
  SmtpConfig config_;
  SmtpClientOptions options_;
  const core::Clock& clock_;
};

// One send with `config` (built by read_smtp_config and the opened password)
// and the production client options: system roots only, 60 s time-outs.
SendResult send_email(const SmtpConfig& config, const OutgoingMail& mail);

}  // namespace tallvane::mailbox
