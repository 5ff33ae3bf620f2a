/*
 * Sends one mail over SMTP: the configured sender and the recipient are parsed, the message is
 * built from them, and the client's outcome becomes the SendResult. Each step needs the one
 * before, so the first failure ends the send and its text says which step it was.
 */
#include "mailbox/smtp_sender.hpp"

#include "mailbox/mime_build.hpp"

namespace tallvane::mailbox {

SmtpMailSender::SmtpMailSender(SmtpConfig config, SmtpClientOptions options,
                               const core::Clock& clock)
    : config_(std::move(config)), options_(std::move(options)), clock_(clock) {}

SendResult SmtpMailSender::send(const OutgoingMail& mail) const {
  if (config_.host.empty()) {
    return std::unexpected(std::string("Email not configured (smtp_host is empty)"));
  }
  auto from = parse_mailbox(config_.from);
  if (!from) return std::unexpected("Invalid from address: " + from.error());
  auto to = parse_mailbox(mail.to);
  if (!to) return std::unexpected("Invalid to address: " + to.error());
  auto message = build_mail(*from, *to, mail.subject, mail.body, mail.attachments, clock_.now());
  if (!message) return std::unexpected("Failed to build email: " + message.error());

  // The envelope takes the bare addresses, while build_mail was given the parsed mailboxes whole.
  // The message is moved into it, so it must not be read after this line.
  const SmtpEnvelope envelope{from->address, to->address, std::move(*message)};
  auto delivered = smtp_deliver(config_, envelope, options_);
  if (delivered) return {};
  if (delivered.error().tls_preparation) return std::unexpected(delivered.error().text);
  return std::unexpected("Failed to send email: " + delivered.error().text);
}

SendResult send_email(const SmtpConfig& config, const OutgoingMail& mail) {
  return SmtpMailSender(config).send(mail);
}

}  // namespace tallvane::mailbox
