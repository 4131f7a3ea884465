// Audio-only sources: the audio is turned into an MP4 that shows a still
// picture for the whole duration, the MP4 is stored beside the source, the
// task service is told the new source path, and the convert task then
// converts that MP4 like any video.
//
// Local files live below the task's own root and are all removed when
// ProcessCustomAudioTask returns, whatever the outcome; the convert task
// downloads the MP4 afresh.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "domain/records.h"
#include "media/encryption.h"
#include "media/ffmpeg.h"
#include "ops/logging/logger.h"
#include "ports/ports.h"

namespace castrel {

struct AudioSourceDeps {
  const Application* app = nullptr;
  S3Repository* repo = nullptr;
  TaskService* tasks = nullptr;
  EncryptionDeps encryption = {};        // conference audio is decrypted first
  std::shared_ptr<const Logger> logger;  // the service logger
};

// The picture shown when no "background.png" lies beside the source: a PNG
// built into the binary (src/conversion/assets).
extern const std::string_view kAudioBackgroundPng;

// The store the MP4 goes to: `records_s3_id` for uploaded records
// ("upload", "reupload"), "orvo-conferences" for anything else.
std::string AudioVideoStore(std::string_view record_source, const std::string& records_s3_id);

// Audio-only source of a convert task → object key of the MP4 made from it
// (the source's directory joined with "video.mp4"). Local files go below
// `work_dir`, the task's own root.
Result<std::string> ProcessCustomAudioTask(const AudioSourceDeps& d, const Context& ctx, const CustomTask& task,
                                           const std::string& work_dir);

// Writes video.mp4 beside the audio: the picture looped under the audio.
// A known duration bounds the output; without one it is probed, and when
// that fails the video ends with the shorter input. A picture that cannot be
// decoded is refused first ("background picture cannot be decoded: ...").
// `watch` names the run on /metrics and holds its stall limit.
Error ConvertAudioToMP4(const Context& ctx, const std::string& audio_path, const std::string& background_path,
                        int max_threads_count, std::optional<std::chrono::nanoseconds> duration = std::nullopt,
                        const EncodeWatch& watch = {});

// Uploads the local MP4 as <object_dir>/video.mp4 into the store chosen by
// the record source, under the save_attempts rule (at least one attempt).
// Upload failures are returned wrapped "S3 error".
Error SaveAudioFileToS3(const AudioSourceDeps& d, const Context& ctx, const std::string& record_source,
                        const std::string& mp4_path, const std::string& object_dir);

}  // namespace castrel
