/*
 * Reads directive text into a list of targets with levels and finds the threshold for an event's
 * target in it. parse cuts the text at commas and gives up at the first item it cannot read, so a
 * partly read filter is never returned. A bare level is stored with an empty target, which
 * threshold treats as a match for every target.
 */
#include "core/log_filter.hpp"

#include <array>
#include <utility>

namespace tallvane::core::log {
namespace {

constexpr bool is_ascii_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ascii_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_blank(s.back())) s.remove_suffix(1);
  return s;
}

constexpr bool is_ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

constexpr bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }

// A non-empty "::"-separated path of identifiers; nothing else.
bool is_target_path(std::string_view s) {
  if (s.empty()) return false;
  while (true) {
    // The empty test also catches a trailing separator: after "a::" is consumed nothing is left,
    // and the path is refused.
    if (s.empty() || !is_ident_start(s.front())) return false;
    std::size_t i = 1;
    while (i < s.size() && is_ident_char(s[i])) ++i;
    s.remove_prefix(i);
    if (s.empty()) return true;
    if (!s.starts_with("::")) return false;
    s.remove_prefix(2);
  }
}

// `target` is `ancestor` or lies below it; "tallvane::banking" is not below "tallvane::bank".
bool covers(std::string_view ancestor, std::string_view target) {
  if (!target.starts_with(ancestor)) return false;
  return target.size() == ancestor.size() || target.substr(ancestor.size()).starts_with("::");
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, Level>, 6> kNames{{
      {"trace", Level::trace},
      {"debug", Level::debug},
      {"info", Level::info},
      {"warn", Level::warn},
      {"error", Level::error},
      {"off", Level::off},
  }};
  for (const auto& [name, level] : kNames) {
    if (name.size() != text.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      char c = text[i];
      // Lowers ASCII capitals only and does not depend on the locale, as std::tolower would.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == name[i];
    }
    if (same) return level;
  }
  return std::nullopt;
}

Filter Filter::info() {
  Filter f;
  f.directives_.push_back({"", Level::info});
  return f;
}

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter f;
  while (true) {
    const std::size_t comma = directives.find(',');
    // Without a further comma the count is npos, and substr takes all the rest.
    const std::string_view item = trim(directives.substr(0, comma));
    if (!item.empty()) {
      const std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        const auto level = parse_level(item);
        if (!level) return std::nullopt;
        f.directives_.push_back({"", *level});
      } else {
        const std::string_view target = trim(item.substr(0, eq));
        // The split is at the first "=", so "a=b=info" leaves "b=info" as the level, which is
        // unreadable.
        const auto level = parse_level(trim(item.substr(eq + 1)));
        if (!level || !is_target_path(target)) return std::nullopt;
        f.directives_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  if (f.directives_.empty()) return info();
  return f;
}

Filter Filter::from_variable(const std::optional<std::string>& value) {
  if (!value) return info();
  return parse(*value).value_or(info());
}

Level Filter::threshold(std::string_view target) const {
  // Later directives for the same target replace earlier ones, hence ">=".
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (!d.target.empty() && !covers(d.target, target)) continue;
    // The matching targets are all prefixes of the same text, so the longer one is the more
    // specific: for "a::b::c", "a::b=warn" beats "a=debug". A bare level has length 0 and loses to
    // both.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best == nullptr ? Level::off : best->level;
}

}  // namespace tallvane::core::log
