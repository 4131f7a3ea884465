/*
 * Pins the text forms of times and durations: RFC 3339 with a fraction, clock texts from a format
 * string in UTC or local time, and durations split into units. The tables concentrate on the
 * edges, such as trailing zeros of a fraction, instants before 1970 and the limits of 64-bit
 * nanoseconds. Local time depends on the process-wide TZ variable, which ScopedTimeZone changes
 * for the rest of a scope.
 */
#include "base/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>

namespace castrel {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(TimeText, Rfc3339FromSecondsAndNanos) {
  struct Case {
    std::int64_t seconds, nanos;
    const char* want;
  };
  // Second -1 plus 999999999 ns and second 0 minus 1 ns are the same instant, so both rows expect
  // the same text.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1797390537, 250000000, "2026-12-16T03:08:57.25Z"},
      {1797390537, 123456789, "2026-12-16T03:08:57.123456789Z"},
      {1797390537, 100, "2026-12-16T03:08:57.0000001Z"},
      {1709208000, 0, "2024-02-29T12:00:00Z"},
      {-62135596800, 0, "0001-01-01T00:00:00Z"},  // the zero time of the documents
      {253402300799, 999999999, "9999-12-31T23:59:59.999999999Z"},
      {-1, 999999999, "1969-12-31T23:59:59.999999999Z"},
      // Nanoseconds outside a second carry, in both directions.
      {0, 1500000000, "1970-01-01T00:00:01.5Z"},
      {0, -1, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Rfc3339NanoText(c.seconds, c.nanos), c.want);
  }
}

TEST(TimeText, Rfc3339FromTimePoint) {
  struct Case {
    system_clock::time_point t;
    const char* want;
  };
  // The last two rows assume a system_clock that ticks in 64-bit nanoseconds, where max() is 2^63
  // - 1 ns after 1970.
  const Case cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {sys_days{2026y / 12 / 16} + 5h + 8min + 57s + 10ms, "2026-12-16T05:08:57.01Z"},
      {system_clock::time_point{} - 1ns, "1969-12-31T23:59:59.999999999Z"},
      {system_clock::time_point::max(), "2262-04-11T23:47:16.854775807Z"},
      {system_clock::time_point::min(), "1677-09-21T00:12:43.145224192Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Rfc3339NanoText(c.t), c.want);
  }
}

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty if TZ was not set, so that the destructor unsets it again rather than leaving an empty
  // value.
  std::optional<std::string> old_;
};

TEST(TimeText, ClockTextsDropTheFraction) {
  // Rounding the 999 ms would give second 58. Three hours east also crosses midnight, so the local
  // date is the 17th.
  const auto t = sys_days{2026y / 12 / 16} + 23h + 8min + 57s + 999ms;
  EXPECT_EQ(UtcClockText(t, "%Y%m%dT%H%M%SZ"), "20261216T230857Z");
  ScopedTimeZone tz("XYZ-3");  // three hours east of UTC, without a zone database
  EXPECT_EQ(LocalClockText(t, "%Y/%m/%d %H:%M:%S"), "2026/12/17 02:08:57");
  EXPECT_EQ(UtcClockText(t, "%Y/%m/%d %H:%M:%S"), "2026/12/16 23:08:57");
}

TEST(TimeText, DurationText) {
  struct Case {
    nanoseconds d;
    const char* want;
  };
  // The minimum has no positive counterpart in 64 bits, so its magnitude, one larger than the
  // maximum, ends in 808 and not 807.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {350ms, "350ms"},
      {1001us, "1.001ms"},
      {1s, "1s"},
      {1250ms, "1.25s"},
      {2min + 3500ms, "2m3.5s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s + 1ns, "1h2m3.000000001s"},
      {49h, "49h0m0s"},
      {-4s, "-4s"},
      {-1500us, "-1.5ms"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(DurationText(c.d), c.want);
  }
}

}  // namespace
}  // namespace castrel
