// The configuration file, anchors and merge keys included. The loader
// reads a path, so each input is written to one scratch file first.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "fuzz/target.h"

namespace castrel::fuzz {
namespace {
std::string g_path;
}

// fuzz/run.sh names a folder of the run's own (CASTREL_FUZZ_SCRATCH) and
// removes it afterwards; the file is overwritten in place for every input.
void Setup() {
  const char* dir = std::getenv("CASTREL_FUZZ_SCRATCH");
  g_path = std::string(dir && *dir ? dir : "/tmp") + "/castrel-fuzz-" + std::to_string(getpid()) + ".yaml";
}

void One(std::string_view data) {
  std::FILE* f = std::fopen(g_path.c_str(), "wb");
  Check(f != nullptr, "open scratch file");
  Check(std::fwrite(data.data(), 1, data.size(), f) == data.size(), "write scratch file");
  std::fclose(f);
  Config cfg = New();
  (void)ParseCommonConfig(g_path, cfg);
  (void)ParseDuration(data);
}

}  // namespace castrel::fuzz
