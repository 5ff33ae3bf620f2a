// platform::Error — the failure value of the operating-system layer.
//
// Carries the errno value when one applies (0 otherwise) and a readable text
// that names what was attempted. Thread-safety: a plain value.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

namespace tallvane::platform {

struct Error {
  int code = 0;  // errno value, or 0 when the failure has none
  std::string message;
};

// "<what>: <system text for err>", with `err` kept as the code.
inline Error errno_error(std::string_view what, int err) {
  return Error{err,
               std::string(what) + ": " + std::error_code(err, std::generic_category()).message()};
}

}  // namespace tallvane::platform
