/*
 * Compares what a source or picture declares with the application's bounds; an empty error lets it
 * pass. CheckSource tests the duration first, then the frame sizes in ffprobe's output, taken from
 * a new run or from a probe the caller holds. CheckPicture reads the header bytes itself, and both
 * end in CheckPixels. A bound of zero or less turns its check off. Separately, the two estimates
 * turn bit rates and a duration into bytes, the unit CheckDiskRoom compares with the free space.
 */
#include "media/source_limits.h"

#include <sys/statvfs.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/time_text.h"
#include "media/ffmpeg.h"

namespace castrel {
namespace {

// Enough of a picture's start to hold its size: PNG's IHDR and WebP's
// headers are in the first 30 bytes; a JPEG's frame header may follow
// metadata segments of any length, read as far as it goes.
constexpr std::size_t kHeaderBytes = 32;
// 16 MiB, counted over the segments skipped, so the walk through a long chain of metadata ends.
constexpr std::size_t kMaxJpegScan = 16 << 20;

// Callers pass an n of at most 4, which is what the 32-bit result can hold.
std::uint32_t BigEndian(const unsigned char* p, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

std::uint32_t LittleEndian(const unsigned char* p, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The frame header (SOFn) of a JPEG gives its size; the segments before it
// are skipped by their lengths.
Result<DeclaredSize> JpegSize(std::ifstream& in) {
  // Steps over the two-byte start marker the caller has matched, as its read of the header left
  // the position further on.
  in.seekg(2);
  for (std::size_t scanned = 0; scanned < kMaxJpegScan;) {
    unsigned char marker[4];
    if (!in.read(reinterpret_cast<char*>(marker), 2)) break;
    if (marker[0] != 0xFF) break;
    if (marker[1] == 0xFF) {  // fill byte
      // Goes back one byte so that the second 0xFF can open the next marker: FF FF C0 is read as
      // FF FF, then as FF C0.
      in.seekg(-1, std::ios::cur);
      continue;
    }
    if (!in.read(reinterpret_cast<char*>(marker + 2), 2)) break;
    const std::uint32_t length = BigEndian(marker + 2, 2);
    // The length counts its own two bytes, so a smaller value is malformed and would make the
    // unsigned length - 2 below wrap round.
    if (length < 2) break;
    const unsigned char m = marker[1];
    // C0 to CF are frame headers except for C4 (Huffman tables), C8 (reserved) and CC (arithmetic
    // coding conditioning).
    const bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (frame) {
      unsigned char sof[5];
      if (!in.read(reinterpret_cast<char*>(sof), 5)) break;
      // One byte of sample precision comes first, then the height before the width: 08 04 38 07 80
      // gives 1920x1080.
      return DeclaredSize{BigEndian(sof + 3, 2), BigEndian(sof + 1, 2)};
    }
    in.seekg(length - 2, std::ios::cur);
    // The two bytes added are the marker, which the length leaves out: a segment of length 16
    // takes 18 bytes of the file.
    scanned += length + 2;
  }
  return Failf("no JPEG frame header found");
}

std::string Megapixels(long long pixels) { return fmt::format("{:.1f} megapixels", pixels / 1e6); }

// "856k" → 856000, "5M" → 5000000; 0 when it does not read as a rate.
std::uint64_t RateBits(std::string_view text) {
  std::uint64_t n = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) n = n * 10 + static_cast<std::uint64_t>(text[i] - '0');
  if (i == 0) return 0;
  const std::string_view unit = text.substr(i);
  if (unit == "k" || unit == "K") return n * 1000;
  if (unit == "m" || unit == "M") return n * 1000 * 1000;
  // A unit other than k or M makes the whole text unreadable as a rate, so "5Mbps" gives 0 and
  // HlsOutputEstimate falls back to kUnknownRate.
  return unit.empty() ? n : 0;
}

// What an unknown rate is taken to be, and the audio beside each rendition
// (the encoder's MP3 default is 128 kbit/s).
constexpr std::uint64_t kUnknownRate = 8'000'000;
constexpr std::uint64_t kAudioRate = 192'000;
constexpr std::uint64_t kStillVideoRate = 1'000'000;

std::uint64_t BytesAt(std::uint64_t bits_per_second, std::chrono::nanoseconds duration) {
  const double seconds = std::chrono::duration<double>(duration).count();
  // A quarter more than the caps: segment and container overhead, and rate
  // control overshooting within its buffer.
  return static_cast<std::uint64_t>(seconds * static_cast<double>(bits_per_second) / 8.0 * 1.25);
}

}  // namespace

Result<DeclaredSize> ReadPictureSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("open {}: {}", path, std::strerror(errno));
  std::array<unsigned char, kHeaderBytes> h{};
  in.read(reinterpret_cast<char*>(h.data()), h.size());
  const auto got = static_cast<std::size_t>(in.gcount());
  // A file shorter than the 32 bytes asked for leaves the stream failed, and the seek in JpegSize
  // would then do nothing.
  in.clear();
  const unsigned char* p = h.data();
  // The size fields end at byte 24, so a shorter file cannot be read as a PNG even when its
  // signature matches.
  if (got >= 24 && std::memcmp(p, "\x89PNG\r\n\x1a\n", 8) == 0 && std::memcmp(p + 12, "IHDR", 4) == 0)
    return DeclaredSize{BigEndian(p + 16, 4), BigEndian(p + 20, 4)};
  if (got >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) return JpegSize(in);
  if (got >= 30 && std::memcmp(p, "RIFF", 4) == 0 && std::memcmp(p + 8, "WEBP", 4) == 0) {
    if (std::memcmp(p + 12, "VP8X", 4) == 0)  // extended: the canvas size, less one
      return DeclaredSize{LittleEndian(p + 24, 3) + 1LL, LittleEndian(p + 27, 3) + 1LL};
    if (std::memcmp(p + 12, "VP8L", 4) == 0) {  // lossless: 14 bits each, less one
      // The width fills the low 14 bits and the height the next 14: 1920x1080 is stored as 1919
      // and 1079.
      const std::uint32_t bits = LittleEndian(p + 21, 4);
      return DeclaredSize{(bits & 0x3FFF) + 1LL, ((bits >> 14) & 0x3FFF) + 1LL};
    }
    // The top two bits of each 16-bit field are a scaling hint, so the mask keeps them out of the
    // size.
    if (std::memcmp(p + 12, "VP8 ", 4) == 0)  // lossy: 14 bits each after the frame tag
      return DeclaredSize{LittleEndian(p + 26, 2) & 0x3FFF, LittleEndian(p + 28, 2) & 0x3FFF};
  }
  return Failf("not a PNG, JPEG or WebP picture");
}

std::vector<DeclaredSize> VideoFrameSizes(std::string_view streams_json) {
  std::vector<DeclaredSize> out;
  auto parsed = ParseJson(streams_json);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& s : *parsed) {
    if (!s.is_object() || s.value("codec_type", "") != "video") continue;
    const auto w = s.find("width"), h = s.find("height");
    // Only integers count as a size, and a stream lacking either one is passed over without ending
    // the search.
    if (w == s.end() || h == s.end() || !w->is_number_integer() || !h->is_number_integer()) continue;
    out.push_back({w->get<long long>(), h->get<long long>()});
  }
  return out;
}

Error CheckPixels(std::string_view what, const DeclaredSize& size, long long max_pixels) {
  if (max_pixels <= 0) return {};
  const long long pixels = size.width * size.height;
  // The bound itself is allowed: 7680x4320 is 33177600 pixels and passes a limit of exactly that
  // many.
  if (pixels <= max_pixels) return {};
  return Error::Format("{} of {}x{} pixels ({}) is more than application.max_source_pixels ({}): refused before "
                       "decoding",
                       what, size.width, size.height, Megapixels(pixels), max_pixels);
}

namespace {

Error CheckDuration(const Application& app, std::chrono::nanoseconds duration) {
  if (app.max_source_duration > std::chrono::nanoseconds::zero() && duration > app.max_source_duration)
    return Error::Format("source plays {}, longer than application.max_source_duration ({}): refused before encoding",
                         DurationText(duration), DurationText(app.max_source_duration));
  return {};
}

Error CheckFrames(const Application& app, std::string_view probe_output) {
  auto probe = ParseFfprobeOutput(probe_output);
  if (!probe) return Error::Wrap("probing the source's frame size", probe.error());
  // Every listed video stream is compared, a cover picture included, and the first one over the
  // bound gives the error.
  for (const DeclaredSize& frame : VideoFrameSizes(probe->streams))
    if (Error e = CheckPixels("source frame", frame, app.max_source_pixels)) return e;
  return {};
}

}  // namespace

Error CheckSource(const Context& ctx, const Application& app, const std::string& path,
                  std::chrono::nanoseconds duration) {
  if (Error e = CheckDuration(app, duration)) return e;
  // With no pixel bound set, ffprobe is not started at all.
  if (app.max_source_pixels <= 0) return {};
  CommandResult run = RunMediaCommand(ctx, "probe", ProbeCommand(path));
  if (run.err) return Error::Wrap("probing the source's frame size", run.err);
  return CheckFrames(app, run.output);
}

Error CheckSource(const Application& app, const SourceProbe& probe, std::chrono::nanoseconds duration) {
  if (Error e = CheckDuration(app, duration)) return e;
  if (app.max_source_pixels <= 0) return {};
  return CheckFrames(app, probe.output);
}

Error CheckPicture(const Application& app, const std::string& path) {
  if (app.max_source_pixels <= 0) return {};
  auto size = ReadPictureSize(path);
  // What is no picture at all is refused by the decoding check that
  // follows, with its own text.
  if (!size) return {};
  return CheckPixels("background picture", *size, app.max_source_pixels);
}

std::uint64_t HlsOutputEstimate(const std::vector<Resolution>& profiles, std::chrono::nanoseconds duration) {
  std::uint64_t bits = 0;
  for (const auto& r : profiles) {
    const std::uint64_t rate = RateBits(r.MaxRate());
    // The audio is added once per rendition: one rendition at 5M comes to 5192000 bit/s, which
    // over 60 s with the margin makes 48675000 bytes.
    bits += (rate ? rate : kUnknownRate) + kAudioRate;
  }
  return BytesAt(bits, duration);
}

std::uint64_t StillVideoOutputEstimate(std::chrono::nanoseconds duration) {
  return BytesAt(kStillVideoRate + kAudioRate, duration);
}

Error CheckDiskRoom(const std::string& dir, std::uint64_t needed) {
  struct statvfs s {};
  if (::statvfs(dir.empty() ? "." : dir.c_str(), &s) != 0)
    return Error::Format("free space of {}: {}", dir, std::strerror(errno));
  // f_bavail leaves out blocks reserved for privileged users and counts in units of f_frsize, so
  // the product is in bytes.
  const std::uint64_t free = static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
  if (free >= needed) return {};
  // Free space is rounded down and the need up, so the message never shows equal numbers for a
  // refusal: 1.5 MiB free against 1.6 MiB needed reads as 1 and 2.
  return Error::Format("not enough disk space for the encode: {} has {} MiB free, its output needs about {} MiB", dir,
                       free >> 20, (needed + (1 << 20) - 1) >> 20);
}

}  // namespace castrel
