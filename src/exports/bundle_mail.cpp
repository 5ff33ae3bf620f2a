/*
 * Mails a company's accountant bundle as a ZIP attachment and reports the address, file name and
 * size. email_accountant_bundle settles recipient and company name on a pooled connection, gives
 * it back, builds the archive, checks its size and hands the message to the FiguresMail guard
 * together with a callback that does the sending. The guard is created before the first read,
 * because it judges the whole stretch from reading the figures to sending them. The helpers each
 * pick between the caller's input, a company setting and a fallback.
 */
#include "exports/bundle_mail.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/text.hpp"
#include "exports/accountant_bundle.hpp"
#include "mailbox/figures_mail.hpp"
#include "mailbox/mail_settings.hpp"
#include "mailbox/mime_build.hpp"
#include "mailbox/smtp_sender.hpp"
#include "storage/companies.hpp"
#include "storage/settings.hpp"

namespace tallvane::exports {

namespace {

using storage::DomainError;

// {0} is the year and {1} the company name. The numbered form lets the year appear three times
// from one argument: 2024 gives "xaf-2024.xml" and "proefbalans-2024.csv".
constexpr std::string_view kBundleMailTemplate =
    "Beste,\n"
    "\n"
    "In de bijlage vindt u de administratie over {0} van {1}.\n"
    "\n"
    "Inhoud (ZIP):\n"
    "- xaf-{0}.xml (XAF 3.2 auditfile \u2014 primaire bron)\n"
    "- proefbalans-{0}.csv (Excel)\n"
    "- README.txt (metadata)\n"
    "\n"
    "Met vriendelijke groet,\n"
    "Tallvane (automatische verzending)\n";

}  // namespace

storage::Result<std::string> bundle_recipient(storage::Connection& conn, std::string_view company,
                                              const std::optional<std::string>& to) {
  if (to && !to->empty()) return *to;
  // The "" default makes an absent setting and one stored empty look alike, so both end in the
  // error below.
  std::string configured = storage::company_setting_get(conn, company, "accountant_email", "");
  if (configured.empty()) {
    return storage::fail(DomainError::validation("error.accountant_email_missing"));
  }
  return configured;
}

std::string bundle_company_name(storage::Connection& conn, std::string_view company) {
  std::string own = storage::company_setting_get(conn, company, "company_name", "");
  if (!own.empty()) return own;
  // A failed lookup is not reported: the id stands in for the name, so a missing name never stops
  // the mail.
  auto stored = storage::company_name_or_id(conn, company);
  return stored ? std::move(*stored) : std::string(company);
}

std::string bundle_mail_subject(std::int32_t year, std::string_view company_name) {
  return fmt::format("Administratie {} \u2014 {}", year, company_name);
}

std::string bundle_mail_text(std::int32_t year, std::string_view company_name,
                             const std::optional<std::string>& message) {
  if (message && !core::trim(*message).empty()) return *message;
  // With fmt::runtime the placeholders are checked when the text is made: one without an argument
  // throws instead of failing the build.
  return fmt::format(fmt::runtime(kBundleMailTemplate), year, company_name);
}

DomainError bundle_mail_failed(std::string_view reason) {
  std::string cleaned(reason);
  // A reason "550 a|b" gives "error.email_send_failed|reason=550 a b".
  for (char& c : cleaned) {
    if (c == '|' || c == '&') c = ' ';
  }
  return DomainError::validation("error.email_send_failed|reason=" + cleaned);
}

storage::Result<BundleMailSent> email_accountant_bundle(storage::Pool& pool,
                                                        const BundleMailRequest& request,
                                                        const mailbox::SmtpClientOptions& client,
                                                        const core::Clock& clock) {
  // The bundle's figures are sent only when their reads met no long write.
  mailbox::FiguresMail figures(pool, request.company);
  // Declared outside the block because both outlive the connection they are read on.
  std::string to;
  std::string company_name;
  {
    // Returned before the build: the bundle's assembly takes a connection of its own.
    auto conn = pool.acquire();
    if (!conn) return storage::fail(std::move(conn.error()));
    auto recipient = bundle_recipient(**conn, request.company, request.to);
    if (!recipient) return storage::fail(std::move(recipient.error()));
    to = std::move(*recipient);
    company_name = bundle_company_name(**conn, request.company);
  }
  auto bundle = build_accountant_bundle(pool, request.company, request.year,
                                        request.include_attachments, clock);
  if (!bundle) {
    // When the build failed, the guard is asked first: its error, if it has one, replaces the
    // build's own.
    if (auto judged = figures.settle(); !judged) return storage::fail(std::move(judged.error()));
    return storage::fail(std::move(bundle.error()));
  }
  // The mail's limit on its attachments, before anything is read. Within it
  // the archive is read from its file as the message encodes it: the
  // message holds it once, encoded, and the bytes are never held beside it.
  if (bundle->archive.size() > mailbox::kMaxMailAttachmentBytes) {
    return storage::fail(bundle_mail_failed("Failed to build email: attachments too large"));
  }
  const std::uint64_t size = bundle->archive.size();

  mailbox::OutgoingMail mail;
  mail.to = to;
  mail.subject = bundle_mail_subject(request.year, company_name);
  mail.body = bundle_mail_text(request.year, company_name, request.message);
  // The attachment carries the archive's path, so `bundle` has to live until the send has
  // returned.
  mail.attachments.push_back(
      mailbox::MailAttachment{bundle->file_name, "application/zip", {}, bundle->archive.path()});

  auto sent = figures.send(mail, [&](const mailbox::OutgoingMail& judged) -> mailbox::SendResult {
    // Read inside the callback, so the password is fetched only when the send is really attempted.
    // A failed read comes back as a failed send.
    auto config = mailbox::read_smtp_config_with_password(pool);
    if (!config) return std::unexpected(std::move(config.error()));
    return mailbox::SmtpMailSender(std::move(*config), client, clock).send(judged);
  });
  if (!sent) {
    // A long write keeps its own error; the other failures are wrapped in the mail's code with
    // their text as the reason.
    if (sent.error().long_write) return storage::fail(std::move(*sent.error().long_write));
    return storage::fail(bundle_mail_failed(sent.error().text));
  }
  return BundleMailSent{std::move(to), bundle->file_name, size};
}

}  // namespace tallvane::exports
