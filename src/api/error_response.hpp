// api::error_response — the one mapping of a DomainError to the HTTP answer:
// the status of its variant and the body {"error","error_key","error_params"}.
// Coded validation texts ("error.x.y|a=1&b=2") are split into key and
// parameters; storage failures are sorted by their text and, like internal
// failures, logged in full but answered with a fixed text. Every handler ends
// a failure here. Every 429 and 503 written here carries Retry-After: the
// seconds its refusal named (a rate-limited or authentication text may end in
// "|retry_after=N", see with_retry_after), else a default for its status.
// Thread-safety: stateless; logs through the "tallvane::api" target.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/response.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::api {

// The status, key, text and parameters of an error answer, before they are
// written as JSON (exposed for tests and for handlers that embed an error).
struct ErrorAnswer {
  int status = 500;
  std::string error;
  std::string error_key;
  // Name and value in insertion order; values are JSON strings except the
  // `year` and `period` of PeriodClosed, which are numbers.
  struct Param {
    std::string name;
    std::string value;
    bool number = false;
  };
  std::vector<Param> error_params;
  // Seconds for a Retry-After header; 0: none.
  int retry_after = 0;
};

// The Retry-After of a 429 or 503 whose refusal named none: a caller limit
// frees within a minute as a rule, a busy server within seconds.
inline constexpr int kDefaultRetryAfter429 = 60;
inline constexpr int kDefaultRetryAfter503 = 5;
// The Retry-After of error.long_write.running: a long write runs for
// seconds; a refused write has waited its bound for it already, and a
// refused read has its turn before the company's next long write when it
// comes back then.
inline constexpr int kLongWriteRetryAfterSeconds = 2;

// `text` (a rate-limited or authentication-failed text) with the seconds after
// which trying again can succeed; the answer takes them off the text and
// sends them as Retry-After. Seconds below 1 leave the text as it is.
std::string with_retry_after(std::string_view text, std::int64_t seconds);

// Classifies and logs (storage and internal variants only) as the answer does.
ErrorAnswer error_answer(storage::DomainError error);

// The complete answer: status, content type application/json, compact body.
http::Response error_response(storage::DomainError error);
// The same for an answer put together by hand (values taken as they are).
http::Response error_response(const ErrorAnswer& answer);

// An answer of the frame's shape that no DomainError variant gives: `status`,
// the key and parameters of the coded text "error.k|a=1&b=2" (split as for
// validation texts), and `message` as `error` (the coded text when empty).
// The authentication layer's refusals and the server's 413 use it.
http::Response coded_error_response(int status, std::string_view coded,
                                    std::string_view message = {});

// The key and parameters of a coded text "error.k|a=1&b=2": the key before the
// first "|", then the pieces between "&" split at their first "=" (a piece
// without "=" is skipped; a repeated name keeps its first place, last value).
void split_coded_text(std::string_view text, std::string& key,
                      std::vector<ErrorAnswer::Param>& params);

}  // namespace tallvane::api
