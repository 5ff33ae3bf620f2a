/*
 * Hands PDF bytes to the poppler programs through a temporary file and a shell pipe, then picks
 * answers out of what they print or the files they leave.
 */
#include "support/pdf_tools.hpp"

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "support/temp_dir.hpp"

namespace tallvane::testing {

namespace {

// The command's exit status is dropped, so one that fails before printing and one with nothing to
// print both give "".
std::string run_for_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

}  // namespace

std::string poppler_output(std::string_view tool_and_options, const std::string& pdf,
                           std::string_view after_file) {
  TempDir dir;
  const auto file = dir.write("in.pdf", pdf);
  return run_for_output(std::string(tool_and_options) + " '" + file.string() + "'" +
                        std::string(after_file) + " 2>/dev/null");
}

int rendered_page_count(const std::string& pdf) {
  TempDir dir;
  const auto file = dir.write("in.pdf", pdf);
  // Run for the files it leaves, not its output: `pclose` waits for the command to end, so the
  // folder is complete before the PNGs are counted; in.pdf lies there too, hence the extension
  // test.
  run_for_output("pdftoppm -r 10 -png '" + file.string() + "' '" + (dir / "page").string() +
                 "' 2>/dev/null");
  int pages = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().extension() == ".png") ++pages;
  }
  return pages;
}

std::string line_with(const std::string& text, std::string_view label) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(label) != std::string::npos) return line;
  }
  return "";
}

}  // namespace tallvane::testing
