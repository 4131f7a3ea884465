// Audio-only sources: the audio is turned into an MP4 over a still picture,
// stored beside the source, and the task converts that MP4 like a video.
//
// STAND-IN until the audio step lands: refuses audio sources plainly.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "conversion/encryption.h"
#include "domain/records.h"
#include "ports/ports.h"

namespace castrel {

struct AudioSourceDeps {
  const Application* app = nullptr;
  S3Repository* repo = nullptr;
  TaskService* tasks = nullptr;
  EncryptionDeps encryption;  // conference audio is decrypted first
  std::shared_ptr<const Logger> logger;
};

// Audio-only source → object key of the MP4 made from it. Local files go
// below `work_dir`, the task's own root.
Result<std::string> processCustomAudioTask(const AudioSourceDeps& d, const Context& ctx, const CustomTask& task,
                                           const std::string& work_dir);

}  // namespace castrel
