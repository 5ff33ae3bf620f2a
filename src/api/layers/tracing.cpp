/*
 * Logs each request that passes through the layer: its start and end at debug level, its failures
 * as errors. Answers with 429 or 503 take a separate path into one process-wide refusal log, which
 * writes the first of a kind at once and sums up repeats per interval, so a burst does not flood
 * the log. Request targets are masked before they are logged.
 */
#include "api/layers/tracing.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/logging.hpp"

namespace tallvane::api {

namespace {

using core::log::Level;

std::string version_text(int version) {
  switch (version) {
    case 10:
      return "HTTP/1.0";
    case 20:
      return "HTTP/2.0";
    default:
      return "HTTP/1.1";
  }
}

// Query parameters whose values are shown; any other value may be a secret.
constexpr std::string_view kShownQueryValues[] = {
    "company_id", "id",   "page", "per_page",  "limit",   "offset", "year",
    "period",     "from", "to",   "date_from", "date_to", "format", "provider",
};

// The steady clock keeps a latency right when the system time is changed.
double millis_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The error key of a coded answer ("error.report.busy"), empty for others.
std::string_view error_key_of(const http::Response& response) {
  static constexpr std::string_view kField = R"("error_key":")";
  // A streamed answer has no finished body to search, so its refusal is counted under the status
  // alone.
  if (response.stream) return {};
  const std::string_view body = response.body;
  const std::size_t at = body.find(kField);
  if (at == std::string_view::npos) return {};
  const std::string_view rest = body.substr(at + kField.size());
  return rest.substr(0, rest.find('"'));
}

// The server's one refusal log: the request log's and the early answers'.
RefusalLog& refusals() {
  // Built on first use, which the language makes safe across threads; every caller shares its
  // counts.
  static RefusalLog log;
  return log;
}

}  // namespace

void note_refusal(const http::Response& answer) {
  if (answer.status == 429 || answer.status == 503) {
    refusals().refused(answer.status, error_key_of(answer));
  }
}

// Five equal refusals within one interval give one "request refused" line at once and a count of
// 4. That count is written by the first refusal of any kind after the interval ends, so with no
// further refusal it stays unwritten.
void RefusalLog::refused(int status, std::string_view error_key, Clock::time_point now) {
  static core::log::Logger& log = core::log::get("tallvane::http");
  std::string key = std::to_string(status);
  if (!error_key.empty()) key.append("/").append(error_key);
  // Held through the logging too, so the counts, the window start and the lines written stay
  // consistent between threads.
  std::lock_guard lock(mutex_);
  if (!running_ || now - started_ >= interval_) {
    // The time that really passed, which can be far longer than the interval after a quiet spell.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             running_ ? now - started_ : Clock::duration::zero())
                             .count();
    for (const auto& [counted, count] : unlogged_) {
      // Zero means the kind occurred once, and that one was logged when it came.
      if (count == 0) continue;
      log.event(Level::warn, "requests refused",
                {{"refusal", counted},
                 {"count", static_cast<std::int64_t>(count)},
                 {"seconds", static_cast<std::int64_t>(seconds)}});
    }
    unlogged_.clear();
    started_ = now;
    running_ = true;
  }
  // Bounds the map: once it is full, new kinds share the entry "other", while kinds already
  // present keep their own count.
  if (unlogged_.size() >= kMaxKeys && !unlogged_.contains(key)) key = "other";
  auto [it, first] = unlogged_.try_emplace(std::move(key), 0);
  if (first) {
    // The text is read from the map entry because `key` has been moved from.
    log.event(Level::warn, "request refused", {{"refusal", it->first}});
  } else {
    ++it->second;
  }
}

// "/a?company_id=7&&token=x#f" becomes "/a?company_id=7&token=***": empty pairs and the fragment
// go, and unlisted values are masked. Names are compared as sent, without decoding, so an encoded
// spelling of a listed name is masked as well.
std::string loggable_target(std::string_view target) {
  const auto question = target.find('?');
  std::string out(target.substr(0, question));
  if (question == std::string_view::npos) return out;
  std::string_view query = target.substr(question + 1);
  query = query.substr(0, query.find('#'));
  char separator = '?';
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    out += separator;
    // Only the first pair kept gets "?", so skipped empty pairs leave no stray "&".
    separator = '&';
    out += name;
    if (eq == std::string_view::npos) continue;
    const bool shown = std::find(std::begin(kShownQueryValues), std::end(kShownQueryValues),
                                 name) != std::end(kShownQueryValues);
    out += '=';
    out += shown ? pair.substr(eq + 1) : std::string_view("***");
  }
  return out;
}

http::Layer tracing_layer(bool counts_refusals) {
  return [counts_refusals](http::Request& request, const http::Next& next) {
    static core::log::Logger& log = core::log::get("tallvane::http");
    // Built in place: a braced list would copy every field once more.
    std::vector<core::log::Field> fields;
    fields.reserve(3);
    fields.emplace_back("method", request.method);
    fields.emplace_back("uri", loggable_target(request.target));
    fields.emplace_back("version", version_text(request.version));
    core::log::Span span("request", std::move(fields));
    const auto start = std::chrono::steady_clock::now();
    // Asked once, so the start and finish lines appear together even if the level changes
    // meanwhile.
    const bool debug = log.enabled(Level::debug);
    if (debug) log.event(Level::debug, "started processing request", {});
    http::Response response;
    try {
      response = next(request);
    } catch (const std::exception& e) {
      // The exception is logged and passed on, so an outer caller still has to answer it.
      // Latencies show three significant digits: 12.3456 reads "12.3 ms".
      log.event(Level::error, "response failed",
                {{"classification", std::string("Error: ") + e.what()},
                 {"latency", fmt::format("{:.3} ms", millis_since(start))}});
      throw;
    }
    const double latency = millis_since(start);
    if (debug) {
      log.event(Level::debug, "finished processing request",
                {{"latency", fmt::format("{:.3} ms", latency)}, {"status", response.status}});
    }
    // Tested before the 5xx branch, which would otherwise log every 503 as an error. With
    // `counts_refusals` false, this layer adds nothing to the refusal log.
    if (response.status == 429 || response.status == 503) {
      if (counts_refusals) note_refusal(response);
    } else if (response.status >= 500 && response.status <= 599) {
      log.event(Level::error, "response failed",
                {{"classification", fmt::format("Status code: {} {}", response.status,
                                                http::reason_phrase(response.status))},
                 {"latency", fmt::format("{:.3} ms", latency)}});
    }
    if (response.stream && debug) {
      // The body is produced later, chunk by chunk: log when it ends.
      auto inner = std::move(response.stream);
      // The wrapper owns the original producer and passes each chunk through unchanged; an empty
      // optional marks the end. The duration runs from the start of the request, not from the
      // first chunk.
      response.stream = [inner = std::move(inner), start]() -> std::optional<std::string> {
        auto chunk = inner();
        if (!chunk) {
          log.event(Level::debug, "end of stream",
                    {{"stream_duration", fmt::format("{:.3} ms", millis_since(start))}});
        }
        return chunk;
      };
    }
    return response;
  };
}

}  // namespace tallvane::api
