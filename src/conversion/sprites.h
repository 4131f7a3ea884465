// Thumbnail sprite sheets and their WEBVTT thumbnail track.
//
// STAND-IN until the sprite steps land: makes no sheets and answers the
// empty key, which the convert pipeline records as "no sprites".
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "conversion/hls.h"
#include "domain/records.h"

namespace castrel {

struct SpriteDeps {
  HlsEnv hls;  // uploads
  std::shared_ptr<const Logger> logger;
};

// Sprite sheets and thumbnail track → their object key prefix.
Result<std::string> createSprites(const SpriteDeps& d, const Context& ctx, std::chrono::nanoseconds duration,
                                  const paths& p, const Uuid& record_id, const Uuid& record_file_id);

}  // namespace castrel
