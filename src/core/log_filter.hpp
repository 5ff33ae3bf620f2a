// core::log::Filter — which log events pass, by target and level.
//
// Built from the directive text of the TALLVANE_LOG environment variable:
// comma-separated directives, each a bare level ("debug", for every target) or
// "target=level" (that target and the targets below it, a path of identifiers
// joined by "::"). The most specific matching directive decides. A value with
// any directive that cannot be read is refused as a whole; callers then use
// Filter::info(). Thread-safety: an immutable value; share it freely.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallvane::core::log {

// From most verbose to silent; an event at level L passes a threshold T when L >= T.
enum class Level { trace, debug, info, warn, error, off };

// "trace", "debug", "info", "warn", "error", "off" (ASCII case ignored); nullopt otherwise.
std::optional<Level> parse_level(std::string_view text);

class Filter {
 public:
  // Every target at INFO and above: the filter when nothing (readable) is configured.
  static Filter info();

  // Reads directive text. nullopt when any directive is unreadable: an unknown level
  // name, a target that is not a "::" path of identifiers, or a directive without "=".
  // Blanks around directives are ignored, and so are empty directives ("debug,").
  // Text with no directive at all reads as info().
  static std::optional<Filter> parse(std::string_view directives);

  // The start-up rule: the variable's value when it reads, else info().
  static Filter from_variable(const std::optional<std::string>& value);

  // The threshold for events of `target`: the level of the directive with the longest
  // target that is `target` itself or one of its ancestors, else the bare level, else off.
  Level threshold(std::string_view target) const;

  bool allows(std::string_view target, Level level) const {
    return level != Level::off && level >= threshold(target);
  }

 private:
  struct Directive {
    std::string target;  // empty for a bare level
    Level level;
  };
  std::vector<Directive> directives_;
};

}  // namespace tallvane::core::log
