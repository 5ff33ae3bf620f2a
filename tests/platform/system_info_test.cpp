/*
 * Checks process, memory, CPU, uptime and disk figures in two settings. On the running machine
 * only plausible ranges and relations between figures can be asserted. For exact values FakeRoot
 * builds a small directory tree laid out like /proc and /sys, and LinuxSystemInfo is pointed at it
 * through its Roots. Leaving files out of that tree shows which source a figure falls back to, and
 * that it is absent when no source is left.
 */
#include "platform/system_info.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>
#include <vector>

namespace tallvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

TEST(SystemInfo, FiguresOfThisProcessArePlausible) {
  // Some work so the CPU figure is not trivially zero, and a second thread.
  volatile std::uint64_t sink = 0;
  // The volatile sink keeps the compiler from dropping the loop, which has to burn measurable CPU
  // time.
  for (std::uint64_t i = 0; i < 50'000'000; ++i) sink = sink + i;
  std::latch measured(1);
  // The helper blocks on the latch so that two threads exist while the figures are read.
  std::jthread helper([&measured] { measured.wait(); });

  const LinuxSystemInfo info;
  const auto p = info.process(current_pid());
  // This must come before the first ASSERT: a failed ASSERT returns from the test, and the
  // jthread's destructor would then join a thread still waiting on the latch.
  measured.count_down();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->pid, current_pid());
  ASSERT_TRUE(p->rss_bytes && p->vsz_bytes);
  EXPECT_GT(*p->rss_bytes, 1024u * 1024u);  // a sanitized test program holds megabytes
  EXPECT_GE(*p->vsz_bytes, *p->rss_bytes);
  ASSERT_TRUE(p->threads.has_value());
  EXPECT_GE(*p->threads, 2u);
  ASSERT_TRUE(p->cpu_time.has_value());
  EXPECT_GT(p->cpu_time->count(), 0);
  ASSERT_TRUE(p->start_time.has_value());
  EXPECT_LE(*p->start_time, system_clock::now());
  // The lower bound catches a start time computed from the wrong base, such as the epoch.
  EXPECT_GT(*p->start_time, system_clock::now() - hours(24));
  ASSERT_TRUE(p->cpu_percent.has_value());
  EXPECT_GT(*p->cpu_percent, 0.0f);
}

TEST(SystemInfo, MachineFiguresArePlausible) {
  const LinuxSystemInfo info;
  const MemoryFigures m = info.memory();
  ASSERT_TRUE(m.total_bytes && m.available_bytes);
  EXPECT_GT(*m.total_bytes, 64ull * 1024 * 1024);
  EXPECT_LE(*m.available_bytes, *m.total_bytes);

  const auto logical = info.logical_cpus();
  ASSERT_TRUE(logical.has_value());
  EXPECT_GE(*logical, 1u);
  // The core count may be missing on some machines, so it is checked only when present.
  if (const auto physical = info.physical_cores()) {
    EXPECT_GE(*physical, 1u);
    EXPECT_LE(*physical, *logical);
  }
  const auto up = info.uptime();
  ASSERT_TRUE(up.has_value());
  EXPECT_GT(up->count(), 0);
  const auto os = info.os_name();
  ASSERT_TRUE(os.has_value());
  EXPECT_FALSE(os->empty());
}

TEST(SystemInfo, NoSuchProcess) {
  const LinuxSystemInfo info;
  EXPECT_FALSE(info.process(0).has_value());
  EXPECT_FALSE(info.process(-5).has_value());
  EXPECT_FALSE(info.process(4'194'305).has_value());  // above the kernel's largest pid
}

class FakeRoot {
 public:
  FakeRoot() {
    std::string tmpl = (fs::temp_directory_path() / "tallvane-proc-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  ~FakeRoot() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root_, ec);
  }
  // The path must be relative, because joining an absolute path would replace root_. Parent
  // directories are created as needed, and writing a file again replaces its text.
  void write(const fs::path& rel, const std::string& text) const {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

TEST(SystemInfo, ReadsOtherRootsAndFallsBack) {
  FakeRoot fake;
  fake.write("proc/42/status", "Name:\tx\nVmSize:\t 2048 kB\nVmRSS:\t 1024 kB\n");
  // Field 20 of stat is the thread count, here 3. The size fields at the end are zero, so the 2048
  // kB and 1024 kB expected below can only come from status.
  fake.write("proc/42/stat", "42 (x) S 1 42 42 0 -1 0 0 0 0 0 1 1 0 0 20 0 3 0 0 0 0\n");
  fake.write("proc/7/stat", "7 (kworker) I 2 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 0 0\n");
  fake.write("proc/uptime", "3600.25 100.00\n");
  // Without a MemAvailable line the available figure is free plus cached: 1024 + 1024 = 2048 kB.
  fake.write("proc/meminfo", "MemTotal: 8192 kB\nMemFree: 1024 kB\nCached: 1024 kB\n");
  // Two logical processors share physical id 0 and core id 0, so they count as one physical core.
  fake.write("proc/cpuinfo",
             "processor : 0\nphysical id : 0\ncore id : 0\n\nprocessor : 1\nphysical id : 0\n"
             "core id : 0\n");
  const LinuxSystemInfo info(LinuxSystemInfo::Roots{fake.root() / "proc", fake.root() / "sys",
                                                    fake.root() / "no-os-release"});

  const auto p = info.process(42);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->rss_bytes, 1024u * 1024u);
  EXPECT_EQ(p->vsz_bytes, 2048u * 1024u);
  EXPECT_EQ(p->threads, 3u);  // from stat, as status has no Threads line
  EXPECT_TRUE(p->cpu_time.has_value());
  EXPECT_TRUE(p->cpu_percent.has_value());

  const auto k = info.process(7);  // no status file: memory figures missing, the rest there
  ASSERT_TRUE(k.has_value());
  EXPECT_FALSE(k->rss_bytes.has_value());
  EXPECT_EQ(k->threads, 1u);
  EXPECT_FALSE(info.process(43).has_value());

  EXPECT_EQ(info.memory().total_bytes, 8192u * 1024u);
  EXPECT_EQ(info.memory().available_bytes, 2048u * 1024u);
  EXPECT_EQ(info.physical_cores(), 1u);  // no /sys topology: /proc/cpuinfo
  // The fraction of 3600.25 is dropped.
  EXPECT_EQ(info.uptime(), seconds(3600));
  EXPECT_TRUE(info.os_name().has_value());  // no os-release: the kernel's name

  // The same info object must see these new files, so the topology is read at the call and not
  // kept from construction. The pairs (0, 0) and (0, 1) make two cores, although cpuinfo still
  // describes one; the cpufreq directory starts with "cpu" but is no processor.
  fake.write("sys/devices/system/cpu/cpu0/topology/physical_package_id", "0\n");
  fake.write("sys/devices/system/cpu/cpu0/topology/core_id", "0\n");
  fake.write("sys/devices/system/cpu/cpu1/topology/physical_package_id", "0\n");
  fake.write("sys/devices/system/cpu/cpu1/topology/core_id", "1\n");
  fake.write("sys/devices/system/cpu/cpufreq/ignored", "x\n");
  EXPECT_EQ(info.physical_cores(), 2u);

  const LinuxSystemInfo empty(
      LinuxSystemInfo::Roots{fake.root() / "none", fake.root() / "none", fake.root() / "none"});
  EXPECT_FALSE(empty.memory().total_bytes.has_value());
  EXPECT_FALSE(empty.physical_cores().has_value());
  EXPECT_FALSE(empty.uptime().has_value());
  EXPECT_FALSE(empty.process(42).has_value());
}

TEST(DiskSpace, SizesOfTmp) {
  const auto d = disk_space("/tmp");
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_GT(d->total_bytes, 0u);
  EXPECT_LE(d->free_bytes, d->total_bytes);
  // Blocks reserved for the superuser are free but not available to others.
  EXPECT_LE(d->available_bytes, d->free_bytes);

  const auto missing = disk_space("/nonexistent/tallvane");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);
}

}  // namespace
}  // namespace tallvane::platform
