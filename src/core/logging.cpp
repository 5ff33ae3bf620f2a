#include "core/logging.hpp"

#include "core/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace tallvane::core::log {
namespace {

namespace fs = std::filesystem;
using Clock = std::function<std::chrono::system_clock::time_point()>;

spdlog::level::level_enum to_backend(Level level) {
  switch (level) {
    case Level::trace:
      return spdlog::level::trace;
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warn:
      return spdlog::level::warn;
    case Level::error:
      return spdlog::level::err;
    case Level::off:
      return spdlog::level::off;
  }
  return spdlog::level::off;
}

Level from_backend(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return Level::trace;
    case spdlog::level::debug:
      return Level::debug;
    case spdlog::level::info:
      return Level::info;
    case spdlog::level::warn:
      return Level::warn;
    default:
      return Level::error;
  }
}

std::vector<const SpanRecord*>& span_stack() {
  thread_local std::vector<const SpanRecord*> stack;
  return stack;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The one output of the process. Each line is formatted on the emitting thread and
// written with one write() under the sink's lock, so lines never interleave and,
// with O_APPEND, land whole at the end of the file.
}  // namespace

// OutputFd and LineSink stay out of the anonymous namespace: the Registry
// below holds a LineSink and is a friend of Logger, so it cannot be file-local.

// An owned file descriptor; standard output is borrowed, never closed.
class OutputFd {
 public:
  OutputFd() = default;
  OutputFd(int fd, bool owned) : fd_(fd), owned_(owned) {}
  OutputFd(OutputFd&& o) noexcept
      : fd_(std::exchange(o.fd_, STDOUT_FILENO)), owned_(std::exchange(o.owned_, false)) {}
  OutputFd& operator=(OutputFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, STDOUT_FILENO);
      owned_ = std::exchange(o.owned_, false);
    }
    return *this;
  }
  ~OutputFd() { reset(); }
  int get() const { return fd_; }

 private:
  void reset() {
    if (owned_) ::close(fd_);
    fd_ = STDOUT_FILENO;
    owned_ = false;
  }
  int fd_ = STDOUT_FILENO;
  bool owned_ = false;
};

// Writes all of `data`; false with errno set when the output refuses part of it.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void set_output(OutputFd fd, bool colour, Clock clock) {
    std::lock_guard lock(mutex_);
    fd_ = std::move(fd);
    colour_ = colour;
    clock_ = std::move(clock);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto& spans = span_stack();
    LineParts parts;
    parts.time = clock_ ? clock_() : msg.time;
    parts.level = from_backend(msg.level);
    parts.spans = spans;
    parts.target = std::string_view(msg.logger_name.data(), msg.logger_name.size());
    parts.message = std::string_view(msg.payload.data(), msg.payload.size());
    const std::string line = format_line(parts, colour_);
    if (!write_all(fd_.get(), line)) {
      // The line is lost; say so where someone watching the process may see it.
      const std::string note =
          fmt::format("tallvane: a log line could not be written: {}\n", std::strerror(errno));
      (void)write_all(STDERR_FILENO, note);
    }
  }
  void flush_() override {}

 private:
  OutputFd fd_;
  bool colour_ = false;
  Clock clock_;
};

// A function-local object that is never destroyed, so threads still logging while the
// process exits never meet a destroyed registry.
namespace {

template <class T>
T& immortal() {
  alignas(T) static unsigned char storage[sizeof(T)];
  static T* instance = ::new (static_cast<void*>(storage)) T();
  return *instance;
}

// A variable whose value is not valid UTF-8 counts as not set.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !core::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

struct Registry {
  std::mutex mu;
  Filter filter = Filter::info();
  std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;

  // REQUIRES: mu held.
  Logger& make(std::string_view target) {
    auto backend = std::make_shared<spdlog::logger>(std::string(target), sink);
    backend->set_level(to_backend(filter.threshold(target)));
    try {
      spdlog::drop(std::string(target));
      spdlog::register_logger(backend);
      if (target == "tallvane") spdlog::set_default_logger(backend);
    } catch (const std::exception&) {
      // Someone registered the name in between; our logger works without the registry.
    }
    auto logger = std::make_unique<Logger>(Logger::Key(), std::string(target), std::move(backend));
    Logger& ref = *logger;
    loggers.emplace(std::string(target), std::move(logger));
    return ref;
  }
};

namespace {
Registry& registry() { return immortal<Registry>(); }
}  // namespace

Logger::Logger(Key, std::string target, std::shared_ptr<spdlog::logger> backend)
    : target_(std::move(target)), backend_(std::move(backend)) {}

bool Logger::enabled(Level level) const {
  return level != Level::off && backend_->should_log(to_backend(level));
}

void Logger::write(Level level, std::string_view message) {
  if (level == Level::off) return;
  backend_->log(to_backend(level), spdlog::string_view_t(message.data(), message.size()));
}

void Logger::event(Level level, std::string_view message, std::span<const Field> fields) {
  if (enabled(level)) write(level, with_fields(message, fields));
}

Logger& get(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return *it->second;
  return r.make(target);
}

Span::Span(std::string name, std::vector<Field> fields)
    : record_{std::move(name), std::move(fields)}, stack_(&span_stack()) {
  stack_->push_back(&record_);
}

Span::~Span() {
  // Normally the innermost span; search anyway so an out-of-order end leaves no dangling entry.
  for (auto it = stack_->rbegin(); it != stack_->rend(); ++it) {
    if (*it == &record_) {
      stack_->erase(std::next(it).base());
      break;
    }
  }
}

void Span::record(Field field) {
  for (Field& f : record_.fields) {
    if (f.name == field.name) {
      f.value = std::move(field.value);
      return;
    }
  }
  record_.fields.push_back(std::move(field));
}

Output init(const Options& options) {
  OutputFd fd;
  Output output = Output::standard_output;
  if (options.file) {
    const int raw = ::open(options.file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (raw >= 0) {
      fd = OutputFd(raw, true);
      output = Output::file;
    }
  }
  const bool colour = output == Output::standard_output && options.colour;

  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.filter = options.filter;
  r.sink->set_output(std::move(fd), colour, options.clock);
  for (auto& [target, logger] : r.loggers) {
    logger->backend().set_level(to_backend(r.filter.threshold(target)));
  }
  if (!r.loggers.contains("tallvane")) r.make("tallvane");
  return output;
}

fs::path choose_log_folder(const LogFolderInputs& inputs,
                           const std::function<bool(const fs::path&)>& ensure_folder) {
  constexpr std::string_view kPrefix = "sqlite:";
  fs::path db_path = ".";
  if (inputs.database_url && inputs.database_url->starts_with(kPrefix)) {
    db_path = inputs.database_url->substr(kPrefix.size());
  }
  // An empty path and a root have no parent folder.
  if (!db_path.empty() && !db_path.relative_path().empty()) {
    const fs::path parent = db_path.parent_path();
    if (parent.empty()) return ".";  // a bare file name lies in the working folder
    if (ensure_folder(parent)) return parent;
  }
  if (inputs.app_data) return *inputs.app_data / "Tallvane";
  if (inputs.working_dir) return *inputs.working_dir;
  return ".";
}

Output init_logging(const std::optional<fs::path>& working_dir) {
  LogFolderInputs inputs;
  inputs.database_url = env_text("DATABASE_URL");
  if (auto app_data = env_text("APPDATA")) inputs.app_data = fs::path(*app_data);
  inputs.working_dir = working_dir;

  const fs::path folder = choose_log_folder(inputs, [](const fs::path& p) {
    std::error_code ec;
    if (fs::exists(p, ec)) return true;
    fs::create_directories(p, ec);
    return !ec;
  });
  std::error_code ignored;
  fs::create_directories(folder, ignored);

  const auto no_color = env_text("NO_COLOR");
  Options options;
  options.filter = Filter::from_variable(env_text(kFilterVariable));
  options.file = folder / kLogFileName;
  options.colour = !(no_color && !no_color->empty());
  return init(options);
}

}  // namespace tallvane::core::log
