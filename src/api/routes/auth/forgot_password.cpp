// The forgotten-password request: a fresh one-hour reset code for the active
// user with the typed address, mailed to that address, stored only as its
// SHA-256 digest. Every outcome that is not a failure gets the same answer, so
// the route tells nobody which addresses belong to an account.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "api/error_response.hpp"
#include "api/admission/rate_limiter.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/auth/account_mails.hpp"
#include "api/routes/auth/handler_support.hpp"
#include "api/routes/auth/sign_in_records.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "identity/account_audit.hpp"
#include "identity/password_resets.hpp"
#include "mailbox/mail_settings.hpp"

namespace tallvane::api::routes::auth {

namespace {

using core::json::Json;
using storage::DomainError;

constexpr std::chrono::hours kResetCodeLifetime{1};

Json neutral_reset_answer() {
  Json body = Json::object();
  body["status"] = "ok";
  body["message"] = "If the email address is known to us, you will receive a password reset link.";
  return body;
}

std::string reset_mail_body(std::string_view username, std::string_view code) {
  std::string body;
  body += "Dear " + std::string(username) + ",\n\n";
  body += "A password reset was requested for your account.\n\n";
  body += "Use the following code to reset your password:\n\n";
  body += std::string(code) + "\n\n";
  body += "This code is valid for 1 hour.\n\n";
  body += "If you did not request this, you can ignore this message.\n\n";
  body += "Kind regards,\nTallvane";
  return body;
}

storage::Result<Json> forgot_password(const AppState& state, const http::Request& request,
                                      const ForgotPasswordBody& body) {
  RateLimiter& limiter = *state.login_limiter;
  // Every request counts against the caller's address, whatever it asks for.
  if (auto refused = check_rate_limit(limiter, "forgot", client_address(request))) {
    return storage::fail(DomainError::rate_limited(
        with_retry_after("error.auth.rate_limited", refused.retry_after)));
  }
  const std::string address = core::to_lowercase(core::trim(body.email));
  if (address.empty()) return neutral_reset_answer();
  // And against the address, so that many callers cannot flood one mailbox.
  // Known and unknown addresses count alike, so a refusal tells nothing.
  if (auto refused = check_rate_limit(limiter, "forgot-addr", address)) {
    return storage::fail(DomainError::rate_limited(
        with_retry_after("error.auth.rate_limited", refused.retry_after)));
  }

  std::optional<identity::ResetRecipient> user;
  const std::string code = core::new_uuid_v4() + "-" + core::new_uuid_v4();
  {
    auto conn = state.db->acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto found = identity::find_reset_recipient(**conn, address);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) {
      TV_DEBUG("tallvane::auth", "Password reset requested for unknown email: {}", address);
      return neutral_reset_answer();
    }
    user = std::move(*found);
    const std::string expires_at = (state.clock->now() + kResetCodeLifetime).to_rfc3339();
    if (auto stored = identity::store_reset_code(**conn, user->id, code, expires_at); !stored) {
      return std::unexpected(std::move(stored.error()));
    }
  }

  // No connection is held while the mail server is talked to.
  tallvane::mailbox::OutgoingMail mail;
  mail.to = address;
  mail.subject = "Tallvane - Password Reset";
  mail.body = reset_mail_body(user->username, code);
  if (auto sent = tallvane::mailbox::send_installation_mail(*state.db, mail); !sent) {
    TV_WARN("tallvane::auth", "Failed to send password reset email to {}: {}", address,
            sent.error());
  }

  auto conn = state.db->acquire();
  if (conn) {
    identity::audit_account_event(**conn, identity::kSystemCompany, "password_reset_requested",
                                  "user", user->id, address);
  } else {
    TV_WARN("tallvane::auth", "Audit entry password_reset_requested for user {} not written: {}",
            user->id, conn.error().display());
  }
  return neutral_reset_answer();
}

}  // namespace

http::Response request_password_reset(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_ForgotPasswordBody);
  if (!body) return std::move(body.error());
  return answer(forgot_password(state, request, *body));
}

}  // namespace tallvane::api::routes::auth
