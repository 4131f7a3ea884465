/*
 * Formats time points and durations as text. The RFC 3339 and duration paths do their own integer
 * arithmetic and share FractionText for the decimals, while the two clock functions pass a
 * caller's strftime pattern through ClockText, which works in whole seconds.
 */
#include "base/time_text.h"

#include <ctime>

#include <fmt/format.h>

namespace castrel {
namespace {

// "." and `rest` as `digits` decimal places without trailing zeros; "" for
// no rest.
std::string FractionText(unsigned long long rest, int digits) {
  if (!rest) return "";
  // Padding keeps the place value: rest 50 with 3 digits becomes "050", then ".05". A nonzero rest
  // guarantees that the trimming loop stops.
  std::string f = fmt::format("{:0{}d}", rest, digits);
  while (f.back() == '0') f.pop_back();
  return "." + f;
}

// `value` in whole `unit`s followed by its fraction of `digits` places.
std::string Fraction(unsigned long long value, unsigned long long unit, int digits) {
  return std::to_string(value / unit) + FractionText(value % unit, digits);
}

std::string ClockText(std::chrono::system_clock::time_point t, const char* format, bool local) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (local)
    localtime_r(&secs, &tm);
  else
    gmtime_r(&secs, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit buf, which gives an empty string.
  return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}

}  // namespace

std::string Rfc3339NanoText(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return Rfc3339NanoText(ns / 1'000'000'000, ns % 1'000'000'000);
}

std::string Rfc3339NanoText(std::int64_t unix_seconds, std::int64_t nanos) {
  using namespace std::chrono;
  unix_seconds += nanos / 1'000'000'000;
  nanos %= 1'000'000'000;
  // Division truncates toward zero, so times before 1970 can leave a negative remainder: 0 s and
  // -1 ns become -1 s and 999999999 ns.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --unix_seconds;
  }
  const sys_seconds at{seconds(unix_seconds)};
  // floor picks the earlier day even before 1970, so the time of day is never negative.
  const auto day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{at - day};
  std::string s = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                              hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  return s + FractionText(static_cast<unsigned long long>(nanos), 9) + "Z";
}

std::string UtcClockText(std::chrono::system_clock::time_point t, const char* format) {
  return ClockText(t, format, false);
}

std::string LocalClockText(std::chrono::system_clock::time_point t, const char* format) {
  return ClockText(t, format, true);
}

std::string DurationText(std::chrono::nanoseconds d) {
  long long ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Converting before negating keeps the minimum value defined, as its magnitude does not fit a
  // long long.
  unsigned long long u = ns < 0 ? -static_cast<unsigned long long>(ns) : ns;
  if (u < 1'000) return sign + std::to_string(u) + "ns";
  if (u < 1'000'000) return sign + Fraction(u, 1'000, 3) + "µs";
  if (u < 1'000'000'000) return sign + Fraction(u, 1'000'000, 6) + "ms";
  const unsigned long long h = u / 3'600'000'000'000ULL, m = (u / 60'000'000'000ULL) % 60;
  std::string out = sign;
  if (h) out += std::to_string(h) + "h";
  // Zero minutes are still written after hours: 3602.5 s gives "1h0m2.5s".
  if (h || m) out += std::to_string(m) + "m";
  return out + Fraction(u % 60'000'000'000ULL, 1'000'000'000ULL, 9) + "s";
}

}  // namespace castrel
