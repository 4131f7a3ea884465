/*
 * Has the encoder take one small JPEG per period of the recording, tiles those into sheets with a
 * second command, converts the sheets to WebP in process and writes the track that ties playback
 * time to a cell. The steps run in a fixed order, since each reads files an earlier one left on
 * disk. The track is computed from the thumbnails actually found and the same period the encoder
 * was given, which keeps text and pictures in step. The upload comes last, so an error in an
 * earlier step returns before it.
 */
#include "conversion/sprites.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/files.h"
#include "base/path.h"
#include "base/process.h"
#include "conversion/pictures.h"
#include "media/ffmpeg.h"

namespace castrel {
namespace {

constexpr int kThumbWidth = 160;
constexpr int kThumbHeight = 90;
// CreateSpritesCommand receives the cell size but neither of these two counts. Changing them here
// alters only the track's arithmetic, so the sheet layout has to be changed with them.
constexpr int kColumns = 5;
constexpr int kPerSheet = 20;

}  // namespace

std::string SpritesKeyPrefix(const Uuid& record_id, const Uuid& record_file_id) {
  return fmt::format("records/{}/sprites/{}", record_id.str(), record_file_id.str());
}

int SpritePeriodSeconds(std::chrono::nanoseconds d) {
  using std::chrono::seconds;
  // The longest bound is tested first and the first match wins: 2400 s fails the 3600 test, passes
  // the 1800 one and gets 7.
  if (d > seconds(3600)) return 10;
  if (d > seconds(1800)) return 7;
  if (d > seconds(600)) return 5;
  if (d > seconds(180)) return 4;
  return 2;
}

std::string WebVttTrack(long thumbnails, int period) {
  std::string out = "WEBVTT\n\n";
  auto clock = [](long s) { return fmt::format("{:02d}:{:02d}:{:02d}", s / 3600, (s / 60) % 60, s % 60); };
  for (long i = 0; i < thumbnails; ++i) {
    // With period 4, thumbnail 27 starts at 108 s and is cell 7 of sheet 1: column 2, row 1, hence
    // "00:01:48.001 --> 00:01:52.000" and xywh=320,90,160,90.
    const long start = i * period, cell = i % kPerSheet;
    // Each cue after the first starts a millisecond late, so it does not overlap the end of the
    // one before.
    fmt::format_to(std::back_inserter(out), "{}.{} --> {}.000\nsprite-{}.webp#xywh={},{},{},{}\n\n", clock(start),
                   start == 0 ? "000" : "001", clock(start + period), i / kPerSheet, (cell % kColumns) * kThumbWidth,
                   (cell / kColumns) * kThumbHeight, kThumbWidth, kThumbHeight);
  }
  return out;
}

Result<std::string> CreateSprites(const SpriteDeps& d, const Context& ctx, std::chrono::nanoseconds duration,
                                  const TaskPaths& p, const Uuid& record_id, const Uuid& record_file_id) {
  auto log = d.logger->Named("createSprites");
  auto failed = [&](std::string_view text, const Error& e) {
    log->Error(fmt::format(fmt::runtime(text), e.message()));
    return Fail(e);
  };
  const std::string prefix = SpritesKeyPrefix(record_id, record_file_id);
  const std::string thumb_dir =
      JoinPath({p.generation_local_dir_path, "records", record_id.str(), "thumbnails", record_file_id.str()});
  const std::string sheet_dir = JoinPath({p.generation_local_dir_path, prefix, record_file_id.str()});

  // Both guards exist before either directory is made, so a directory made
  // before a later failure is removed too.
  RemoveTreeOnExit remove_thumbs(thumb_dir), remove_sheets(sheet_dir);
  if (Error e = MakeDirectories(thumb_dir)) return failed("MkdirAll thumbLocalDir error: {}", e);
  if (Error e = MakeDirectories(sheet_dir)) return failed("MkdirAll spritesLocalDir error: {}", e);

  const int period = SpritePeriodSeconds(duration);
  const std::string thumbs_cmd =
      CreateThumbnailsCommand(p.record_local_path, thumb_dir, period, kThumbWidth, kThumbHeight, d.shape);
  log->Info(fmt::format("thumbnailsCommand: {}", thumbs_cmd));
  // A copy, so the step label applies to this run only and the caller's watch stays as it was.
  EncodeWatch watch = d.hls.encode;
  watch.step = "thumbnails";
  if (CommandResult r = RunEncoder(ctx, thumbs_cmd, watch); r.err)
    return failed("ThumbnailsCommand error: {}", r.err);
  const std::string sprites_cmd = CreateSpritesCommand(thumb_dir, sheet_dir, kThumbWidth, kThumbHeight);
  log->Info(fmt::format("spritesCommand: {}", sprites_cmd));
  if (CommandResult r = RunMediaCommand(ctx, "sprites", sprites_cmd, {.collect_output = false}); r.err)
    return failed("SpritesCommand error: {}", r.err);

  // Counted on disk, not derived from the duration, so the track gets one cue per picture really
  // made.
  long thumbnails = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(thumb_dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("thumb-") && name.ends_with(".jpg")) ++thumbnails;
  }
  if (ec) return failed("filepath.Glob error: {}", Error::New(ec.message()));

  std::vector<std::string> sheets;
  // The names are collected before converting, because the conversion adds files to the directory
  // being listed.
  for (const auto& e : std::filesystem::directory_iterator(sheet_dir, ec)) sheets.push_back(e.path().filename().string());
  if (ec) return failed("os.ReadDir error: {}", Error::Format("open {}: {}", sheet_dir, ec.message()));
  std::sort(sheets.begin(), sheets.end());
  for (const std::string& name : sheets) {
    // Only the montage's JPEG sheets are there; anything else would be
    // converted onto itself and then deleted.
    if (!name.ends_with(".jpg")) continue;
    const std::string webp = name.substr(0, name.size() - 4) + ".webp";
    if (Error e = ConvertToWEBP(JoinPath({sheet_dir, name}), JoinPath({sheet_dir, webp})))
      return failed("convertToWEBP error: {}", e);
  }

  // A track that could not be written whole is not published: players
  // would show wrong cells.
  if (Error e = WriteFile(JoinPath({sheet_dir, "webvtt.vtt"}), WebVttTrack(thumbnails, period)))
    return failed("os.Create error: {}", e);
  // The directory is handed over as a whole, so the track must already be in it.
  if (Error e = SaveConvertedFilesToS3(ctx, d.hls, sheet_dir, prefix))
    return failed("saveConvertedFilesToS3 save sprites error: {}", e);
  return prefix;
}

}  // namespace castrel
