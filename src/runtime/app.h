// Process start-up and shutdown: builds every client in a fixed order, starts
// the task loop and the HTTP surface, then waits for a termination signal.
#pragma once

#include <string>
#include <vector>

namespace castrel {

struct CommandLine {
  std::string config_path;
  std::string env_path = "./deployments/envs/.env.yaml";  // accepted, read by nothing
};

// Parses the arguments after the program name. On a bad command line prints
// the usage text to stderr and returns exit status 2; for -h/-help prints it
// and returns 0; otherwise returns -1 and fills out.
int ParseCommandLine(const std::vector<std::string>& args, CommandLine& out);

// Runs the worker until a termination signal; returns the process exit status.
int Run(const CommandLine& cmd);

}  // namespace castrel
