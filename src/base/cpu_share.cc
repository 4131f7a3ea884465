/*
 * Takes the smallest of the online CPU count, the affinity mask and the cgroup quota. ReadCpuShare
 * finds the process's own cgroups in /proc/self/cgroup, walks each path up to its mount, and has
 * ParseCpuMax (v2) or ParseCfsQuota (v1) turn the files met there into CPUs. A file that is
 * missing or malformed counts as no limit, so no error reaches the caller. Nothing is kept between
 * calls.
 */
#include "base/cpu_share.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <vector>

#include "base/files.h"
#include "base/text.h"

namespace castrel {
namespace {

constexpr size_t kSmallFile = 4096;

// Empty fields are kept: "a  b" split at spaces gives three, and an empty text gives one. The
// views point into `text`, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t end = text.find(sep, start);
    out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// The whole trimmed text must be one number; trailing characters or an overflow give nullopt. "-1"
// does parse, and the callers reject it by its sign.
std::optional<long long> ParseWhole(std::string_view text) {
  text = TrimAsciiSpace(text);
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::string> ReadText(const std::filesystem::path& p) {
  auto text = ReadSmallFile(p.string(), kSmallFile);
  if (!text) return std::nullopt;
  return *text;
}

// The cgroup paths of this process from /proc/self/cgroup: the v2 entry
// ("0::<path>") and the v1 entry whose controllers include "cpu".
struct CgroupPaths {
  std::optional<std::string> v2, v1_cpu;
};

CgroupPaths OwnCgroups() {
  CgroupPaths out;
  auto text = ReadText("/proc/self/cgroup");
  if (!text) return out;
  for (std::string_view line : Split(*text, '\n')) {
    auto first = line.find(':');
    auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    // Also skips the empty piece after the final newline.
    if (second == std::string_view::npos) continue;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string path(line.substr(second + 1));
    if (line.substr(0, first) == "0" && controllers.empty()) out.v2 = path;
    // Whole names are compared, so "cpuset" does not pass for "cpu". The line "4:cpu,cpuacct:/a"
    // sets v1_cpu to "/a".
    for (std::string_view c : Split(controllers, ',')) {
      if (c == "cpu") out.v1_cpu = path;
    }
  }
  return out;
}

// The tightest quota on the way from `leaf` up to the hierarchy's root: a
// parent's limit binds its children too. In a cgroup namespace the process
// sees its own cgroup as the root, so the root's own file is read as well.
template <typename ReadQuota>
std::optional<double> TightestOnPath(const std::filesystem::path& mount, const std::string& leaf, ReadQuota read) {
  std::optional<double> best;
  auto take = [&](const std::filesystem::path& dir) {
    if (auto q = read(dir); q && (!best || *q < *best)) best = q;
  };
  // Without relative_path, joining an absolute leaf to `mount` would discard the mount. "/a/b"
  // reads mount/a/b, then mount/a, then the mount itself; "/" reads the mount alone.
  std::filesystem::path rel = std::filesystem::path(leaf).relative_path();
  while (!rel.empty()) {
    take(mount / rel);
    rel = rel.parent_path();
  }
  take(mount);
  return best;
}

}  // namespace

// "150000 100000" gives 1.5. Requiring a positive period also rules out a division by zero.
std::optional<double> ParseCpuMax(std::string_view cpu_max) {
  auto fields = Split(TrimAsciiSpace(cpu_max), ' ');
  if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
  auto quota = ParseWhole(fields[0]);
  auto period = ParseWhole(fields[1]);
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<double> ParseCfsQuota(std::string_view quota_us, std::string_view period_us) {
  auto quota = ParseWhole(quota_us);
  auto period = ParseWhole(period_us);
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

// The small subtraction keeps a quotient a hair above a whole number from gaining a CPU: 2.0 stays
// 2, while 0.5 gives 1.
unsigned CpusOfQuota(double quota) { return std::max(1u, static_cast<unsigned>(std::ceil(quota - 1e-9))); }

CpuShare ReadCpuShare(const std::string& cgroup_root) {
  CpuShare s;
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  s.visible = online > 0 ? static_cast<unsigned>(online) : 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails where the kernel's mask is larger than cpu_set_t; using the online count then
  // leaves the minimum below unchanged.
  s.affinity = sched_getaffinity(0, sizeof(set), &set) == 0 ? std::max(1, CPU_COUNT(&set)) : s.visible;
  const std::filesystem::path root(cgroup_root);
  const CgroupPaths own = OwnCgroups();
  std::optional<double> v2, v1;
  if (own.v2) {
    auto read_v2 = [](const std::filesystem::path& dir) -> std::optional<double> {
      auto text = ReadText(dir / "cpu.max");
      return text ? ParseCpuMax(*text) : std::nullopt;
    };
    v2 = TightestOnPath(root, *own.v2, read_v2);
    // A hybrid host mounts the v2 tree at "unified" beside the v1 controllers.
    if (!v2) v2 = TightestOnPath(root / "unified", *own.v2, read_v2);
  }
  if (own.v1_cpu) {
    // The v1 controller's directory name varies between hosts. The first one that yields a quota
    // ends the search.
    for (const char* mount : {"cpu", "cpu,cpuacct", "cpuacct,cpu"}) {
      auto q = TightestOnPath(root / mount, *own.v1_cpu, [](const std::filesystem::path& dir) -> std::optional<double> {
        auto quota = ReadText(dir / "cpu.cfs_quota_us");
        auto period = ReadText(dir / "cpu.cfs_period_us");
        return quota && period ? ParseCfsQuota(*quota, *period) : std::nullopt;
      });
      if (q) {
        v1 = q;
        break;
      }
    }
  }
  if (v2 && (!v1 || *v2 < *v1)) s.quota = v2;
  else s.quota = v1;
  // With 64 CPUs online, 8 in the mask and a quota of 1.5, this gives 8 and the quota then lowers
  // it to 2.
  s.cpus = std::min(s.visible, s.affinity);
  if (s.quota) s.cpus = std::min(s.cpus, CpusOfQuota(*s.quota));
  s.cpus = std::max(1u, s.cpus);
  return s;
}

}  // namespace castrel
