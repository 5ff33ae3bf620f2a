// core text — UTF-8 helpers: validity, Unicode white-space trimming, counting
// and cutting whole characters, ASCII and Unicode (ICU) case, Latin-1 and lossy
// decoding. Inputs should be valid UTF-8; an ill-formed byte never crashes and
// counts as one character that is not white space.
// Thread-safety: stateless functions, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tallvane::core {

// True for well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Unicode White_Space: tab, line feed, U+0020, U+00A0, U+2000..U+200A, U+3000, ...
bool is_unicode_whitespace(char32_t c);

// Without leading and/or trailing Unicode white space; views into `text`.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Number of characters.
std::size_t char_count(std::string_view text);
// The first `max_chars` characters (all of `text` when it is shorter).
std::string_view truncate_chars(std::string_view text, std::size_t max_chars);

// A character that makes a spreadsheet read a cell as a formula when it
// comes first: "=", "+", "-", "@", tab and CR. CSV files guard such cells with
// a leading "'" on the way out and drop it on the way in.
bool is_formula_lead(char c);

// A free text made fit to stand as one parameter value of a coded error
// ("error.x|name=<value>&…"): "%", "&", "|" and "=" percent-encoded, so the
// value can neither end itself nor start another parameter.
std::string coded_error_param(std::string_view text);

// A-Z to a-z; every other byte unchanged.
std::string ascii_lowercase(std::string_view text);
std::string ascii_uppercase(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// Full Unicode lower case, language-neutral ("ÉCOLE" gives "école").
std::string to_lowercase(std::string_view text);
// Full Unicode upper case, language-neutral ("straße" gives "STRASSE").
std::string to_uppercase(std::string_view text);

// The text as a LIKE pattern that matches it literally: each backslash, "%"
// and "_" preceded by a backslash, for `LIKE ?n ESCAPE '\'`.
std::string like_literal(std::string_view text);

// Each byte is the code point of the same value (ISO-8859-1).
std::string latin1_to_utf8(std::string_view bytes);

// Appends code point `cp` (at most U+10FFFF, no surrogate) as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);

// Valid UTF-8 unchanged; each maximal ill-formed subsequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tallvane::core
