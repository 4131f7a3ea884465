// The conversion subsystem's entry: what its processor needs, the factory
// start-up calls to put it in the processor table, and the image library's
// process-wide set-up that start-up and shutdown call.
#pragma once

#include <cstdint>
#include <memory>

#include "config/config.h"
#include "ports/ports.h"
#include "ports/processor.h"
#include "ports/processor_ports.h"

namespace castrel {

struct ConversionDeps {
  ProcessorPorts ports;
  std::shared_ptr<CgfsTool> policies;  // the policies service: automatic speech-to-text per organisation
};

// The "convert_task" processor.
std::shared_ptr<TaskProcessor> NewConvertTaskProcessor(ConversionDeps deps);

// The image library's process-wide resource limits.
struct ImageLimits {
  std::uint64_t threads = 0;  // threads per operation
  std::uint64_t memory = 0;   // bytes of pixel cache on the heap
  std::uint64_t map = 0;      // bytes of memory-mapped pixel cache
  std::uint64_t disk = 0;     // bytes of pixel cache on disk; beyond it a call fails
};

// The limits for a configuration: the threads of one task's operation
// (max_threads_count, or the cores shared out over max_tasks_processing_count
// when it is 0), and per concurrent task 64 MiB of heap, 64 MiB mapped and
// 512 MiB on disk.
ImageLimits ImageLimitsFor(const Application& app, unsigned cores);

// Initialises the image library for the process and applies the limits;
// returns the limits in force (the system policy may hold lower ones).
// Calling it again only re-applies limits.
ImageLimits StartImageLibrary(const ImageLimits& limits);
void StopImageLibrary();

}  // namespace castrel
