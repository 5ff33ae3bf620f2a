// api request tracing — a "request" log span per request (method, URI,
// version; never headers, which carry credentials). The URI is logged as its
// path and the names of its query parameters; a value is shown only for the
// few names that never carry a secret (company, paging, periods), every other
// value is replaced: invitation and reset tokens and authorization codes
// travel in query strings. At debug level it logs
// the start and the end of each request with its latency and status, and the
// end of a streamed body; at error level every server-error answer or failure
// of the inner chain ("response failed"), except the deliberate refusals (429
// and 503, which say when to come back): those go to a RefusalLog, so a
// flood of them writes a few lines a minute; the refusals of bodies before
// they are read (ServerOptions::early_answer) go to the same one. Target
// "tallvane::http".
// Thread-safety: the span lives on the handler thread; the refusal log is
// shared and locked.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "http/handler.hpp"

namespace tallvane::api {

// Counts refusals per status and error key. In each interval the first
// refusal of a key is logged at warn ("request refused"); the others are only
// counted, and the first refusal after the interval writes one warn line per
// key ("requests refused", with the count) for what was not logged. A flood
// writes at most two lines per key per interval, whatever its size.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RefusalLog(Clock::duration interval = std::chrono::minutes(1)) : interval_(interval) {}
  void refused(int status, std::string_view error_key, Clock::time_point now = Clock::now());

 private:
  // Keys come from the code, so there are few; any beyond this are counted
  // under one.
  static constexpr std::size_t kMaxKeys = 64;
  std::mutex mutex_;
  Clock::duration interval_;
  Clock::time_point started_{};
  bool running_ = false;
  std::map<std::string, std::uint64_t, std::less<>> unlogged_;  // seen this interval
};

// `counts_refusals` false: its 429 and 503 are counted elsewhere (the upload
// admission's refusals are early answers, counted as such).
http::Layer tracing_layer(bool counts_refusals = true);

// Counts a refusal (429, 503; any other answer is ignored) in the refusal
// log the request log writes to.
void note_refusal(const http::Response& answer);

// A request target as the span logs it: "/p?company_id=acme&token=***".
std::string loggable_target(std::string_view target);

}  // namespace tallvane::api
