// Maintenance processors are not built yet: their tasks fail clearly.
#include "runtime/service.h"

namespace castrel {

Error castrelService::processDeleteRecordDataTask(const Context&, const CustomTask& t) {
  return Error::Format("{} processing is not available in this build yet", t.TaskType);
}
Error castrelService::processFillRecordOrganizationIDTask(const Context&, const CustomTask& t) {
  return Error::Format("{} processing is not available in this build yet", t.TaskType);
}

}  // namespace castrel
