#include <sys/stat.h>

#include <string>
#include <vector>

#include "runtime/app.h"

int main(int argc, char** argv) {
  // Decrypted media and keys land in the working directory: whatever the
  // libraries and the media tools create stays private to the worker.
  ::umask(077);
  std::vector<std::string> args(argv + 1, argv + argc);
  castrel::CommandLine cmd;
  if (int status = castrel::ParseCommandLine(args, cmd); status >= 0) return status;
  return castrel::Run(cmd);
}
