// nlohmann's JSON with the types most files use compiled once, in json.cpp:
// both document types (nlohmann::json, and the ordered one answers are built
// with), their parsers for text in a string, a string_view or a C string,
// their serializers and their const iterators. Other files call their members
// instead of compiling their own copies, which were most of a file's build
// time. Include this header, not <nlohmann/json.hpp>. The classes in
// nlohmann::detail are internal, named as the installed version (Debian's
// 3.11) names them. The non-const iterator cannot be instantiated whole (its
// conversion from the const one does not compile), so files still compile
// the members of it they use.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tallvane::core::json_text {
// What nlohmann::json::parse reads a std::string through, and a string_view
// or a C string.
using StringInput = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;
using CharsInput = nlohmann::detail::iterator_input_adapter<const char*>;
}  // namespace tallvane::core::json_text

// Each instantiation named once, for both document types; json.cpp holds the
// definitions.
#define TALLVANE_JSON_INSTANTIATIONS(EXTERN, Json)                                              \
  EXTERN template class nlohmann::detail::parser<Json, tallvane::core::json_text::StringInput>; \
  EXTERN template class nlohmann::detail::parser<Json, tallvane::core::json_text::CharsInput>;  \
  EXTERN template class nlohmann::detail::lexer<Json, tallvane::core::json_text::StringInput>;  \
  EXTERN template class nlohmann::detail::lexer<Json, tallvane::core::json_text::CharsInput>;   \
  EXTERN template class nlohmann::detail::json_sax_dom_parser<Json>;                            \
  EXTERN template class nlohmann::detail::json_sax_dom_callback_parser<Json>;                   \
  EXTERN template class nlohmann::detail::serializer<Json>;                                     \
  EXTERN template class nlohmann::detail::iter_impl<const Json>;

extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
TALLVANE_JSON_INSTANTIATIONS(extern, nlohmann::json)
TALLVANE_JSON_INSTANTIATIONS(extern, nlohmann::ordered_json)
