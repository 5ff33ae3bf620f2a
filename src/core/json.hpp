// nlohmann's JSON with the types most files use compiled once, in json.cpp:
// both document types (nlohmann::json, and the ordered one answers are built
// with) and nlohmann::json's parser for text in a string, a string_view or a
// C string. Other files call their members instead of compiling their own
// copies, which were most of a file's build time. Include this header, not
// <nlohmann/json.hpp>. The parser and lexer are nlohmann's internal classes,
// named as the installed version (Debian's 3.11) names them.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tallvane::core::json_text {
// What nlohmann::json::parse reads a std::string through, and a string_view
// or a C string.
using StringInput = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;
using CharsInput = nlohmann::detail::iterator_input_adapter<const char*>;
}  // namespace tallvane::core::json_text

extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
extern template class nlohmann::detail::parser<nlohmann::json,
                                               tallvane::core::json_text::StringInput>;
extern template class nlohmann::detail::parser<nlohmann::json,
                                               tallvane::core::json_text::CharsInput>;
extern template class nlohmann::detail::lexer<nlohmann::json,
                                              tallvane::core::json_text::StringInput>;
extern template class nlohmann::detail::lexer<nlohmann::json,
                                              tallvane::core::json_text::CharsInput>;
