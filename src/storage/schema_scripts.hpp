// storage::SCHEMA_SCRIPTS — the schema scripts (src/storage/schema/NNN_*.sql)
// embedded in the program at build time, in the order migrate() applies
// them. The database records none of them: every script runs at every start.
//
// Constant data; thread-safe.
#pragma once

#include <span>
#include <string_view>

namespace tallvane::storage {

struct SchemaScript {
  int number;             // the NNN of the file name
  std::string_view name;  // the file name without ".sql"
  std::string_view sql;   // the file's bytes (UTF-8)
};

// Ordered by number.
extern const std::span<const SchemaScript> SCHEMA_SCRIPTS;

}  // namespace tallvane::storage
