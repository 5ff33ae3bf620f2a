// tallvane::testing::poppler_output — runs one of the poppler command-line
// tools (pdfinfo, pdftotext, pdftoppm) on PDF bytes and returns what it
// printed on its standard output. The bytes go through a file in a fresh
// temporary folder, removed afterwards. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tallvane::testing {

// `tool_and_options` is the command before the file name, e.g.
// "pdftotext -layout"; `after_file` what follows it (e.g. " -" for stdout).
// Empty when the tool cannot be run.
std::string poppler_output(std::string_view tool_and_options, const std::string& pdf,
                           std::string_view after_file = "");

// The first line of `text` (pdftotext's output) holding `label`, or "".
std::string line_with(const std::string& text, std::string_view label);

// The number of pages pdftoppm renders from the bytes (PNG files written).
int rendered_page_count(const std::string& pdf);

}  // namespace tallvane::testing
