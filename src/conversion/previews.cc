// STAND-IN; see previews.h.
#include "conversion/previews.h"

namespace castrel {

Result<Uuid> createPreviews(const PreviewDeps&, const Context&, std::chrono::nanoseconds, const std::vector<double>&,
                            const paths&, const Uuid&) {
  return Uuid();
}

}  // namespace castrel
