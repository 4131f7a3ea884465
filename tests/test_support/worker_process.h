// The real worker as a child process of a test: the environment that points
// the sample configuration at a local stack, and what a worker leaves behind
// (its descendants, and processes naming its working directory).
#pragma once

#include <algorithm>
#include <cctype>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_support/profiles.h"
#include "devstack/devstack.h"
#include "test_support/s3_server.h"
#include "test_support/subprocess.h"
#include "test_support/wait.h"

namespace castrel::testing {

// Processes (parent pid and command line) that are not zombies, by pid.
inline std::map<int, std::pair<int, std::string>> ProcessTable() {
  std::map<int, std::pair<int, std::string>> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(e.path().string() + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.compare(close, 4, ") Z ") == 0) continue;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &parent) != 1) continue;
    std::string cmdline = ReadFile(e.path().string() + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    out[std::stoi(name)] = {parent, cmdline};
  }
  return out;
}

// `root` and its descendants in `table`.
inline std::set<int> WithDescendants(const std::map<int, std::pair<int, std::string>>& table, int root) {
  std::set<int> mine = {root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, p] : table)
      if (mine.count(p.first) && mine.insert(pid).second) grew = true;
  }
  return mine;
}

// The descendants of `root` (when it runs) and every process whose command
// line names `dir`: what a worker leaves behind.
inline std::vector<std::string> Survivors(int root, const std::string& dir) {
  using namespace std::chrono_literals;
  const auto survivors = [&] {
    std::vector<std::string> found;
    const auto table = ProcessTable();
    const std::set<int> mine = WithDescendants(table, root);
    for (const auto& [pid, p] : table)
      if ((pid != root && mine.count(pid)) || p.second.find(dir) != std::string::npos)
        found.push_back(std::to_string(pid) + " " + p.second);
    return found;
  };
  // A child just killed may take a moment to be reaped.
  if (WaitUntil([&] { return survivors().empty(); }, 2s, 20ms)) return {};
  return survivors();
}

// SIGTERM to a worker started by a test: it must exit 0 within 30 s.
inline void StopWorkerProcess(ChildProcess& worker) {
  worker.Signal(SIGTERM);
  auto status = worker.Wait(std::chrono::seconds(30));
  ASSERT_TRUE(status) << "the worker did not exit";
  EXPECT_EQ(*status, 0) << worker.Stderr();
}

// The sample configuration pointed at the stack through the environment,
// working below `work`, with short pauses and time-outs; with
// `small_renditions`, renditions of a few pixels so a convert takes little
// time.
inline std::map<std::string, std::string> WorkerEnv(const S3TestServer& s3, const devstack::Devstack& peers,
                                                    const std::string& work, bool small_renditions) {
  std::map<std::string, std::string> env = {
      {"INFRASTRUCTURE_S3_MAIN_HOST", s3.endpoint()},
      {"INFRASTRUCTURE_S3_MAIN_ACCESSKEY", s3.access_key()},
      {"INFRASTRUCTURE_S3_MAIN_SECRETKEY", s3.secret_key()},
      {"INFRASTRUCTURE_S3_MAIN_BUCKETNAME", "castrel-records"},
      {"LISTEN_HTTP_PORT", "0"},
      {"APPLICATION_WORKING_DIRECTORY", work},
      {"APPLICATION_SCANNING_FOR_NEW_TASKS_TIME", "200ms"},
      {"APPLICATION_SAVE_ATTEMPTS", "2"},
      {"SERVICES_GRPC_TASK_SERVICE_REQUESTTIMEOUT", "1s"},
  };
  for (const char* peer : {"CLIENT_API", "CONFERENCE", "TASK_SERVICE", "API_VIDEO_SERVICE", "KMS_SERVICE",
                           "DPL_ADAPTER_SERVICE", "CFGS_TOOL"})
    env[fmt::format("SERVICES_GRPC_{}_HOSTS", peer)] = peers.grpc_address();
  if (small_renditions) {
    const Resolutions small = SmallRenditions();
    for (std::size_t i = 0; i < small.ladder.size(); ++i) {
      std::string key = fmt::format("APPLICATION_RESOLUTIONS_{}_RESOLUTION_", kRenditionProfiles[i].key);
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::toupper(c); });
      env[key + "WIDTH"] = std::to_string(small.ladder[i].Width());
      env[key + "HEIGHT"] = std::to_string(small.ladder[i].Height());
    }
  }
  return env;
}

}  // namespace castrel::testing
