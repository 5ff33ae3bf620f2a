// platform::EnvLookup — read access to environment variables, replaceable in tests.
//
// Code that decides from the environment (proxy, folders) takes an EnvLookup so
// tests pass a table instead of changing the process environment. The process
// form reads getenv; it is safe once start-up has finished setting variables.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tallvane::platform {

// The value of a variable, or nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
EnvLookup process_environment();

// A fixed table; names not in it are not set.
EnvLookup table_environment(std::map<std::string, std::string, std::less<>> table);

}  // namespace tallvane::platform
