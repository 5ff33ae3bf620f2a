/*
 * Checks documents by running XSLT rule sheets over copies of them and reading the failed asserts
 * out of the SVRL reports. ubl_rule_failures runs both rule sets through ubl_rule_run and takes
 * the second stylesheet from a compilation kept for the life of the process. Each run hands a
 * whole folder to one Java process and finds the results again by the names of the copies. A run
 * that breaks down becomes a failure flagged "fatal", so it survives the filter that drops every
 * other flag.
 */
#include "support/ubl_rules.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/xml_reader.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::testing {

namespace {

namespace fs = std::filesystem;

constexpr const char* kUblSaxonJar = "/usr/share/java/Saxon-HE.jar";

// Inside single quotes the shell treats only the quote itself as special, so each one closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string ubl_shell_quoted(const std::string& s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs Saxon with `arguments`; what it printed, and whether it exited 0.
std::pair<std::string, bool> ubl_run_saxon(const std::string& arguments) {
  // Each run is short: the quick compiler only and the serial collector cut
  // its CPU time by three quarters against the JVM's defaults.
  const std::string command = "java -XX:TieredStopAtLevel=1 -XX:+UseSerialGC -jar " +
                              std::string(kUblSaxonJar) + " " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {"java could not be started", false};
  std::string said;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) said.append(buffer, n);
  // The output has been read to its end before this, so Java cannot stall on a full pipe while
  // pclose waits for it. A run ended by a signal counts as failed, as does the shell's own
  // non-zero status when java is not found.
  const int status = ::pclose(pipe);
  return {said, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// Keeps the tail of long output: 1000 bytes become "..." plus the last 600.
std::string ubl_last_lines(const std::string& said) {
  constexpr std::size_t kUblKeep = 600;
  return said.size() <= kUblKeep ? said : "..." + said.substr(said.size() - kUblKeep);
}

// The failed asserts of one SVRL result; nullopt when it is not a whole
// SVRL document (a transformation that stopped half-way leaves an empty or
// cut-off file).
std::optional<std::vector<UblRuleFailure>> ubl_read_svrl(const std::string& svrl,
                                                         const std::string& rule_set,
                                                         const std::string& document) {
  core::xml::Reader reader(svrl);
  std::vector<UblRuleFailure> failures;
  bool saw_root = false;
  // Points into failures, which may move its elements when it grows. That is harmless here because
  // it grows only where current is set anew.
  UblRuleFailure* current = nullptr;
  bool in_text = false;
  while (const core::xml::Event* event = reader.next()) {
    switch (event->kind) {
      // The only way to a result. A complete report without failed asserts gives an empty vector,
      // which means a pass, while nullopt means there was no usable report.
      case core::xml::EventKind::EndOfInput:
        if (!saw_root) return std::nullopt;
        return failures;
      case core::xml::EventKind::StartElement:
      case core::xml::EventKind::EmptyElement: {
        if (event->local_name == "schematron-output") saw_root = true;
        if (event->local_name == "failed-assert") {
          current = &failures.emplace_back();
          current->rule_set = rule_set;
          current->document = document;
          std::string error;
          const auto attributes = reader.attributes(*event, error);
          if (!attributes) return std::nullopt;
          for (const core::xml::Attribute& a : *attributes) {
            std::string value;
            if (!core::xml::Reader::resolve(a.raw_value, value, error)) return std::nullopt;
            if (a.local_name == "id") current->id = value;
            if (a.local_name == "flag") current->flag = value;
          }
        }
        // Only a start tag sets in_text, because only an end tag clears it. Text outside a
        // failed-assert is passed over, as current is null there.
        if (event->local_name == "text" && current != nullptr &&
            event->kind == core::xml::EventKind::StartElement) {
          in_text = true;
        }
        break;
      }
      case core::xml::EventKind::EndElement:
        if (event->local_name == "text") in_text = false;
        if (event->local_name == "failed-assert" && current != nullptr) {
          // Rule files differ in how they lay out a message over lines.
          std::string flat;
          // Folds each run of white space into one space and trims both ends: "  A\n   B " becomes
          // "A B".
          for (const char c : current->text) {
            const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
            if (space && (flat.empty() || flat.back() == ' ')) continue;
            flat += space ? ' ' : c;
          }
          if (!flat.empty() && flat.back() == ' ') flat.pop_back();
          current->text = flat;
          current = nullptr;
        }
        break;
      case core::xml::EventKind::Text:
      case core::xml::EventKind::CData:
        // Appended, not assigned, because one message can arrive as several Text and CData events.
        if (in_text && current != nullptr) current->text += event->text;
        break;
      default:
        break;
    }
  }
  // The reader stopped before the end of the input, so even the failures found so far are
  // discarded.
  return std::nullopt;
}

// The Peppol rules compiled once per test process, removed at its exit.
struct CompiledPeppolRules {
  // The order of the members matters: dir must exist before stylesheet is built from it, and both
  // before compile_schematron writes there.
  TempDir dir;
  fs::path stylesheet = dir / "peppol-rules.xsl";
  std::string error = compile_schematron(
      ubl_data_dir() / "peppol-bis3" / "schematron" / "PEPPOL-EN16931-UBL.sch", stylesheet);
};

const CompiledPeppolRules& compiled_peppol_rules() {
  // Built on the first call. A compile error is kept as well, so later calls report it again
  // without another Java run.
  static const CompiledPeppolRules compiled;
  return compiled;
}

}  // namespace

fs::path ubl_data_dir() { return fs::path(TALLVANE_SOURCE_DIR) / "tests" / "data" / "ubl"; }

std::string compile_schematron(const fs::path& schematron, const fs::path& out) {
  const fs::path compiler =
      fs::path(TALLVANE_SOURCE_DIR) / "tests" / "support" / "schematron_compile.xsl";
  std::error_code ec;
  // Removes an earlier result first, so that a leftover file cannot pass for the output of this
  // run.
  fs::remove(out, ec);
  const auto [said, ok] = ubl_run_saxon("-s:" + ubl_shell_quoted(schematron.string()) +
                                        " -xsl:" + ubl_shell_quoted(compiler.string()) +
                                        " -o:" + ubl_shell_quoted(out.string()));
  if (!ok || !fs::exists(out) || fs::file_size(out, ec) == 0) {
    return "compiling " + schematron.filename().string() + " failed: " + ubl_last_lines(said);
  }
  return "";
}

std::vector<UblRuleFailure> ubl_rule_run(const fs::path& stylesheet,
                                         const std::vector<fs::path>& documents,
                                         const std::string& rule_set) {
  std::vector<UblRuleFailure> failures;
  // Without documents no Java process is started.
  if (documents.empty()) return failures;
  const TempDir dir;
  const fs::path in = dir.mkdir("in");
  const fs::path out = dir.mkdir("out");
  // Numbered copies: two documents of the same name from different folders
  // keep a result each.
  std::vector<std::string> copies;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    // Two files called a.xml become 0-a.xml and 1-a.xml. The name is stored before the copy is
    // tried, so copies[i] belongs to documents[i] even when a copy fails.
    copies.push_back(std::to_string(i) + "-" + documents[i].filename().string());
    std::error_code ec;
    fs::copy_file(documents[i], in / copies.back(), ec);
    if (ec) {
      failures.push_back({rule_set, "run", "fatal",
                          "cannot copy " + documents[i].string() + ": " + ec.message(),
                          documents[i].filename().string()});
    }
  }
  const auto [said, ok] = ubl_run_saxon("-s:" + ubl_shell_quoted(in.string()) +
                                        " -xsl:" + ubl_shell_quoted(stylesheet.string()) +
                                        " -o:" + ubl_shell_quoted(out.string()));
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const std::string name = documents[i].filename().string();
    std::optional<std::vector<UblRuleFailure>> found;
    if (fs::exists(out / copies[i]))
      found = ubl_read_svrl(read_file(out / copies[i]), rule_set, name);
    // Each document is judged by its own report, so one that yields none does not hide the
    // findings for the others. An empty list is a found report and adds nothing.
    if (!found) {
      failures.push_back(
          {rule_set, "run", "fatal", "no result for the document: " + ubl_last_lines(said), name});
      continue;
    }
    failures.insert(failures.end(), found->begin(), found->end());
  }
  return failures;
}

std::vector<UblRuleFailure> ubl_rule_failures(const std::vector<fs::path>& documents) {
  std::vector<UblRuleFailure> all = ubl_rule_run(
      ubl_data_dir() / "en16931" / "xslt" / "EN16931-UBL-validation.xslt", documents, "en16931");
  const CompiledPeppolRules& peppol = compiled_peppol_rules();
  if (!peppol.error.empty()) {
    // A compile error concerns no single document, so the document name stays empty. The findings
    // of the first rule set are kept beside it.
    all.push_back({"peppol", "run", "fatal", peppol.error, ""});
  } else {
    std::vector<UblRuleFailure> more = ubl_rule_run(peppol.stylesheet, documents, "peppol");
    all.insert(all.end(), more.begin(), more.end());
  }
  // Runs after both rule sets are in; the "run" entries stay because they are flagged "fatal" too.
  std::erase_if(all, [](const UblRuleFailure& f) { return f.flag != "fatal"; });
  return all;
}

std::string describe(const std::vector<UblRuleFailure>& failures) {
  std::string out;
  for (const UblRuleFailure& f : failures) {
    // Gives lines such as "a.xml: en16931 BR-CO-15 (fatal) message".
    out += f.document + ": " + f.rule_set + " " + f.id + " (" + f.flag + ") " + f.text + "\n";
  }
  return out;
}

}  // namespace tallvane::testing
