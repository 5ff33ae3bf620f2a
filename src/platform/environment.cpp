/*
 * Two makers of lookup callables: one asks the live process environment at each call, the other
 * searches a table it owns inside its closure.
 */
#include "platform/environment.hpp"

#include <cstdlib>
#include <utility>

namespace tallvane::platform {

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise.
    const std::string key(name);
    if (const char* v = std::getenv(key.c_str())) return std::string(v);
    return std::nullopt;
  };
}

EnvLookup table_environment(std::map<std::string, std::string, std::less<>> table) {
  return [t = std::move(table)](std::string_view name) -> std::optional<std::string> {
    if (auto it = t.find(name); it != t.end()) return it->second;
    return std::nullopt;
  };
}

}  // namespace tallvane::platform
