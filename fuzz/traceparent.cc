// The "traceparent" header of an incoming request; an accepted one is
// written back unchanged on outgoing calls.
#include "fuzz/target.h"
#include "ops/tracing/tracing.h"

namespace castrel::fuzz {

void Setup() {}

void One(std::string_view data) {
  auto sc = ParseTraceparent(data);
  if (!sc) return;
  auto again = ParseTraceparent(FormatTraceparent(*sc));
  Check(again.has_value(), "a formatted traceparent does not parse");
  Check(again->trace_id == sc->trace_id && again->span_id == sc->span_id && again->sampled == sc->sampled,
        "traceparent changes on a round trip");
}

}  // namespace castrel::fuzz
