/*
 * Builds the descriptions of a connector's input fields and writes them as JSON. The named
 * factories share one maker and differ in the kind they pass, with select adding its options. The
 * setters then chain on the returned temporary, and the to_json overloads are picked up by the
 * JSON library when a descriptor is pushed into an array.
 */
#include "integrations/field_descriptors.hpp"

#include <utility>

namespace tallvane::integrations {

using core::json::Json;

std::string_view to_string(FieldKind kind) {
  switch (kind) {
    case FieldKind::Password:
      return "password";
    case FieldKind::Url:
      return "url";
    case FieldKind::Email:
      return "email";
    case FieldKind::Select:
      return "select";
    case FieldKind::Account:
      return "account";
    // Text leaves the switch for the final return, which also answers a value outside the enum.
    // Without a default label the compiler can warn when a new kind is not handled.
    case FieldKind::Text:
      break;
  }
  return "text";
}

namespace {

// Sets only what every kind needs; `required` keeps the type's default until optional() clears it.
FieldDescriptor make_field_descriptor(std::string id, std::string label_key, FieldKind kind) {
  FieldDescriptor f;
  f.id = std::move(id);
  f.label_key = std::move(label_key);
  f.kind = kind;
  return f;
}

}  // namespace

FieldDescriptor FieldDescriptor::text(std::string id, std::string label_key) {
  return make_field_descriptor(std::move(id), std::move(label_key), FieldKind::Text);
}

FieldDescriptor FieldDescriptor::password(std::string id, std::string label_key) {
  return make_field_descriptor(std::move(id), std::move(label_key), FieldKind::Password);
}

FieldDescriptor FieldDescriptor::account(std::string id, std::string label_key) {
  return make_field_descriptor(std::move(id), std::move(label_key), FieldKind::Account);
}

FieldDescriptor FieldDescriptor::url(std::string id, std::string label_key) {
  return make_field_descriptor(std::move(id), std::move(label_key), FieldKind::Url);
}

FieldDescriptor FieldDescriptor::email(std::string id, std::string label_key) {
  return make_field_descriptor(std::move(id), std::move(label_key), FieldKind::Email);
}

FieldDescriptor FieldDescriptor::select(std::string id, std::string label_key,
                                        std::vector<SelectOption> options) {
  FieldDescriptor f = make_field_descriptor(std::move(id), std::move(label_key), FieldKind::Select);
  f.options = std::move(options);
  return f;
}

// The && lets this be called on a temporary, as in password(...).with_help(...); a named
// descriptor needs std::move first. The result is moved out by value, so it does not refer to the
// temporary.
FieldDescriptor FieldDescriptor::with_help(std::string key) && {
  help_key = std::move(key);
  return std::move(*this);
}

FieldDescriptor FieldDescriptor::with_placeholder(std::string text) && {
  placeholder = std::move(text);
  return std::move(*this);
}

FieldDescriptor FieldDescriptor::optional() && {
  required = false;
  return std::move(*this);
}

void to_json(Json& j, const SelectOption& option) {
  j = Json::object();
  j["value"] = option.value;
  j["label_key"] = option.label_key;
}

void to_json(Json& j, const FieldDescriptor& field) {
  j = Json::object();
  j["id"] = field.id;
  j["label_key"] = field.label_key;
  core::json::set_if_present(j, "help_key", field.help_key);
  j["kind"] = std::string(to_string(field.kind));
  // Only a select carries "options", and an empty list is still written as []. The reference into
  // `j` is last used before the next key is added.
  if (field.kind == FieldKind::Select) {
    auto& options = j["options"] = Json::array();
    for (const SelectOption& option : field.options) options.push_back(option);
  }
  j["required"] = field.required;
  core::json::set_if_present(j, "placeholder", field.placeholder);
}

Json serialize_field_descriptors(const std::vector<FieldDescriptor>& fields) {
  // Starting from an array makes an empty list come out as [] and not null.
  Json list = Json::array();
  for (const FieldDescriptor& field : fields) list.push_back(field);
  return list;
}

}  // namespace tallvane::integrations
