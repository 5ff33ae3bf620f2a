// tallvane::testing::LogCapture — sends the process-wide log to a file of its
// own for as long as it lives (filter given by the test), and reads it back
// as text. The log is process-wide: one capture at a time, made and read by
// the test thread; on destruction the log goes back to standard output at
// the default filter.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace tallvane::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "debug");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const;
  // The lines that hold `needle`.
  std::vector<std::string> lines(std::string_view needle) const;
  bool contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }

 private:
  TempDir dir_;
};

}  // namespace tallvane::testing
