/*
 * Fetches a JSON manifest and compares its `latest` text with the running version. The check
 * passes its gates in order: the switch, the address, the transport, the HTTP status and the JSON
 * parse. The first gate after the switch that fails ends the check with a reason telling the
 * stage. Only a readable manifest reaches the comparison of version triples.
 */
#include "api/routes/settings/update_check.hpp"

#include <limits>
#include <string>
#include <utility>

#include "api/routes/monitor/monitor.hpp"
#include "core/text.hpp"
#include "http_client/client.hpp"
#include "http/response.hpp"
#include "storage/settings.hpp"

namespace tallvane::api::routes::settings {

namespace {

using core::json::Json;

// Expects ASCII digits only. The bound is tested after each digit, so the 64-bit value cannot wrap
// before it is caught: "4294967295" is kept, "4294967296" gives 0.
std::uint32_t version_piece_value(std::string_view digits) {
  if (digits.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

// `enabled` is fixed to true because this is reached only after the switch test. The answer has no
// `latest` member.
Json check_failed_answer(std::string_view current, std::string_view source, std::string reason) {
  Json out = Json::object();
  out["current"] = std::string(current);
  out["enabled"] = true;
  out["update_available"] = false;
  out["check_failed"] = true;
  out["reason"] = std::move(reason);
  out["source"] = std::string(source);
  return out;
}

// A manifest member that is a JSON string; null otherwise.
Json manifest_text(const Json& manifest, const char* key) {
  if (!manifest.is_object()) return nullptr;
  auto it = manifest.find(key);
  if (it == manifest.end() || !it->is_string()) return nullptr;
  return *it;
}

}  // namespace

VersionTriple parse_version(std::string_view text) {
  std::string_view rest = core::trim(text);
  while (rest.starts_with('v')) rest.remove_prefix(1);
  std::uint32_t pieces[3] = {0, 0, 0};
  std::size_t index = 0;
  std::size_t start = 0;
  // The index runs one past the end so that the last piece is closed without a trailing separator.
  // "v1.10.3-rc1" gives 1, 10, 3 and stops there, ignoring the rest; "1..2" gives 1, 0, 2, as the
  // empty piece counts.
  for (std::size_t i = 0; i <= rest.size() && index < 3; ++i) {
    if (i == rest.size() || rest[i] < '0' || rest[i] > '9') {
      pieces[index++] = version_piece_value(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  return {pieces[0], pieces[1], pieces[2]};
}

Json check_for_update(storage::Pool& pool, std::chrono::milliseconds timeout) {
  const std::string_view current = monitor::kVersion;
  const std::string enabled =
      storage::setting_get(pool, storage::kDefaultCompany, "update_check_enabled", "true");
  const std::string url = storage::setting_get(pool, storage::kDefaultCompany, "update_check_url",
                                               kDefaultUpdateCheckUrl);
  if (enabled == "false") {
    Json off = Json::object();
    off["current"] = std::string(current);
    off["enabled"] = false;
    off["update_available"] = false;
    return off;
  }
  // The address comes from a setting: https, or http to this machine only.
  if (auto allowed = http::check_outbound_url(url); !allowed) {
    return check_failed_answer(current, url, "fetch: " + allowed.error());
  }

  http::ClientOptions options = http::outside_service_options(timeout);
  options.connect_timeout = timeout;
  options.user_agent = "Tallvane/" + std::string(current);
  options.follow_redirects = true;
  const http::Client client(options);
  auto response = client.get(url);
  if (!response) {
    // An oversized body means the server did answer, so the reason names the parse stage and not
    // the fetch.
    const bool body_cut = response.error().kind == http::ClientErrorKind::too_large;
    return check_failed_answer(current, url,
                               (body_cut ? "parse: " : "fetch: ") + response.error().message);
  }
  if (!response->ok()) {
    return check_failed_answer(current, url, "HTTP " + http::status_text(response->status));
  }
  auto manifest = core::json::read_text_as<Json>(response->body);
  if (!manifest) return check_failed_answer(current, url, "parse: " + manifest.error().to_string());

  Json latest = manifest_text(*manifest, "latest");
  // A missing or non-text `latest` becomes empty text, which parses to 0, 0, 0 and so can never
  // count as newer.
  const std::string latest_text = latest.is_string() ? latest.get<std::string>() : std::string();
  Json out = Json::object();
  out["current"] = std::string(current);
  out["latest"] = latest_text;
  out["released_at"] = manifest_text(*manifest, "released_at");
  out["download_url"] = manifest_text(*manifest, "download_url");
  out["notes"] = manifest_text(*manifest, "notes");
  // Tuples compare number by number from the left: 1.10.0 is newer than 1.9.9, which a text
  // comparison would get wrong. Equal versions give false.
  out["update_available"] = parse_version(latest_text) > parse_version(current);
  out["enabled"] = true;
  out["source"] = url;
  return out;
}

}  // namespace tallvane::api::routes::settings
