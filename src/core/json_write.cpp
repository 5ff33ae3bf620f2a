/*
 * Copies parsed values into nlohmann trees by recursion and writes such trees out as text. One
 * template serves both the ordered and the sorted tree type, and the first fault met abandons the
 * whole conversion, so no partial tree is returned.
 */
#include "core/json_write.hpp"

namespace tallvane::core::json {

namespace {

std::string dump_with(const Json& value, int indent) {
  try {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    // Only allocation can fail with the replacing handler; an answer of null
    // is better than an exception crossing the library boundary.
    return "null";
  }
}

// Nesting is bounded by the reader's depth limit, so recursion stays shallow.
template <class J>
Result<J> to_nlohmann(Value v) {
  switch (v.kind()) {
    case Kind::Null:
      return J(nullptr);
    case Kind::Bool:
      return J(v.boolean());
    case Kind::Number: {
      auto n = v.number();
      if (!n) return std::unexpected(std::move(n.error()));
      switch (n->type) {
        case Number::Type::Unsigned:
          // Keeping the integer types apart preserves the full range: 18446744073709551615 stays
          // exact, where a double would round it.
          return J(n->u);
        case Number::Type::Signed:
          return J(n->i);
        case Number::Type::Float:
          return J(n->f);
      }
      return J(nullptr);
    }
    case Kind::String: {
      auto s = v.string();
      if (!s) return std::unexpected(std::move(s.error()));
      return J(std::move(*s));
    }
    case Kind::Array: {
      J out = J::array();
      for (Value e : v.children()) {
        auto r = to_nlohmann<J>(e);
        if (!r) return r;
        out.push_back(std::move(*r));
      }
      // Checked after the loop, because this fault lies behind the complete elements and their own
      // faults must win.
      if (auto fault = v.container_fault()) return std::unexpected(std::move(*fault));
      return out;
    }
    case Kind::Object: {
      J out = J::object();
      for (Value m : v.children()) {
        auto key = m.key();
        if (!key) return std::unexpected(std::move(key.error()));
        auto r = to_nlohmann<J>(m);
        if (!r) return r;
        // Assignment lets a repeated key overwrite: {"a":1,"b":2,"a":3} becomes a 3, b 2.
        out[*key] = std::move(*r);
      }
      if (auto fault = v.container_fault()) return std::unexpected(std::move(*fault));
      return out;
    }
    case Kind::Invalid:
      break;
  }
  // For an Invalid place invalid_type returns the stored syntax fault, so this expectation text is
  // not shown.
  return std::unexpected(v.invalid_type("any valid JSON value"));
}

}  // namespace

// An indent of -1 selects nlohmann's compact form; 0 would still break lines.
std::string dump(const Json& value) { return dump_with(value, -1); }
std::string dump_pretty(const Json& value) { return dump_with(value, 2); }

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<nlohmann::ordered_json> FromJson<nlohmann::ordered_json>::read(Value v) {
  return to_nlohmann<nlohmann::ordered_json>(v);
}

Result<nlohmann::json> FromJson<nlohmann::json>::read(Value v) {
  return to_nlohmann<nlohmann::json>(v);
}

}  // namespace tallvane::core::json
