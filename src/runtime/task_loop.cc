// Placeholder until the task loop lands: fetches nothing.
#include "runtime/service.h"

#include <thread>

namespace castrel {

void castrelService::pollOnce() {}
void castrelService::runTask(const CustomTask&) {}

Error castrelService::Start() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace castrel
