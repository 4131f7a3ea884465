// Placeholder until the storage repository lands.
#include "runtime/service.h"

namespace castrel {

Error castrelService::DownloadRecord(const S3Data&, const std::string&) {
  return Error::New("record download is not available in this build yet");
}

}  // namespace castrel
