// The one cell rule of the ";" CSV files the server writes (the exports, the
// audit-log CSV, the ICP statement) and its inverse for the imports.
//
// A text cell a spreadsheet would take for a formula (it starts with "=",
// "+", "-", "@", tab or CR) gets a leading "'", a lone "-" excepted (an empty
// placeholder, no formula); so does a text that already starts with "'" and
// would otherwise lose it when read back. Amounts and other numbers are
// never guarded: they are written with csv_quote alone. A cell holding ";",
// '"', LF or CR is written between double quotes with its quotes doubled.
// unguard_csv_cell(guard_formula(t)) == t for every text t, so a file
// exported and imported again changes nothing.
// Thread-safety: stateless functions.
#pragma once

#include <string>
#include <string_view>

namespace tallvane::core {

// Whether guard_formula puts a "'" before `text`.
bool needs_formula_guard(std::string_view text);

// `text` with the leading "'" when it needs one.
std::string guard_formula(std::string_view text);

// The quoting alone: between double quotes (inner ones doubled) when the
// text holds ";", '"', LF or CR, or when `always` is set; else unchanged.
std::string csv_quote(std::string_view text, bool always = false);

// A text cell: guard_formula, then csv_quote.
std::string csv_cell(std::string_view text, bool always_quote = false);

// A cell's value as read back: the "'" guard_formula added taken off again.
std::string unguard_csv_cell(std::string_view cell);

}  // namespace tallvane::core
