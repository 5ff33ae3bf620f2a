/*
 * Writes the document into a temporary directory, has xmllint judge it through a shell pipe, and
 * folds exit status and output into one string.
 */
#include "support/xaf_schema_check.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace tallvane::testing {

std::string xaf_schema_errors(std::string_view document, const std::filesystem::path& schema) {
  const TempDir dir;
  const std::filesystem::path file = dir.write("auditfile.xaf", document);
  const std::string command =
      "xmllint --noout --schema '" + schema.string() + "' '" + file.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "xmllint could not be started";
  std::string said;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) said.append(buffer, n);
  const int status = ::pclose(pipe);
  // The exit status decides, not the text: xmllint also prints a "validates" line on success,
  // which must not reach the caller.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return said.empty() ? "xmllint failed without a message" : said;
}

}  // namespace tallvane::testing
