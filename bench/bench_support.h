// Helpers shared by the benchmarks: resident memory, wall time, a large
// source file of varied bytes and running a command line to its end.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace castrel::bench {

using Clock = std::chrono::steady_clock;

// A field of /proc/self/status in KiB, e.g. "VmRSS:" or "VmHWM:".
inline long RssKb(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  return -1;
}

inline double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

inline bool WriteSource(const std::string& path, long long bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::vector<char> buf(1 << 20);
  unsigned x = 12345;
  for (auto& c : buf) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  for (long long left = bytes; left > 0;) {
    size_t n = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(buf.size())));
    buf[0] = static_cast<char>(left);  // no two blocks alike
    if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) return false;
    left -= static_cast<long long>(n);
  }
  return ::close(fd) == 0;
}

// Runs a command to its end; true on status 0.
inline bool Run(std::vector<std::string> args) {
  testing::ChildProcess child({.args = std::move(args)});
  auto status = child.Wait(std::chrono::minutes(10));
  if (!status || *status != 0) std::fprintf(stderr, "command failed: %s\n", child.Stderr().c_str());
  return status && *status == 0;
}

}  // namespace castrel::bench
