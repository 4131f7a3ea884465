// Runs a program as a child for tests: arguments, extra environment and a
// working directory; standard output and error captured to files. The child
// is killed (with its process group) when the handle goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace castrel::testing {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> args;  // args[0] is the program path
    std::map<std::string, std::string> env;  // added to (or replacing in) the test's environment
    std::string cwd;                          // empty: the test's directory
  };

  explicit ChildProcess(Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Exit status (128+signal when killed), or absent when still running after timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Signal(int sig);
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until the captured stdout or stderr contains text.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string dir_;  // holds the captured output
};

// A temporary directory removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);

}  // namespace castrel::testing
