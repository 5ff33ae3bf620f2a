#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
}  // namespace tallvane::platform
