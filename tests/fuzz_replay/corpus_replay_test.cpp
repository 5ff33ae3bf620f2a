// Replays every kept fuzz input (fuzz/corpus/<target>/*, and the sample
// folders fuzz/sample_seeds.txt names) through every fuzz target, so a parser
// fault the fuzzer once found stays fixed without fuzzing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::fuzz {
namespace {

struct CorpusFile {
  std::string name;  // "<target>/<file>"
  std::string bytes;
};

// A missing corpus root or sample folder makes its directory iterator throw, which fails the
// calling test instead of quietly replaying less.
std::vector<CorpusFile> load_fuzz_corpus() {
  const std::filesystem::path root = std::filesystem::path(TALLVANE_SOURCE_DIR) / "fuzz" / "corpus";
  std::vector<CorpusFile> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    // The path relative to the root starts with the target's folder, so fuzz/corpus/json/a.bin is
    // named "json/a.bin".
    files.push_back({std::filesystem::relative(entry.path(), root).string(),
                     tallvane::testing::read_file(entry.path())});
  }
  const std::filesystem::path source(TALLVANE_SOURCE_DIR);
  std::ifstream seeds(source / "fuzz" / "sample_seeds.txt");
  for (std::string line; std::getline(seeds, line);) {
    // Any other line is a target and a folder split at whitespace, so a folder's path cannot
    // contain spaces.
    if (line.empty() || line.starts_with('#')) continue;
    std::istringstream fields(line);
    std::string target;
    std::string folder;
    fields >> target >> folder;
    for (const auto& entry : std::filesystem::directory_iterator(source / folder)) {
      if (!entry.is_regular_file()) continue;
      // The target comes from the seed line, not from the folder: "json samples/x" names its file
      // a.txt "json/a.txt". Unlike the corpus walk above, subfolders are not entered.
      files.push_back({target + "/" + entry.path().filename().string(),
                       tallvane::testing::read_file(entry.path())});
    }
  }
  // Directory iteration has no fixed order; sorting by name keeps the replay order steady between
  // runs.
  std::sort(files.begin(), files.end(),
            [](const CorpusFile& a, const CorpusFile& b) { return a.name < b.name; });
  return files;
}

// The failure handler is a plain function given only the fault's text, so the replay loop leaves
// the current input and target here for it.
std::string g_replay_input;
std::string g_replay_target;

// ADD_FAILURE is not fatal: the replay goes on after a fault is recorded.
void record_replay_failure(std::string_view what, std::string_view detail) {
  ADD_FAILURE() << g_replay_target << " on " << g_replay_input << ": " << what << ": " << detail;
}

class FuzzCorpusReplay : public ::testing::TestWithParam<FuzzTarget> {
 protected:
  void SetUp() override { set_failure_handler(&record_replay_failure); }
  void TearDown() override { set_failure_handler(nullptr); }
};

TEST(FuzzCorpus, EveryTargetHasSeeds) {
  const std::vector<CorpusFile> corpus = load_fuzz_corpus();
  for (const FuzzTarget& target : fuzz_targets()) {
    // The slash keeps a target "csv" from being satisfied by files of "csv_wide/".
    const std::string prefix = std::string(target.name) + "/";
    EXPECT_TRUE(std::any_of(corpus.begin(), corpus.end(),
                            [&](const CorpusFile& f) { return f.name.starts_with(prefix); }))
        << "no corpus for " << target.name;
  }
}

// Each target reads every kept input, its own and the other targets': a
// statement fed to the JSON reader must be refused as cleanly as JSON fed to
// the MT940 reader.
TEST_P(FuzzCorpusReplay, ReadsEveryKeptInputWithoutFault) {
  // Static, so the files are read from disk once and shared by the test's instances for all
  // targets.
  static const std::vector<CorpusFile> corpus = load_fuzz_corpus();
  const FuzzTarget target = GetParam();
  g_replay_target = std::string(target.name);
  for (const CorpusFile& file : corpus) {
    // Set before the run, so that a fault reported during it names this input.
    g_replay_input = file.name;
    const auto* data = reinterpret_cast<const std::uint8_t*>(file.bytes.data());
    EXPECT_NO_THROW(target.run(data, file.bytes.size())) << file.name;
  }
}

INSTANTIATE_TEST_SUITE_P(AllTargets, FuzzCorpusReplay,
                         ::testing::ValuesIn(fuzz_targets().begin(), fuzz_targets().end()),
                         [](const ::testing::TestParamInfo<FuzzTarget>& info) {
                           // GoogleTest needs these names unique and free of characters such as
                           // "-" or spaces, which binds the targets' names too.
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tallvane::fuzz
