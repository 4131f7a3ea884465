// Small pieces the benchmarks share: memory readings of this process, a
// source file of pseudo-random bytes, child commands and runs of this
// benchmark, the fields they print, and medians.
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

#include "base/process.h"
#include "support/subprocess.h"

namespace castrel::bench {

// A "VmRSS:" or "VmHWM:" reading of this process, in KiB (-1 if absent).
inline long RssKb(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  return -1;
}

// Writes `bytes` of pseudo-random data; no two MiB blocks alike.
inline bool WriteSource(const std::string& path, long long bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::vector<char> buf(1 << 20);
  unsigned x = 12345;
  for (auto& c : buf) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  for (long long left = bytes; left > 0;) {
    size_t n = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(buf.size())));
    buf[0] = static_cast<char>(left);
    buf[1] = static_cast<char>(left >> 8);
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

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Runs this benchmark again as a child (so each run's peak memory is its
// own) and answers what it printed; exits on failure.
inline std::string RunChild(const std::string& self, const std::vector<std::string>& args) {
  std::string cmd = ShellQuote(self);
  for (const auto& a : args) cmd += " " + ShellQuote(a);
  CommandResult r = RunCommand(Context::Background(), cmd);
  if (r.err) {
    std::fprintf(stderr, "%s: %s\n", cmd.c_str(), r.err.message().c_str());
    std::exit(1);
  }
  return r.output;
}

// A number field of the one-line JSON a child run prints; 0 when absent.
inline double Field(const std::string& line, const std::string& name) {
  const auto pos = line.find("\"" + name + "\":");
  return pos == std::string::npos ? 0 : std::atof(line.c_str() + pos + name.size() + 3);
}

}  // namespace castrel::bench
