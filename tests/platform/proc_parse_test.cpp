#include "platform/proc_parse.hpp"

#include <gtest/gtest.h>

namespace tallvane::platform::proc {
namespace {

TEST(ProcParse, Status) {
  const Status s = parse_status(
      "Name:\ttallvane\nState:\tS (sleeping)\nVmPeak:\t  300000 kB\nVmSize:\t  262144 kB\n"
      "VmRSS:\t   10240 kB\nThreads:\t17\n");
  EXPECT_EQ(s.vsz_bytes, 262144ull * 1024);
  EXPECT_EQ(s.rss_bytes, 10240ull * 1024);
  EXPECT_EQ(s.threads, 17u);

  // Kernel threads have no memory lines.
  const Status k = parse_status("Name:\tkthreadd\nThreads:\t1\n");
  EXPECT_FALSE(k.rss_bytes.has_value());
  EXPECT_FALSE(k.vsz_bytes.has_value());
  EXPECT_EQ(k.threads, 1u);
}

TEST(ProcParse, StatCountsFieldsFromTheLastParenthesis) {
  const struct {
    const char* text;
    std::optional<Stat> stat;
  } cases[] = {
      {"4242 (tallvane) S 1 4242 4242 0 -1 4194560 500 0 0 0 150 25 0 0 20 0 9 0 123456 "
       "1000 200 18446744073709551615\n",
       Stat{150, 25, 9, 123456, 'S', 4194560}},
      {"77 (a) b) (c) R 1 77 77 0 -1 0 0 0 0 0 3 4 0 0 20 0 1 0 99 0 0\n",
       Stat{3, 4, 1, 99, 'R', 0}},
      {"78 (gone) Z 1 78 78 0 -1 4227084 0 0 0 0 3 4 0 0 20 0 1 0 99 0 0\n",
       Stat{3, 4, 1, 99, 'Z', 4227084}},
      {"77 (short) R 1 2 3\n", std::nullopt},
      {"no parenthesis at all", std::nullopt},
      {"77 (x) R 1 77 77 0 -1 0 0 0 0 0 u 4 0 0 20 0 1 0 99 0 0\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_stat(c.text);
    ASSERT_EQ(got.has_value(), c.stat.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->user_ticks, c.stat->user_ticks);
    EXPECT_EQ(got->system_ticks, c.stat->system_ticks);
    EXPECT_EQ(got->threads, c.stat->threads);
    EXPECT_EQ(got->start_ticks, c.stat->start_ticks);
    EXPECT_EQ(got->state, c.stat->state);
    EXPECT_EQ(got->flags, c.stat->flags);
  }
}

// A zombie, a dead task and one that has begun its exit have ended; a
// running, sleeping or stopped one has not.
TEST(ProcParse, ATaskHasEndedWhenAZombieDeadOrExiting) {
  const struct {
    char state;
    std::uint64_t flags;
    bool ended;
  } cases[] = {
      {'R', 0x400100, false}, {'S', 0x400140, false}, {'D', 0, false}, {'T', 0, false},
      {'Z', 0x40010c, true},  {'X', 0, true},         {'x', 0, true},  {'D', 0x400104, true},
  };
  for (const auto& c : cases) {
    Stat stat;
    stat.state = c.state;
    stat.flags = c.flags;
    EXPECT_EQ(task_has_ended(stat), c.ended) << c.state << " " << c.flags;
  }
}

TEST(ProcParse, MemInfoWithAndWithoutMemAvailable) {
  const MemInfo m = parse_meminfo(
      "MemTotal:       16000000 kB\nMemFree:         1000000 kB\nMemAvailable:    8000000 kB\n"
      "Buffers:          100000 kB\nCached:          2000000 kB\n");
  EXPECT_EQ(m.total_bytes, 16000000ull * 1024);
  EXPECT_EQ(m.available_bytes, 8000000ull * 1024);

  const MemInfo old =
      parse_meminfo("MemTotal: 4000 kB\nMemFree: 1000 kB\nBuffers: 100 kB\nCached: 900 kB\n");
  EXPECT_EQ(old.available_bytes, 2000ull * 1024);

  const MemInfo empty = parse_meminfo("");
  EXPECT_FALSE(empty.total_bytes.has_value());
  EXPECT_FALSE(empty.available_bytes.has_value());
}

TEST(ProcParse, Uptime) {
  EXPECT_EQ(parse_uptime("12345.67 45678.90\n"), 12345.67);
  EXPECT_EQ(parse_uptime("0.50 0.10"), 0.5);
  EXPECT_EQ(parse_uptime(""), std::nullopt);
  EXPECT_EQ(parse_uptime("abc 1"), std::nullopt);
  EXPECT_EQ(parse_uptime("-1 1"), std::nullopt);
}

TEST(ProcParse, PhysicalCoresFromCpuinfo) {
  // Two cores with two hardware threads each.
  const char* hyperthreaded =
      "processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 1\nphysical id\t: 0\ncore id\t\t: 1\n\n"
      "processor\t: 2\nphysical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 3\nphysical id\t: 0\ncore id\t\t: 1\n";
  EXPECT_EQ(count_physical_cores(hyperthreaded), 2u);
  // Two sockets whose core ids repeat.
  const char* two_sockets =
      "processor : 0\nphysical id : 0\ncore id : 0\n\nprocessor : 1\nphysical id : 1\ncore id : "
      "0\n";
  EXPECT_EQ(count_physical_cores(two_sockets), 2u);
  // No core ids (some virtual machines, other architectures).
  EXPECT_EQ(count_physical_cores("processor : 0\nBogoMIPS : 50.00\n\nprocessor : 1\n"),
            std::nullopt);
  EXPECT_EQ(count_physical_cores(""), std::nullopt);
}

TEST(ProcParse, OsRelease) {
  const struct {
    const char* text;
    std::optional<std::string> name;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"NAME=Fedora\nVERSION=\"39 (Server Edition)\"\n", "Fedora 39 (Server Edition)"},
      {"NAME='Alpine Linux'\n", "Alpine Linux"},
      {"# comment\nPRETTY_NAME=\"Quote \\\"inside\\\"\"\n", "Quote \"inside\""},
      {"PRETTY_NAME=\"\"\nNAME=Arch\n", "Arch"},
      {"ID=debian\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_os_release(c.text), c.name) << c.text;
}

}  // namespace
}  // namespace tallvane::platform::proc
