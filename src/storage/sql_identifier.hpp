// Names put into statement text: a table or column name read from the
// schema, quoted so that whatever it holds stays one identifier.
// Pure function; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tallvane::storage {

// `name` as an SQL identifier: in double quotes, inner ones doubled.
std::string quote_identifier(std::string_view name);

}  // namespace tallvane::storage
