#include <string>
#include <vector>

#include "runtime/app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  castrel::CommandLine cmd;
  if (int status = castrel::ParseCommandLine(args, cmd); status >= 0) return status;
  return castrel::Run(cmd);
}
