/*
 * Turns text already read from the system's information files into figures, without opening
 * anything itself. The line-based formats go through one splitter that hands trimmed key and value
 * pairs to a callback, which picks out the keys it knows. The stat line, the uptime and the
 * processor blocks have shapes of their own and are walked by hand. Numbers are read without
 * exceptions, and one that cannot be read becomes nullopt.
 */
#include "platform/proc_parse.hpp"

#include <charconv>
#include <set>
#include <utility>
#include <vector>

namespace tallvane::platform::proc {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Calls f(key, value) for each "key<sep>value" line.
template <class F>
void for_each_entry(std::string_view text, char sep, F&& f) {
  // The first separator splits the line, so later ones stay in the value; a line without one is
  // skipped. A last line without a newline is still handled. Repeated keys reach f each time, so
  // with callers that assign, the last one wins.
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (const std::size_t at = line.find(sep); at != std::string_view::npos) {
      f(trim(line.substr(0, at)), trim(line.substr(at + 1)));
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Reads the digits at the front and ignores what follows, which lets "123 kB" give 123. No digits,
// a minus sign before an unsigned number, or a value too large for T gives nullopt.
template <class T>
std::optional<T> leading_number(std::string_view s) {
  s = trim(s);
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  return v;
}

// "123 kB" -> 125952 bytes.
std::optional<std::uint64_t> kib_field(std::string_view value) {
  const auto kib = leading_number<std::uint64_t>(value);
  if (!kib) return std::nullopt;
  return *kib * 1024;
}

// Removes one pair of matching outer quotes, then drops each backslash and keeps the character
// after it: "a\"b" in double quotes becomes a"b. A backslash at the very end has nothing to escape
// and stays.
std::string unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

}  // namespace

Status parse_status(std::string_view text) {
  Status s;
  for_each_entry(text, ':', [&](std::string_view key, std::string_view value) {
    if (key == "VmRSS") s.rss_bytes = kib_field(value);
    if (key == "VmSize") s.vsz_bytes = kib_field(value);
    if (key == "Threads") s.threads = leading_number<std::uint32_t>(value);
  });
  return s;
}

std::optional<Stat> parse_stat(std::string_view text) {
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // After ")": field 3 (state) onwards, blank-separated.
  std::vector<std::string_view> fields;
  std::string_view rest = text.substr(close + 1);
  while (!rest.empty()) {
    // Trimming on every round swallows the blank after ")" and any run of blanks, so the state
    // letter lands in fields[0] and the indexes below hold.
    rest = trim(rest);
    const std::size_t sp = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, sp));
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  // Field n of the man page is fields[n - 3].
  constexpr std::size_t kState = 3 - 3, kFlags = 9 - 3, kUtime = 14 - 3, kStime = 15 - 3,
                        kThreads = 20 - 3, kStart = 22 - 3;
  // kStart is the highest index used, 22 - 3 = 19, so this one check of at least 20 fields covers
  // every access below.
  if (fields.size() <= kStart) return std::nullopt;
  const auto ut = leading_number<std::uint64_t>(fields[kUtime]);
  const auto st = leading_number<std::uint64_t>(fields[kStime]);
  const auto th = leading_number<std::uint32_t>(fields[kThreads]);
  const auto start = leading_number<std::uint64_t>(fields[kStart]);
  const auto flags = leading_number<std::uint64_t>(fields[kFlags]);
  // All or nothing: one unreadable figure rejects the whole line, unlike parse_status, which
  // leaves single fields empty.
  if (!ut || !st || !th || !start || !flags || fields[kState].size() != 1) return std::nullopt;
  return Stat{*ut, *st, *th, *start, fields[kState].front(), *flags};
}

bool task_has_ended(const Stat& stat) {
  // PF_EXITING of the kernel's sched.h.
  constexpr std::uint64_t kExiting = 0x4;
  return stat.state == 'Z' || stat.state == 'X' || stat.state == 'x' ||
         (stat.flags & kExiting) != 0;
}

MemInfo parse_meminfo(std::string_view text) {
  MemInfo m;
  std::optional<std::uint64_t> free, buffers, cached;
  for_each_entry(text, ':', [&](std::string_view key, std::string_view value) {
    if (key == "MemTotal") m.total_bytes = kib_field(value);
    if (key == "MemAvailable") m.available_bytes = kib_field(value);
    if (key == "MemFree") free = kib_field(value);
    if (key == "Buffers") buffers = kib_field(value);
    if (key == "Cached") cached = kib_field(value);
  });
  // Decided after the whole text is read, since the lines may come in any order. MemFree is
  // required, while a missing Buffers or Cached counts as 0: 100, 20 and 300 kB give 420 * 1024 =
  // 430080 bytes.
  if (!m.available_bytes && free)
    m.available_bytes = *free + buffers.value_or(0) + cached.value_or(0);
  return m;
}

std::optional<double> parse_uptime(std::string_view text) {
  text = trim(text);
  const std::size_t sp = text.find(' ');
  const std::string_view first = text.substr(0, sp);
  double v = 0;
  const auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), v);
  // The whole first word must be a number, so "12.5x" is refused rather than read as 12.5.
  if (ec != std::errc() || end != first.data() + first.size() || v < 0) return std::nullopt;
  return v;
}

// Hardware threads of one core repeat the same pair and collapse in the set: four blocks in
// package 0 with core ids 0, 0, 1, 1 count as 2.
std::optional<std::uint32_t> count_physical_cores(std::string_view cpuinfo) {
  std::set<std::pair<std::string, std::string>> cores;
  std::string package = "0";
  std::optional<std::string> core;
  // Stores the finished block and clears both values, so that a package id cannot leak into the
  // next block. A block without a core id adds nothing; one without a physical id counts as
  // package "0".
  auto flush = [&] {
    if (core) cores.emplace(package, *core);
    package = "0";
    core.reset();
  };
  while (true) {
    const std::size_t nl = cpuinfo.find('\n');
    const std::string_view line = trim(cpuinfo.substr(0, nl));
    if (line.empty()) {
      flush();  // a blank line ends one processor's block
    } else if (const std::size_t at = line.find(':'); at != std::string_view::npos) {
      const std::string_view key = trim(line.substr(0, at));
      const std::string_view value = trim(line.substr(at + 1));
      if (key == "physical id") package = std::string(value);
      if (key == "core id") core = std::string(value);
    }
    if (nl == std::string_view::npos) break;
    cpuinfo.remove_prefix(nl + 1);
  }
  // The last block may end without a blank line. If it was already stored, core is empty and this
  // does nothing.
  flush();
  if (cores.empty()) return std::nullopt;
  return static_cast<std::uint32_t>(cores.size());
}

std::optional<std::string> parse_os_release(std::string_view text) {
  std::optional<std::string> pretty, name, version;
  for_each_entry(text, '=', [&](std::string_view key, std::string_view value) {
    if (key == "PRETTY_NAME") pretty = unquote(value);
    if (key == "NAME") name = unquote(value);
    if (key == "VERSION") version = unquote(value);
  });
  // The choice waits until all lines are seen, so the order of the keys in the file does not
  // matter. An empty value counts as missing.
  if (pretty && !pretty->empty()) return pretty;
  if (name && !name->empty()) return version && !version->empty() ? *name + " " + *version : *name;
  return std::nullopt;
}

}  // namespace tallvane::platform::proc
