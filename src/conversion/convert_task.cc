// The convert processor is not built yet: every convert task fails clearly.
#include "runtime/service.h"

namespace castrel {

Error castrelService::processConvertTask(const Context&, const CustomTask&) {
  return Error::New("convert_task processing is not available in this build yet");
}

}  // namespace castrel
