/*
 * Turns a failure into an HTTP answer in two steps: error_answer sorts a DomainError by its kind
 * into an ErrorAnswer, and error_response writes that as a JSON body with its headers. Parameters
 * and waits can travel inside the message text, so split_coded_text and take_retry_after pick them
 * out on the way. Storage failures take a further path through classify_storage, which judges them
 * by their wording. coded_error_response has no DomainError and joins at the second step.
 */
#include "api/error_response.hpp"

#include <charconv>
#include <string>

#include "core/json_write.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"

namespace tallvane::api {

namespace {

using storage::DomainError;

// A name already present gets the new value and number flag where it stands, so "a=1&b=2&a=3" ends
// as a=3, b=2.
void add_param(std::vector<ErrorAnswer::Param>& params, std::string name, std::string value,
               bool number = false) {
  for (ErrorAnswer::Param& p : params) {
    if (p.name == name) {
      p.value = std::move(value);
      p.number = number;
      return;
    }
  }
  params.push_back({std::move(name), std::move(value), number});
}

struct StorageClass {
  // Looked for in the lowercased storage text, so it has to be lowercase itself or it never
  // matches.
  std::string_view fragment;
  // Goes through fmt::runtime, so the compiler does not check it against its one argument.
  std::string_view log_format;  // "{}" is the storage text
  int status;
  std::string_view key;
  std::string_view text;
  // True logs the match at warn, false at debug.
  bool warning;
};

// Tried from the top, and the first match wins: a text holding two fragments is answered by the
// earlier row.
constexpr StorageClass kStorageClasses[] = {
    {"unique constraint failed", "Storage constraint (unique): {}", 409, "error.already_exists",
     "Record already exists", true},
    {"does not reference an existing company", "Storage constraint (company_fk): {}", 400,
     "error.invalid_company_id", "Invalid company reference", true},
    {"foreign key constraint", "Storage constraint (fk): {}", 400, "error.invalid_reference",
     "Invalid reference to a related record", true},
    {"check constraint failed", "Storage constraint (check): {}", 400, "error.check_constraint",
     "Value not allowed", true},
    // Only a read stopped by its step meter is interrupted (heavy_reads.hpp):
    // the frame drops this answer and runs the read again once it has a place.
    {"interrupted", "Storage work stopped to wait for a place: {}", 503, "error.report.busy",
     "Too many reports are running; try again shortly", false},
};

// A busy database is a try-again-later for the caller, not a failure: the
// writer before it holds the turn longer than the wait.
constexpr int kStorageBusyRetryAfterSeconds = 1;
// A stopped long write ends only when an administrator resolves it: a client
// should come back in minutes, not seconds.
constexpr int kLongWriteStoppedRetryAfterSeconds = 300;

// The storage text goes to the log alone. `out.error` is a fixed sentence in each branch, so the
// details of a failure do not reach the client.
void classify_storage(const std::string& text, ErrorAnswer& out) {
  const std::string lower = core::ascii_lowercase(text);
  // Asked before the table, so a text that counts as busy gets its 503 and short wait whatever
  // fragment it also holds.
  if (storage::is_storage_busy_text(lower)) {
    // A refusal: counted by the request log's refusals, not a line each.
    TV_DEBUG("tallvane::api", "Storage busy: {}", text);
    out.status = 503;
    out.error_key = "error.storage.busy";
    out.error = "The database is busy; try again shortly";
    out.retry_after = kStorageBusyRetryAfterSeconds;
    return;
  }
  for (const StorageClass& c : kStorageClasses) {
    if (lower.find(c.fragment) == std::string::npos) continue;
    // The refusals among them are counted by the request log instead.
    TV_LOG(c.warning ? core::log::Level::warn : core::log::Level::debug, "tallvane::api",
           fmt::runtime(c.log_format), text);
    out.status = c.status;
    out.error_key = c.key;
    out.error = c.text;
    return;
  }
  // No row matched. `retry_after` stays 0, so this 500 carries no Retry-After.
  TV_ERROR("tallvane::api", "Storage error: {}", text);
  out.status = 500;
  out.error_key = "error.storage";
  out.error = "Internal storage error — see server logs";
}

constexpr std::string_view kRetryAfterSuffix = "|retry_after=";

// Takes a "|retry_after=N" ending off `text` into `out.retry_after`.
void take_retry_after(std::string& text, ErrorAnswer& out) {
  // The last occurrence counts, since with_retry_after appends at the end.
  const std::size_t at = text.rfind(kRetryAfterSuffix);
  if (at == std::string::npos) return;
  const std::string_view digits = std::string_view(text).substr(at + kRetryAfterSuffix.size());
  int seconds = 0;
  const char* end = digits.data() + digits.size();
  const auto read = std::from_chars(digits.data(), end, seconds);
  // All that follows the suffix must be one int of 0 or more: "30" is taken, while "", "30s", "-5"
  // or a number too large for int leave both the text and the answer as they were.
  if (digits.empty() || read.ec != std::errc{} || read.ptr != end || seconds < 0) return;
  out.retry_after = seconds;
  // Cut only once the number is accepted: "error.x|retry_after=30" becomes "error.x", with 30 in
  // the answer.
  text.resize(at);
}

}  // namespace

// Writes the ending that take_retry_after reads back: "error.x" and 30 give
// "error.x|retry_after=30".
std::string with_retry_after(std::string_view text, std::int64_t seconds) {
  std::string out(text);
  if (seconds > 0) out.append(kRetryAfterSuffix).append(std::to_string(seconds));
  return out;
}

// Adds to `params` without clearing them. For "error.k|a=1&b=2" the key is "error.k"; the loop
// takes "a=1", goes on after the "&", takes "b=2", finds no further "&" and ends.
void split_coded_text(std::string_view text, std::string& key,
                      std::vector<ErrorAnswer::Param>& params) {
  const std::size_t bar = text.find('|');
  if (bar == std::string_view::npos) {
    key = std::string(text);
    return;
  }
  key = std::string(text.substr(0, bar));
  std::string_view rest = text.substr(bar + 1);
  for (;;) {
    const std::size_t amp = rest.find('&');
    // Without an "&" left, `amp` is npos and the piece is the whole rest.
    const std::string_view piece = rest.substr(0, amp);
    // Only the first "=" parts name from value: "a=1=2" gives a the value "1=2", and "a=" gives an
    // empty one. Nothing is unescaped, so a value cannot contain "&".
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      add_param(params, std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
}

// Takes the error by value so that its message can be moved into the answer; whatever else is read
// from the message has to be read before that move.
ErrorAnswer error_answer(DomainError error) {
  ErrorAnswer out;
  switch (error.kind) {
    case DomainError::Kind::NotFound:
      out.status = 404;
      out.error_key = "error.not_found";
      out.error = fmt::format("{} '{}' not found", error.entity, error.id);
      add_param(out.error_params, "entity", error.entity);
      add_param(out.error_params, "id", error.id);
      break;
    case DomainError::Kind::AlreadyExists:
      out.status = 409;
      out.error_key = "error.already_exists";
      out.error = fmt::format("{} '{}' already exists", error.entity, error.id);
      add_param(out.error_params, "entity", error.entity);
      add_param(out.error_params, "id", error.id);
      break;
    case DomainError::Kind::Validation:
      out.status = 400;
      // A coded text supplies its own key and parameters, a plain one gets the general key. Either
      // way `error` is the full message, parameters included.
      if (error.message.starts_with("error.")) {
        split_coded_text(error.message, out.error_key, out.error_params);
      } else {
        out.error_key = "error.validation";
      }
      out.error = std::move(error.message);
      break;
    case DomainError::Kind::PeriodClosed:
      out.status = 403;
      out.error_key = "error.period_closed";
      out.error = fmt::format("Period {} of year {} is closed", error.period, error.year);
      // The flag makes error_response write year and period as JSON numbers instead of strings.
      add_param(out.error_params, "year", std::to_string(error.year), true);
      add_param(out.error_params, "period", std::to_string(error.period), true);
      break;
    case DomainError::Kind::NotBalanced:
      out.status = 400;
      out.error_key = "error.not_balanced";
      out.error = fmt::format("Transaction not balanced: debit {} != credit {}",
                              error.debit.to_string(), error.credit.to_string());
      add_param(out.error_params, "debit", error.debit.to_string());
      add_param(out.error_params, "credit", error.credit.to_string());
      break;
    case DomainError::Kind::AuthFailed:
      // Has to run before the key is chosen, or a coded text would carry its "|retry_after=N"
      // ending into `error_key` and `error`.
      take_retry_after(error.message, out);
      out.status = 401;
      // A coded message serves as both key and text, so it is copied here before the next
      // statement moves it.
      out.error_key = error.message.starts_with("error.") ? error.message : "error.auth_failed";
      out.error = std::move(error.message);
      break;
    case DomainError::Kind::AccessDenied:
      out.status = 403;
      out.error_key = "error.access_denied";
      out.error = std::move(error.message);
      break;
    case DomainError::Kind::RateLimited:
      // The key is fixed for this kind, so a code in the message, such as
      // "error.request.too_many_at_once", shows in `error` only.
      take_retry_after(error.message, out);
      out.status = 429;
      out.error_key = "error.rate_limited";
      out.error = std::move(error.message);
      break;
    case DomainError::Kind::Storage:
      classify_storage(error.message, out);
      break;
    case DomainError::Kind::Import:
      out.status = 400;
      out.error_key = "error.import";
      out.error = std::move(error.message);
      break;
    case DomainError::Kind::Export:
      out.status = 400;
      out.error_key = "error.export";
      out.error = std::move(error.message);
      break;
    case DomainError::Kind::LongWriteRunning:
      out.status = 503;
      // Tells the two long-write answers apart: both are 503, but a stopped one has its own key,
      // the extra `stopped` parameter and a wait of 300 seconds instead of 2.
      if (!error.stopped.empty()) {
        out.error_key = "error.long_write.stopped";
        out.error = fmt::format(
            "A long write ({}) of company '{}' stopped and waits for an administrator to "
            "resolve it",
            error.write_kind, error.company);
        add_param(out.error_params, "company_id", error.company);
        add_param(out.error_params, "kind", error.write_kind);
        add_param(out.error_params, "started_at", error.started_at);
        add_param(out.error_params, "stopped", error.stopped);
        out.retry_after = kLongWriteStoppedRetryAfterSeconds;
        break;
      }
      out.error_key = "error.long_write.running";
      out.error = fmt::format("A long write ({}) of company '{}' is running; try again shortly",
                              error.write_kind, error.company);
      add_param(out.error_params, "company_id", error.company);
      add_param(out.error_params, "kind", error.write_kind);
      add_param(out.error_params, "started_at", error.started_at);
      out.retry_after = kLongWriteRetryAfterSeconds;
      break;
    case DomainError::Kind::Internal:
    // Shares the internal branch, so a kind without a case of its own is still logged and answered
    // with 500.
    default:
      TV_ERROR("tallvane::api", "Internal error: {}", error.message);
      out.status = 500;
      out.error_key = "error.internal";
      out.error = "Internal error — see server logs";
      break;
  }
  return out;
}

http::Response error_response(const ErrorAnswer& answer) {
  core::json::Json params = core::json::Json::object();
  for (const ErrorAnswer::Param& p : answer.error_params) {
    if (p.number) {
      // A value flagged as a number must be decimal text that fits a long long, as std::stoll
      // throws on anything else. The flagged ones set above come from std::to_string.
      params[p.name] = std::stoll(p.value);
    } else {
      params[p.name] = p.value;
    }
  }
  core::json::Json body = core::json::Json::object();
  body["error"] = answer.error;
  body["error_key"] = answer.error_key;
  body["error_params"] = std::move(params);
  http::Response response = http::Response::json_text(answer.status, core::json::dump(body));
  int retry_after = answer.retry_after;
  // Defaults fill in only where no wait was named: a busy database keeps its 1 second, while a 503
  // without one gets 5. Other statuses send the header only if a wait was set, as a 401 can.
  if (retry_after <= 0 && answer.status == 429) retry_after = kDefaultRetryAfter429;
  if (retry_after <= 0 && answer.status == 503) retry_after = kDefaultRetryAfter503;
  if (retry_after > 0) response.headers.set("retry-after", std::to_string(retry_after));
  return response;
}

http::Response error_response(DomainError error) {
  return error_response(error_answer(std::move(error)));
}

// Sets no wait, so a 429 or 503 gets its default and a 413 has no Retry-After.
http::Response coded_error_response(int status, std::string_view coded, std::string_view message) {
  ErrorAnswer answer;
  answer.status = status;
  split_coded_text(coded, answer.error_key, answer.error_params);
  answer.error = std::string(message.empty() ? coded : message);
  return error_response(answer);
}

}  // namespace tallvane::api
