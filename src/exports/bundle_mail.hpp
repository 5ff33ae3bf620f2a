// The accountant bundle sent by mail: one Dutch message to the company's
// accountant (or the address the caller names) with the bundle attached,
// through the installation's SMTP sender. A failure of the mail itself is
// the coded error "error.email_send_failed|reason=…".
// Thread-safety: stateless; each call reads the settings afresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "mailbox/smtp_client.hpp"
#include "storage/db.hpp"

namespace tallvane::exports {

struct BundleMailRequest {
  std::string company;
  std::int32_t year = 0;
  std::optional<std::string> to;       // absent or empty: the accountant_email setting
  std::optional<std::string> message;  // blank: the standard text
  bool include_attachments = true;
};

struct BundleMailSent {
  std::string to;
  std::string filename;
  std::uint64_t size_bytes = 0;
};

// The caller's `to` unchanged when it is not empty, else the company's own
// `accountant_email` (never company `default`'s); neither:
// "error.accountant_email_missing".
storage::Result<std::string> bundle_recipient(storage::Connection& conn, std::string_view company,
                                              const std::optional<std::string>& to);

// The company's own `company_name`, else its name, else its id.
std::string bundle_company_name(storage::Connection& conn, std::string_view company);

// "Administratie {year} — {name}".
std::string bundle_mail_subject(std::int32_t year, std::string_view company_name);

// The caller's message as received when it holds a character that is not
// white space, else the standard Dutch text.
std::string bundle_mail_text(std::int32_t year, std::string_view company_name,
                             const std::optional<std::string>& message);

// "error.email_send_failed|reason=…" with "|" and "&" in the reason made
// blanks, so the reason stays one parameter.
storage::DomainError bundle_mail_failed(std::string_view reason);

// Recipient, bundle, message, send. `client` carries the SMTP time-outs (and
// in tests a further trusted root).
storage::Result<BundleMailSent> email_accountant_bundle(storage::Pool& pool,
                                                        const BundleMailRequest& request,
                                                        const mailbox::SmtpClientOptions& client,
                                                        const core::Clock& clock);

}  // namespace tallvane::exports
