#include "platform/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace tallvane::platform {
namespace {

namespace fs = std::filesystem;

TEST(Paths, ExecutableAndItsFolder) {
  const auto exe = executable_path();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "tallvane_platform_tests");
  EXPECT_TRUE(fs::is_regular_file(*exe));
  const auto dir = executable_dir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, exe->parent_path());
  EXPECT_TRUE(fs::is_directory(*dir));
}

TEST(Paths, WorkingFolder) {
  const auto cwd = current_dir();
  ASSERT_TRUE(cwd.has_value());
  EXPECT_EQ(*cwd, fs::current_path());
}

TEST(Paths, AppDataOnlyWhenSet) {
  EXPECT_EQ(app_data_dir(table_environment({})), std::nullopt);
  EXPECT_EQ(app_data_dir(table_environment({{"APPDATA", "/home/kim/.config"}})),
            fs::path("/home/kim/.config"));
  EXPECT_EQ(app_data_dir(table_environment({{"appdata", "/lower/case/is/another/name"}})),
            std::nullopt);
}

TEST(Paths, SyncFolderReportsWhatCannotBeSynced) {
  const fs::path folder =
      fs::temp_directory_path() / ("tallvane-sync-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  std::ofstream(folder / "file") << "x";
  EXPECT_EQ(sync_folder(folder), 0);
  EXPECT_EQ(sync_folder(""), 0);  // the working folder
  EXPECT_EQ(sync_folder(folder / "missing"), ENOENT);
  EXPECT_EQ(sync_folder(folder / "file"), ENOTDIR);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace tallvane::platform
