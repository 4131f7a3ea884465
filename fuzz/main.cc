// The driver every fuzz target shares. The tree is compiled with GCC's
// -fsanitize-coverage=trace-pc and linked with AFL++'s runtime
// (afl-compiler-rt.o): the hook below turns each basic block reached into
// an edge of afl-fuzz's coverage map, and the runtime supplies the fork
// server, persistent mode and the test case in shared memory. (Debian's
// afl-g++-fast plugin refuses the installed g++ 12 build, and its clang
// cannot compile <expected>, so the instrumentation is GCC's own.)
//
// Under afl-fuzz one process takes many inputs; run by hand, the binary
// reads each file named on the command line (or standard input once),
// which is how a saved crash is replayed.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/target.h"

extern "C" {
extern unsigned char* __afl_area_ptr;
extern unsigned int* __afl_fuzz_len;
extern unsigned char* __afl_fuzz_ptr;
int __afl_persistent_loop(unsigned int max_cnt);
void __afl_manual_init(void);
// Tells the runtime that test cases come through shared memory.
int __afl_sharedmem_fuzzing = 1;

namespace {
thread_local std::uintptr_t g_prev_block = 0;
}

// Classic AFL edge coverage: (previous block, this block) hashed into the
// 64 KiB map. Blocks are named by return address, stable within one run.
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc(void) {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t block = (pc ^ (pc >> 12) ^ (pc >> 24)) & 0xffff;
  __afl_area_ptr[block ^ g_prev_block]++;
  g_prev_block = block >> 1;
}
}

// afl-fuzz looks for these markers in the binary to choose persistent mode
// with a deferred fork server.
__attribute__((used)) static volatile const char* const kPersistentMarker = "##SIG_AFL_PERSISTENT##";
__attribute__((used)) static volatile const char* const kDeferMarker = "##SIG_AFL_DEFER_FORKSRV##";

int main(int argc, char** argv) {
  castrel::fuzz::Setup();
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      std::ifstream in(argv[i], std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[i]);
        return 2;
      }
      const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      castrel::fuzz::One(data);
    }
    return 0;
  }
  static char alt[1 << 20];
  __afl_manual_init();
  while (__afl_persistent_loop(10000)) {
    if (__afl_fuzz_ptr) {
      castrel::fuzz::One(std::string_view(reinterpret_cast<const char*>(__afl_fuzz_ptr), *__afl_fuzz_len));
    } else {  // not under afl-fuzz: one input from standard input
      std::size_t n = 0;
      for (ssize_t r; n < sizeof alt && (r = read(0, alt + n, sizeof alt - n)) > 0;) n += static_cast<std::size_t>(r);
      castrel::fuzz::One(std::string_view(alt, n));
    }
  }
  return 0;
}
