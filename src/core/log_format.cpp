/*
 * Builds the text of a log line: UTC time, level, spans with their fields, target and message,
 * then a newline. The message and the span field values go through append_escaped, so a control
 * character in them cannot split the line or drive a terminal; names and the target are written as
 * they are.
 */
#include "core/log_format.hpp"

#include <ctime>

namespace tallvane::core::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::trace:
      return "\x1b[35m";
    case Level::debug:
      return "\x1b[34m";
    case Level::info:
      return "\x1b[32m";
    case Level::warn:
      return "\x1b[33m";
    case Level::error:
    case Level::off:
      return "\x1b[31m";
  }
  return "";
}

void append_styled(std::string& out, std::string_view style, std::string_view text, bool colour) {
  if (colour) out += style;
  out += text;
  if (colour) out += kReset;
}

}  // namespace

std::string format_utc_micros(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounding down rather than towards zero keeps micros within 0 to 999999 before 1970 too: a
  // quarter second before the epoch becomes second -1 and 750000.
  const auto secs = floor<seconds>(t);
  const auto micros = duration_cast<microseconds>(t - secs).count();
  const std::time_t tt = system_clock::to_time_t(time_point_cast<system_clock::duration>(secs));
  std::tm tm{};
  // Fills the local tm, where gmtime would use a buffer shared between threads.
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

std::string_view level_text(Level level) {
  // Each text is five characters wide, so that what follows lines up.
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return " INFO";
    case Level::warn:
      return " WARN";
    case Level::error:
      return "ERROR";
    case Level::off:
      return "  OFF";
  }
  return "?????";
}

// Values are joined unescaped, so a result used as a line's message is escaped once, in
// format_line. The message "done" with a field n of 3 gives "done n=3".
std::string with_fields(std::string_view message, std::span<const Field> fields) {
  std::string out(message);
  for (const Field& f : fields) {
    out += ' ';
    out += f.name;
    out += '=';
    out += f.value;
  }
  return out;
}

void append_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // As a signed char, a byte above 0x7f would be negative and pass the test for control
    // characters below.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080..U+009F: C1 controls, which terminals obey like escape sequences.
      out += fmt::format("\\u{{{:04x}}}", static_cast<unsigned char>(text[i + 1]));
      // After 0xc2 the second byte equals the code point (C2 85 is U+0085), so it has been written
      // already and must be skipped.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
}

std::string format_line(const LineParts& parts, bool colour) {
  std::string out;
  // Only a first estimate that saves reallocations; spans are not counted and the string still
  // grows as needed.
  out.reserve(64 + parts.target.size() + parts.message.size());
  append_styled(out, kDim, format_utc_micros(parts.time), colour);
  out += ' ';
  append_styled(out, level_colour(parts.level), level_text(parts.level), colour);
  out += ' ';
  // Spans follow each other without a blank: "req" with id=7 and then a plain "db" give
  // "req{id=7}:db:".
  for (const SpanRecord* span : parts.spans) {
    append_styled(out, kBold, span->name, colour);
    if (!span->fields.empty()) {
      out += '{';
      bool first = true;
      for (const Field& f : span->fields) {
        if (!first) out += ' ';
        first = false;
        out += f.name;
        out += '=';
        append_escaped(out, f.value);
      }
      out += '}';
    }
    append_styled(out, kDim, ":", colour);
  }
  if (!parts.spans.empty()) out += ' ';
  if (colour) out += kDim;
  out += parts.target;
  out += ':';
  if (colour) out += kReset;
  out += ' ';
  append_escaped(out, parts.message);
  out += '\n';
  return out;
}

}  // namespace tallvane::core::log
