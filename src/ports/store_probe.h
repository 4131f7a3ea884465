// A reachability probe of one object store, for the readiness endpoint.
// Implementations are thread-safe; Check answers within `deadline` (an
// unanswered probe counts as offline).
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace castrel {

class StoreProbe {
 public:
  virtual ~StoreProbe() = default;
  virtual std::string id() const = 0;  // the store identifier, for logs
  virtual Error Check(std::chrono::milliseconds deadline) = 0;
};

}  // namespace castrel
