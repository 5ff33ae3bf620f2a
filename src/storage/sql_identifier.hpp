// Names put into statement text: a table or column name read from the
// schema, quoted so that whatever it holds stays one identifier (or one
// string literal, where the name is a value of the statement).
// Pure function; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tallvane::storage {

// `name` as an SQL identifier: in double quotes, inner ones doubled.
std::string quote_identifier(std::string_view name);

// `text` as an SQL string literal: in single quotes, inner ones doubled.
std::string quote_literal(std::string_view text);

}  // namespace tallvane::storage
