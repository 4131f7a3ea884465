// Small pieces the benchmarks share: memory readings of this process, a
// source file of pseudo-random bytes, child commands and runs of this
// benchmark, the fields they print, and medians.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "test_support/subprocess.h"

namespace castrel::bench {

// A "VmRSS:" or "VmHWM:" reading of this process, in KiB (-1 if absent).
inline long ProcessRssKb(int pid, const char* field);
inline long RssKb(const char* field) { return ProcessRssKb(getpid(), field); }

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

// "0,1" → {0, 1}.
inline std::vector<int> CpuList(const std::string& text) {
  std::vector<int> out;
  std::stringstream list(text);
  for (std::string n; std::getline(list, n, ',');) out.push_back(std::atoi(n.c_str()));
  return out;
}

// Pins the calling thread, and the threads and processes it starts from now
// on (they inherit its mask), to `cpus`; exits when it cannot.
inline void PinTo(const std::string& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : CpuList(cpus)) CPU_SET(c, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) {
    std::fprintf(stderr, "cannot pin to cpus %s\n", cpus.c_str());
    std::exit(1);
  }
}

// utime + stime (and with `children`, cutime + cstime: the children waited
// for) of a /proc/<pid>/stat or /proc/<pid>/task/<tid>/stat file, in
// seconds.
inline double StatCpuSeconds(const std::string& path, bool children = false) {
  std::ifstream in(path);
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // After ") ": state ppid pgrp session tty tpgid flags minflt cminflt
  // majflt cmajflt utime stime cutime cstime.
  long long utime = 0, stime = 0, cutime = 0, cstime = 0;
  std::sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld %lld %lld", &utime,
              &stime, &cutime, &cstime);
  return static_cast<double>(utime + stime + (children ? cutime + cstime : 0)) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "VmRSS:" or "VmHWM:" reading of process `pid`, in KiB (-1 if absent).
inline long ProcessRssKb(int pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  return -1;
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
