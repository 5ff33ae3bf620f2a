/*
 * Emits the one compiled copy behind the header's extern template declarations.
 */
#include "core/json.hpp"

template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;
TALLVANE_JSON_INSTANTIATIONS(, nlohmann::json)
TALLVANE_JSON_INSTANTIATIONS(, nlohmann::ordered_json)
