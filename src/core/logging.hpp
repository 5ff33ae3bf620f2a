// core::log — the process-wide log: one logger per target, one filter, one output.
//
// Start-up calls init_logging() once, before anything logs; from then on any
// thread logs through get("tallvane::bank") or the TV_* macros, which test the
// filter first. Loggers are spdlog loggers (also reachable by spdlog::get(target));
// every one shares a single output that writes each line whole under its lock.
// init() may be called again (tests do, to log to a file of their own): it swaps
// filter and output for every logger under the same lock. A Span must end on the
// thread that opened it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/log_filter.hpp"
#include "core/log_format.hpp"

namespace spdlog {
class logger;
}

namespace tallvane::core::log {

// The environment variable that holds the filter directives.
inline constexpr const char* kFilterVariable = "TALLVANE_LOG";
// The log file's name inside the log folder.
inline constexpr const char* kLogFileName = "tallvane.log";

class Logger {
 public:
  // Only the registry behind get() makes loggers.
  class Key {
    friend struct Registry;
    Key() = default;
  };
  Logger(Key, std::string target, std::shared_ptr<spdlog::logger> backend);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& target() const { return target_; }

  // Whether an event at `level` would pass the filter: one atomic load.
  bool enabled(Level level) const;

  template <class... Args>
  void log(Level level, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(level)) write(level, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void trace(fmt::format_string<Args...> f, Args&&... a) {
    log(Level::trace, f, std::forward<Args>(a)...);
  }
  template <class... Args>
  void debug(fmt::format_string<Args...> f, Args&&... a) {
    log(Level::debug, f, std::forward<Args>(a)...);
  }
  template <class... Args>
  void info(fmt::format_string<Args...> f, Args&&... a) {
    log(Level::info, f, std::forward<Args>(a)...);
  }
  template <class... Args>
  void warn(fmt::format_string<Args...> f, Args&&... a) {
    log(Level::warn, f, std::forward<Args>(a)...);
  }
  template <class... Args>
  void error(fmt::format_string<Args...> f, Args&&... a) {
    log(Level::error, f, std::forward<Args>(a)...);
  }

  // An event with fields, written "message name=value name=value".
  void event(Level level, std::string_view message, std::span<const Field> fields);
  void event(Level level, std::string_view message, std::initializer_list<Field> fields) {
    event(level, message, std::span<const Field>(fields.begin(), fields.size()));
  }

  // A message that is already formatted (no filter test beyond the backend's own).
  void write(Level level, std::string_view message);

  // The spdlog logger behind this one, for code that speaks spdlog directly.
  spdlog::logger& backend() const { return *backend_; }

 private:
  std::string target_;
  std::shared_ptr<spdlog::logger> backend_;
};

// The logger of `target` ("tallvane", "tallvane::bank", …), made on first use with the
// filter's threshold for it. The reference stays valid for the life of the process.
Logger& get(std::string_view target);

// A named unit of work (for example one request) open on this thread. While it lives,
// every line logged on this thread shows "name{field=value …}:" before the target,
// outer spans first.
class Span {
 public:
  explicit Span(std::string name, std::vector<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  // Adds a field, or replaces the value of a field with the same name.
  void record(Field field);

 private:
  SpanRecord record_;
  std::vector<const SpanRecord*>* stack_;
};

enum class Output { file, standard_output };

struct Options {
  Filter filter = Filter::info();
  // The log file, opened for appending and created when missing; none, or one that
  // cannot be opened, sends the log to standard output instead.
  std::optional<std::filesystem::path> file;
  // Colour codes on standard output (never in the file).
  bool colour = false;
  // Replaces the events' own time stamps; for tests that compare whole lines.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// Installs the filter and the output for every logger, present and future. Never fails;
// tells which output was taken.
Output init(const Options& options);

// What decides the log folder, read from the environment at start.
struct LogFolderInputs {
  std::optional<std::string> database_url;           // DATABASE_URL when set
  std::optional<std::filesystem::path> app_data;     // APPDATA when set
  std::optional<std::filesystem::path> working_dir;  // the current folder at start
};

// The log folder: the folder above the database file when DATABASE_URL starts with
// "sqlite:" and that folder exists or can be made (`ensure_folder`, which makes a folder
// with its parents and reports success; "." for a bare file name is never asked), else
// "Tallvane" inside APPDATA, else the working folder, else ".".
std::filesystem::path choose_log_folder(
    const LogFolderInputs& inputs,
    const std::function<bool(const std::filesystem::path&)>& ensure_folder);

// The start-up form: filter from TALLVANE_LOG, folder from DATABASE_URL and APPDATA,
// "tallvane.log" in it, colour on standard output unless NO_COLOR is set non-empty.
Output init_logging(const std::optional<std::filesystem::path>& working_dir);

}  // namespace tallvane::core::log

// Log through the logger of a literal target, testing the filter before formatting:
//   TV_INFO("tallvane", "Server listening on http://{}", addr);
// The logger is looked up once per call site.
#define TV_LOG(level, target, ...)                                                              \
  do {                                                                                          \
    static ::tallvane::core::log::Logger& tv_log_site_ = ::tallvane::core::log::get("" target); \
    if (tv_log_site_.enabled(level)) tv_log_site_.write(level, ::fmt::format(__VA_ARGS__));     \
  } while (false)

#define TV_TRACE(target, ...) TV_LOG(::tallvane::core::log::Level::trace, target, __VA_ARGS__)
#define TV_DEBUG(target, ...) TV_LOG(::tallvane::core::log::Level::debug, target, __VA_ARGS__)
#define TV_INFO(target, ...) TV_LOG(::tallvane::core::log::Level::info, target, __VA_ARGS__)
#define TV_WARN(target, ...) TV_LOG(::tallvane::core::log::Level::warn, target, __VA_ARGS__)
#define TV_ERROR(target, ...) TV_LOG(::tallvane::core::log::Level::error, target, __VA_ARGS__)
