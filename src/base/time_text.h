// Moments and durations as the texts peers, stores and logs read.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace castrel {

// RFC 3339 in UTC with the fraction of a second trimmed of trailing zeros
// and left out when zero: "2026-12-16T05:08:57.25Z", "1970-01-01T00:00:00Z".
// The year always has four digits ("0001-01-01T00:00:00Z").
std::string Rfc3339NanoText(std::chrono::system_clock::time_point t);
// The same from a seconds and nanoseconds pair (a protobuf timestamp);
// nanoseconds outside [0, 1e9) carry into the seconds.
std::string Rfc3339NanoText(std::int64_t unix_seconds, std::int64_t nanos);

// strftime text of a moment at whole seconds, in UTC or in the local zone,
// e.g. "%Y%m%dT%H%M%SZ" or "%Y/%m/%d %H:%M:%S".
std::string UtcClockText(std::chrono::system_clock::time_point t, const char* format);
std::string LocalClockText(std::chrono::system_clock::time_point t, const char* format);

// Duration text with the largest units first, as log readers know it:
// "0s", "350ns", "1.5µs", "350ms", "1.25s", "2m3.5s", "1h0m0s", "-4s".
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace castrel
