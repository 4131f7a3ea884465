// The CPU share read from cgroup quota files and the affinity mask.
#include "base/cpu_share.h"

#include <sched.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "test_support/subprocess.h"

namespace castrel {
namespace {

TEST(CpuShareTest, QuotaTexts) {
  struct Row {
    const char* cpu_max;
    std::optional<double> want;
  };
  for (const Row& r : std::initializer_list<Row>{{"max 100000\n", std::nullopt},
                                                 {"200000 100000\n", 2.0},
                                                 {"150000 100000", 1.5},
                                                 {"50000 100000", 0.5},
                                                 {"0 100000", std::nullopt},
                                                 {"garbage", std::nullopt},
                                                 {"", std::nullopt}}) {
    EXPECT_EQ(ParseCpuMax(r.cpu_max), r.want) << r.cpu_max;
  }
  EXPECT_EQ(ParseCfsQuota("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(ParseCfsQuota("300000\n", "100000\n"), 3.0);
  EXPECT_EQ(ParseCfsQuota("300000", "0"), std::nullopt);
  EXPECT_EQ(CpusOfQuota(1.5), 2u);
  EXPECT_EQ(CpusOfQuota(2.0), 2u);
  EXPECT_EQ(CpusOfQuota(0.25), 1u);
}

// The quota binds even where the affinity and the machine offer more; the
// files sit at the hierarchy's root, as a container with its own cgroup
// namespace sees them.
TEST(CpuShareTest, QuotaFilesAndAffinityBoundTheShare) {
  testing::TempDir root;
  std::filesystem::create_directories(root.path() + "/cpu");
  root.Write("cpu.max", "100000 100000\n");
  root.Write("cpu/cpu.cfs_quota_us", "-1\n");
  root.Write("cpu/cpu.cfs_period_us", "100000\n");
  CpuShare s = ReadCpuShare(root.path());
  ASSERT_TRUE(s.quota);
  EXPECT_DOUBLE_EQ(*s.quota, 1.0);
  EXPECT_EQ(s.cpus, 1u);
  EXPECT_EQ(s.Limited(), s.visible > 1);

  // A v1 cpu controller exists only on hosts that mount one.
  if (testing::ReadFile("/proc/self/cgroup").find(":cpu") != std::string::npos) {
    root.Write("cpu.max", "max 100000\n");
    root.Write("cpu/cpu.cfs_quota_us", "250000\n");
    s = ReadCpuShare(root.path());
    ASSERT_TRUE(s.quota);
    EXPECT_DOUBLE_EQ(*s.quota, 2.5);
    EXPECT_EQ(s.cpus, std::min({3u, s.visible, s.affinity}));
  }

  // No quota anywhere: the affinity mask decides.
  testing::TempDir empty;
  cpu_set_t saved, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &saved)) {
      CPU_SET(c, &one);
      break;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  s = ReadCpuShare(empty.path());
  ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
  EXPECT_FALSE(s.quota);
  EXPECT_EQ(s.affinity, 1u);
  EXPECT_EQ(s.cpus, 1u);
}

}  // namespace
}  // namespace castrel
