// Preloaded into the worker by tests (LD_PRELOAD), it stands for a file
// system without locks, as some network file systems are: every flock fails
// with ENOLCK.
#include <cerrno>

extern "C" int flock(int, int) {
  errno = ENOLCK;
  return -1;
}
