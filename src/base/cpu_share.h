// How many CPUs this process may use: the smaller of its affinity mask and
// its cgroup's CPU quota (v2 "cpu.max", v1 "cpu.cfs_quota_us"), so that a
// worker under a container's CPU limit on a large node sizes its threads to
// the limit, not to the node.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace castrel {

struct CpuShare {
  unsigned cpus = 1;                   // what the process may use, at least 1
  unsigned visible = 1;                // CPUs online on the machine
  unsigned affinity = 1;               // CPUs in the affinity mask
  std::optional<double> quota;         // the tightest cgroup quota, in CPUs
  bool Limited() const { return cpus < visible; }
};

// The share of this process, read from the kernel. `cgroup_root` is where
// the cgroup file systems are mounted (a parameter for the tests).
CpuShare ReadCpuShare(const std::string& cgroup_root = "/sys/fs/cgroup");

// A cgroup quota file's content in CPUs: v2 "cpu.max" ("max 100000" or
// "<quota> <period>"), or v1 quota and period given as separate texts ("-1"
// for none). nullopt where the file says there is no limit or cannot be read.
std::optional<double> ParseCpuMax(std::string_view cpu_max);
std::optional<double> ParseCfsQuota(std::string_view quota_us, std::string_view period_us);

// The CPUs a quota allows: rounded up, so 1.5 CPUs give two threads, at least 1.
unsigned CpusOfQuota(double quota);

}  // namespace castrel
