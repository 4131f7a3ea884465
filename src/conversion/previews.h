// Preview pictures of a record: frames at fractions of the duration, their
// WebP derivatives and blur hashes, published and registered with the video
// API.
//
// STAND-IN until the picture steps land: makes no preview and answers the
// nil id, which the convert pipeline passes on as "no preview".
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "conversion/hls.h"
#include "domain/records.h"
#include "ports/ports.h"

namespace castrel {

struct PreviewDeps {
  OrvoAPI* orvo = nullptr;
  HlsEnv hls;  // uploads
  std::shared_ptr<const Logger> logger;
};

// Previews at the given fractions of the duration → the first preview's id.
Result<Uuid> createPreviews(const PreviewDeps& d, const Context& ctx, std::chrono::nanoseconds duration,
                            const std::vector<double>& fractions, const paths& p, const Uuid& record_id);

}  // namespace castrel
