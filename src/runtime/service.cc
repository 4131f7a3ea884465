/*
 * Builds the service object over its configuration, ports, logger and tracer, and removes the
 * records directory on request.
 */
#include "runtime/service.h"

#include <filesystem>
#include <system_error>

namespace castrel {

castrelService::castrelService(std::shared_ptr<const Config> cfg, ServicePorts ports,
                               std::shared_ptr<const Logger> logger, std::shared_ptr<Tracer> tracer)
    : cfg_(std::move(cfg)), ports_(std::move(ports)), logger_(std::move(logger)), tracer_(std::move(tracer)) {}

std::shared_ptr<castrelService> NewCastrelService(std::shared_ptr<const Config> cfg, ServicePorts ports,
                                                  std::shared_ptr<const Logger> logger,
                                                  std::shared_ptr<Tracer> tracer) {
  // A null tracer becomes NoopTracer() here, whereas the logger is dereferenced at once and so
  // must not be null.
  return std::make_shared<castrelService>(std::move(cfg), std::move(ports), logger->Named("castrel service"),
                                          tracer ? std::move(tracer) : NoopTracer());
}

Error castrelService::DeleteAllRecordsDir() {
  std::error_code ec;
  // File system failures come back in ec instead of being thrown; a missing directory is no
  // failure.
  std::filesystem::remove_all("./records", ec);
  if (ec) return Error::Format("remove ./records: {}", ec.message());
  return {};
}

}  // namespace castrel
