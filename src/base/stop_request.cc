#include "base/stop_request.h"

#include <unistd.h>

namespace castrel {
namespace {

// Tells the request apart from a SIGTERM another program queues.
constexpr int kStopRequestMark = 0x63737470;

}  // namespace

void RequestStop() {
  union sigval value {};
  value.sival_int = kStopRequestMark;
  // Only fails for a bad signal or pid, which these are not.
  (void)::sigqueue(::getpid(), SIGTERM, value);
}

bool IsStopRequest(const siginfo_t& info) {
  return info.si_signo == SIGTERM && info.si_code == SI_QUEUE && info.si_pid == ::getpid() &&
         info.si_value.sival_int == kStopRequestMark;
}

}  // namespace castrel
