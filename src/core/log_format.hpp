// The log line: "<UTC time> <level> <spans> <target>: <message> <name>=<value>...".
//
// Pure formatting used by the log output (logging.hpp); exposed so the exact
// bytes can be tested with a fixed time. Control characters in messages and
// values are written as escapes, so one event always stays one line and outside
// text cannot forge lines or send terminal codes. Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <concepts>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/log_filter.hpp"

namespace tallvane::core::log {

// A named value recorded on an event or a span, written " name=value".
struct Field {
  std::string name;
  std::string value;

  Field(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  Field(std::string n, std::string_view v) : name(std::move(n)), value(v) {}
  Field(std::string n, const char* v) : name(std::move(n)), value(v) {}
  // Numbers and other formattable values are written as fmt's "{}" writes them.
  template <class T>
  requires(!std::convertible_to<const T&, std::string_view>) Field(std::string n, const T& v)
      : name(std::move(n)), value(fmt::format("{}", v)) {}
};

// A span as the line shows it: "name{a=1 b=2}:", or "name:" without fields.
struct SpanRecord {
  std::string name;
  std::vector<Field> fields;
};

struct LineParts {
  std::chrono::system_clock::time_point time;
  Level level = Level::info;
  std::span<const SpanRecord* const> spans;  // outermost first
  std::string_view target;
  std::string_view message;  // the event's fields already appended (with_fields)
};

// "2026-03-01T09:15:02.123456Z": UTC, microseconds truncated.
std::string format_utc_micros(std::chrono::system_clock::time_point t);

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR"; "  OFF" for off.
std::string_view level_text(Level level);

// The message followed by " name=value" for each field.
std::string with_fields(std::string_view message, std::span<const Field> fields);

// Appends `text` with C0 controls, DEL and C1 controls written as \n, \r, \t, \xHH
// or \u{HHHH}; everything else (UTF-8 included) unchanged.
void append_escaped(std::string& out, std::string_view text);

// The whole line including its closing "\n". With `colour`, ANSI codes: the time
// dimmed, the level in its colour, span names bold, the target and the colons
// after spans and target dimmed.
std::string format_line(const LineParts& parts, bool colour);

}  // namespace tallvane::core::log
