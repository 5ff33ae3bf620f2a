/*
 * Wraps text in a quote character and doubles that character inside it, so the literal form of
 * it's is 'it''s'.
 */
#include "storage/sql_identifier.hpp"

namespace tallvane::storage {

namespace {

std::string quoted(std::string_view text, char quote) {
  std::string out(1, quote);
  for (const char c : text) {
    if (c == quote) out += quote;
    out += c;
  }
  out += quote;
  return out;
}

}  // namespace

std::string quote_identifier(std::string_view name) { return quoted(name, '"'); }

std::string quote_literal(std::string_view text) { return quoted(text, '\''); }

}  // namespace tallvane::storage
