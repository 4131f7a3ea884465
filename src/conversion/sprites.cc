// STAND-IN; see sprites.h.
#include "conversion/sprites.h"

namespace castrel {

Result<std::string> createSprites(const SpriteDeps&, const Context&, std::chrono::nanoseconds, const paths&,
                                  const Uuid&, const Uuid&) {
  return std::string();
}

}  // namespace castrel
