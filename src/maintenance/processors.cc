// STAND-INS until the maintenance steps land: their tasks fail clearly.
#include <fmt/format.h>

#include "maintenance/maintenance.h"

namespace castrel {

ProcessorTable NewMaintenanceProcessors(MaintenanceDeps) {
  auto unbuilt = MakeProcessor([](const Context&, const CustomTask& t, const std::string&) {
    return Error::Format("{} processing is not available in this build yet", t.TaskType);
  });
  return {{std::string(kDeleteRecordDataTask), unbuilt}, {std::string(kFillRecordOrganizationTask), unbuilt}};
}

}  // namespace castrel
