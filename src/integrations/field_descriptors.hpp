// integrations — one input of an integration's set-up form: a credential
// (stored sealed with the integration) or a configuration value (stored in
// `integrations.config_json`). The catalogue and the connectors build their
// field lists from these constructors; the front-end builds the form from the
// written JSON.
// Thread-safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_write.hpp"

namespace tallvane::integrations {

enum class FieldKind : std::uint8_t { Text, Password, Url, Email, Select, Account };

// "text", "password", "url", "email", "select", "account".
std::string_view to_string(FieldKind kind);

struct SelectOption {
  std::string value;      // stored when the option is chosen
  std::string label_key;  // translation key of the option's label

  friend bool operator==(const SelectOption&, const SelectOption&) = default;
};

struct FieldDescriptor {
  std::string id;         // key in the credentials or configuration JSON
  std::string label_key;  // translation key of the label
  std::optional<std::string> help_key;
  FieldKind kind = FieldKind::Text;
  std::vector<SelectOption> options;  // only for FieldKind::Select, in display order
  bool required = true;
  std::optional<std::string> placeholder;  // literal example text, not a key

  // Each sets `required`, no help key and no placeholder.
  static FieldDescriptor text(std::string id, std::string label_key);
  static FieldDescriptor password(std::string id, std::string label_key);
  static FieldDescriptor account(std::string id, std::string label_key);
  static FieldDescriptor url(std::string id, std::string label_key);
  static FieldDescriptor email(std::string id, std::string label_key);
  static FieldDescriptor select(std::string id, std::string label_key,
                                std::vector<SelectOption> options);

  // Modifiers for a fresh descriptor; a second call replaces the first.
  FieldDescriptor with_help(std::string key) &&;
  FieldDescriptor with_placeholder(std::string text) &&;
  FieldDescriptor optional() &&;

  friend bool operator==(const FieldDescriptor&, const FieldDescriptor&) = default;
};

// {"value","label_key"}.
void to_json(core::json::Json& j, const SelectOption& option);
// "id", "label_key", "help_key" (only when set), "kind", "options" (only for
// select), "required", "placeholder" (only when set). Absent parts are left
// out, never written as null.
void to_json(core::json::Json& j, const FieldDescriptor& field);

// A list as a JSON array in list order.
core::json::Json serialize_field_descriptors(const std::vector<FieldDescriptor>& fields);

}  // namespace tallvane::integrations
