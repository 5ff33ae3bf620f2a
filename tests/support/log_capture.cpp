/*
 * Points the process-wide log at a file in a temporary directory, reads it back on request and
 * restores default options at the end.
 */
#include "support/log_capture.hpp"

#include <stdexcept>
#include <string>

#include "core/logging.hpp"
#include "support/tallvane_process.hpp"

namespace tallvane::testing {

LogCapture::LogCapture(std::string_view filter) {
  auto parsed = core::log::Filter::parse(filter);
  if (!parsed) throw std::invalid_argument("bad log filter: " + std::string(filter));
  core::log::Options options;
  options.filter = *parsed;
  options.file = dir_ / "test.log";
  core::log::init(options);
}

// Members are destroyed after this body, so the log is switched while dir_ still exists.
LogCapture::~LogCapture() { core::log::init(core::log::Options{}); }

std::string LogCapture::text() const { return read_file(dir_ / "test.log"); }

std::vector<std::string> LogCapture::lines(std::string_view needle) const {
  return lines_with(text(), needle);
}

}  // namespace tallvane::testing
