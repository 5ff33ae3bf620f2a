// HTTP header list: case-insensitive names, insertion order kept, repeated
// names allowed. Not thread-safe; owned by one Request or Response.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallvane::http {

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // First value of `name`, compared without regard to ASCII case.
  std::optional<std::string_view> get(std::string_view name) const;
  // All values of `name`, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  // Replaces every value of `name` with one.
  void set(std::string_view name, std::string_view value);
  // Adds a value, keeping those already there.
  void add(std::string_view name, std::string_view value);
  // Removes every value of `name`.
  void remove(std::string_view name);
  void clear() { entries_.clear(); }

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// ASCII case-insensitive comparison, as header names need.
bool iequals(std::string_view a, std::string_view b);

// `s` without the spaces and tabs HTTP allows around a field value.
std::string_view trim_ows(std::string_view s);

}  // namespace tallvane::http
