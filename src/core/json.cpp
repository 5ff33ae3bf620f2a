#include "core/json.hpp"

template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;
template class nlohmann::detail::parser<nlohmann::json, tallvane::core::json_text::StringInput>;
template class nlohmann::detail::parser<nlohmann::json, tallvane::core::json_text::CharsInput>;
template class nlohmann::detail::lexer<nlohmann::json, tallvane::core::json_text::StringInput>;
template class nlohmann::detail::lexer<nlohmann::json, tallvane::core::json_text::CharsInput>;
