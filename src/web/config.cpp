#include "web/config.hpp"

#include <array>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include "core/text.hpp"
#include "platform/file_io.hpp"

namespace tallvane::web {

namespace fs = std::filesystem;

std::optional<std::vector<ConfigEntry>> parse_config_env(std::string_view text) {
  if (!core::is_valid_utf8(text)) return std::nullopt;
  std::vector<ConfigEntry> entries;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

    // A CR before the LF is white space too, so trimming also ends CRLF lines.
    line = core::trim(line);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = core::trim(line.substr(0, eq));
    const std::string_view value = core::trim(line.substr(eq + 1));
    if (key.empty() || key.find('\0') != std::string_view::npos ||
        value.find('\0') != std::string_view::npos) {
      continue;
    }
    entries.push_back(ConfigEntry{std::string(key), std::string(value)});
  }
  return entries;
}

std::optional<fs::path> find_config_file(const std::optional<fs::path>& executable_dir,
                                         const std::optional<fs::path>& working_dir) {
  for (const auto* folder : {&executable_dir, &working_dir}) {
    if (!folder->has_value()) continue;
    const fs::path candidate = **folder / kConfigFileName;
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::vector<ConfigEntry> load_config_file(const std::optional<fs::path>& executable_dir,
                                          const std::optional<fs::path>& working_dir) {
  const auto file = find_config_file(executable_dir, working_dir);
  if (!file) return {};
  const auto text = platform::read_file(*file);
  if (!text) return {};

  auto entries = parse_config_env(*text);
  if (!entries) return {};
  std::vector<ConfigEntry> applied;
  for (ConfigEntry& entry : *entries) {
    if (::setenv(entry.key.c_str(), entry.value.c_str(), 1) == 0) {
      applied.push_back(std::move(entry));
    }
  }
  return applied;
}

std::optional<std::string> env_text(const platform::EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || !core::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

bool single_user_requested(const platform::EnvLookup& env) {
  const auto value = env_text(env, "TALLVANE_SINGLE_USER");
  if (!value) return false;
  static constexpr std::array<std::string_view, 4> kOn = {"1", "on", "yes", "true"};
  const std::string_view trimmed = core::trim(*value);
  for (std::string_view on : kOn) {
    if (trimmed == on) return true;
  }
  return false;
}

std::chrono::seconds start_lock_wait(const platform::EnvLookup& env,
                                     std::chrono::seconds fallback) {
  const auto value = env_text(env, "TALLVANE_LOCK_WAIT");
  if (!value) return fallback;
  const std::string_view trimmed = core::trim(*value);
  int seconds = 0;
  const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), seconds);
  if (ec != std::errc() || end != trimmed.data() + trimmed.size() || trimmed.empty() ||
      seconds < 0 || seconds > 3600) {
    return fallback;
  }
  return std::chrono::seconds(seconds);
}

}  // namespace tallvane::web
