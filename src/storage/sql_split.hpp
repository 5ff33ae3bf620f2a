// storage::split_sql_statements — cuts a schema script into the statements
// migrate() runs one by one: comment lines dropped, a line ending in ";" ends
// a statement, a trigger body ("BEGIN" line to "END;" line) stays whole.
// Pure function; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tallvane::storage {

// The statements of one script text, in order. Each keeps its line breaks,
// comments that follow code on a line, and a trailing line feed; a rest
// without a closing ";" is returned as the last statement. Only the end of a
// line is tested for ";", so a quoted text must not end a line with one.
std::vector<std::string> split_sql_statements(std::string_view script);

}  // namespace tallvane::storage
