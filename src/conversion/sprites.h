// Thumbnail sprite sheets and their WEBVTT thumbnail track: one 160×90
// thumbnail every few seconds, twenty to a WebP sheet (5 columns, 4 rows),
// and a track mapping each interval to its cell.
//
// Thumbnails and sheets are made in two local directories that are removed,
// with everything in them, whenever CreateSprites returns.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "domain/records.h"
#include "media/hls.h"
#include "media/source_shape.h"

namespace castrel {

struct SpriteDeps {
  HlsEnv hls;                            // uploads
  std::shared_ptr<const Logger> logger;  // the service logger
  SourceShape shape = {};                // the source's, for the thumbnails' filters
};

// Sprite sheets and thumbnail track → their object key prefix
// (SpritesKeyPrefix); empty on error.
Result<std::string> CreateSprites(const SpriteDeps& d, const Context& ctx, std::chrono::nanoseconds duration,
                                  const TaskPaths& p, const Uuid& record_id, const Uuid& record_file_id);

// The object key prefix of a record file's sprites, known before they are
// made: "records/<record id>/sprites/<record file id>".
std::string SpritesKeyPrefix(const Uuid& record_id, const Uuid& record_file_id);

// Seconds between thumbnails for a duration; each bound is exclusive
// (exactly 180 s still gets 2).
int SpritePeriodSeconds(std::chrono::nanoseconds duration);

// The track for `thumbnails` thumbnails taken every `period` seconds.
std::string WebVttTrack(long thumbnails, int period);

}  // namespace castrel
