// auth request records — the bodies of the sign-in endpoints (login, first-run
// setup, TOTP login and confirmation, reset by code, invitation acceptance,
// forgotten password) and the query of the invitation info. Texts arrive
// exactly as sent (no trimming, no case folding); every further rule is the
// handler's. Unknown keys are skipped, a repeated key is refused, a record may
// also come as a JSON array of its values in field order. Refusals are the
// request reader's plain-text 415/400/422 answers (api/request_reader.hpp).
// Thread-safety: plain values and stateless functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json_reader.hpp"
#include "core/query_reader.hpp"

namespace tallvane::api::routes::auth {

struct LoginRequest {
  std::string username;
  std::string password;
};

struct SetupBody {
  std::string username;
  std::string password;
  std::optional<std::string> display_name;  // may be left off the array form
};

struct TotpLoginBody {
  std::string session_id;  // the pending session's token from the login answer
  std::string code;
};

struct TotpVerifyBody {
  std::string code;
};

struct ResetPasswordTokenBody {
  std::string token;  // the reset code as mailed
  std::string new_password;
};

struct AcceptInviteBody {
  std::string token;
  std::string password;
};

struct ForgotPasswordBody {
  std::string email;
};

// Query of GET /invite-info.
struct InviteTokenQuery {
  std::string token;
};

core::json::Result<LoginRequest> read_LoginRequest(core::json::Value v);
core::json::Result<SetupBody> read_SetupBody(core::json::Value v);
core::json::Result<TotpLoginBody> read_TotpLoginBody(core::json::Value v);
core::json::Result<TotpVerifyBody> read_TotpVerifyBody(core::json::Value v);
core::json::Result<ResetPasswordTokenBody> read_ResetPasswordTokenBody(core::json::Value v);
core::json::Result<AcceptInviteBody> read_AcceptInviteBody(core::json::Value v);
core::json::Result<ForgotPasswordBody> read_ForgotPasswordBody(core::json::Value v);
core::query::Result<InviteTokenQuery> read_InviteTokenQuery(std::string_view raw_query);

}  // namespace tallvane::api::routes::auth
