/*
 * Grabs one still frame per requested fraction of a video's duration and turns each into a WebP
 * picture with smaller derivatives, a BlurHash and a JSON document. CreatePreviews runs two
 * phases: GrabPreviewFrames calls the external encoder through GeneratePreview, then
 * FinishPreviews does the picture work in process, uploads the files and registers the documents.
 * PreviewFrames carries the state between them. The local tree mirrors the object keys, so one key
 * names both the file under the base directory and the uploaded object.
 */
#include "conversion/previews.h"

#include <filesystem>

#include "base/files.h"
#include "base/path.h"
#include "base/process.h"
#include "base/time_text.h"
#include "conversion/pictures.h"
#include "media/ffmpeg.h"

namespace castrel {
namespace {

constexpr std::string_view kGeneratedSource = "GENERATED";
// The start of the error of a grab that gave no picture by either seek.
constexpr std::string_view kNoPicture = "no picture at";

// One registration waiting to be sent; these are collected first so that none goes out before the
// upload has succeeded.
struct Preview {
  Uuid id;
  Uuid record_id;
  std::string source;
  std::string preview_data;
};

// For a missing file file_size returns the largest unsigned value, which passes the size test, so
// the error code must be checked as well.
bool HasPicture(const std::string& path) {
  std::error_code ec;
  return std::filesystem::file_size(path, ec) > 0 && !ec;
}

// For example, n = 2 and "360.webp" give "records/<id>/previews/generated/2/360.webp".
std::string Key(const std::string& prefix, int n, std::string_view file) {
  return fmt::format("{}/{}/{}", prefix, n, file);
}

}  // namespace

std::string PreviewKeyPrefix(const Uuid& record_id) {
  return fmt::format("records/{}/previews/generated", record_id.str());
}

Error GeneratePreview(const PreviewDeps& d, const Context& ctx, const std::string& source_path,
                      const std::string& output_path, std::chrono::nanoseconds at) {
  auto log = d.logger->Named("generate previews");
  const std::string command = CreatePreviewCommand(source_path, output_path, at, d.shape);
  log->Info(fmt::format("Command: {}", command));
  const auto started = std::chrono::steady_clock::now();
  log->Info(fmt::format("Converting to preview start! It took {}",
                        DurationText(std::chrono::steady_clock::now() - started)));
  // A copy, so the step name can be set without touching the shared dependencies; both attempts
  // below use it.
  EncodeWatch watch = d.hls.encode;
  watch.step = "preview";
  CommandResult run = RunEncoder(ctx, command, watch);
  if (run.err) {
    log->Error(run.err.message());
    return run.err;
  }
  // The tool ends well without a picture when its fast seek passed the only
  // key frame ("Output file is empty, nothing was encoded"): seek again,
  // decoding up to the time.
  if (!HasPicture(output_path)) {
    const std::string accurate = CreateAccuratePreviewCommand(source_path, output_path, at, d.shape);
    log->Info(fmt::format("No picture from the fast seek; Command: {}", accurate));
    run = RunEncoder(ctx, accurate, watch);
    if (run.err) {
      log->Error(run.err.message());
      return run.err;
    }
  }
  // A run without an error is no proof of a picture, so the file is checked again after the second
  // seek. GrabPreviewFrames recognises this error by its leading text.
  if (!HasPicture(output_path)) {
    Error none = Error::Format("{} {}: the source has no video frame there", kNoPicture, ClockText(at, true));
    log->Error(none.message());
    return none;
  }
  log->Info(fmt::format("Converting to preview complete! It took {}",
                        DurationText(std::chrono::steady_clock::now() - started)));
  return {};
}

namespace {

// The frames of the previews, grabbed by the encoder below
// p.generation_local_dir_path and waiting for their in-process work.
struct PreviewFrames {
  Uuid record_id;
  std::string base;                 // local directory the pictures' keys are joined to
  std::vector<ImageData> pictures;  // keys set, nothing measured yet
};

// The encoder's part of the previews: one frame per fraction.
Result<PreviewFrames> GrabPreviewFrames(const PreviewDeps& d, const Context& ctx, std::chrono::nanoseconds duration,
                                        const std::vector<double>& fractions, const TaskPaths& p,
                                        const Uuid& record_id) {
  if (fractions.empty()) return Failf("no_generated_preview");
  PreviewFrames frames;
  frames.record_id = record_id;
  frames.base = p.generation_local_dir_path;
  const std::string prefix = PreviewKeyPrefix(record_id);
  for (size_t i = 0; i < fractions.size(); ++i) {
    // Numbering starts at 1, and FinishPreviews rebuilds the same directory name from the position
    // in the vector, so the order of pictures must not change.
    const int n = static_cast<int>(i) + 1;
    ImageData data;
    data.file_path = Key(prefix, n, "original.webp");
    data.s3_id = d.hls.records_s3_id;
    data.derivatives.d360.file_path = Key(prefix, n, "360.webp");
    data.derivatives.d720.file_path = Key(prefix, n, "720.webp");
    data.derivatives.d1080.file_path = Key(prefix, n, "1080.webp");

    const std::string dir = JoinPath({frames.base, prefix, std::to_string(n)});
    if (Error e = MakeDirectories(dir)) return Fail(e);
    // With a duration of 10 s and a fraction of 0.25 this is 2,500,000,000 ns, or 2.5 s; any part
    // of a nanosecond is cut off.
    const auto at = std::chrono::nanoseconds(static_cast<long long>(static_cast<double>(duration.count()) * fractions[i]));
    // Only the missing-picture error gains the preview's number; other errors pass on unchanged.
    if (Error e = GeneratePreview(d, ctx, p.record_local_path, JoinPath({dir, "original.jpg"}), at))
      return Fail(e.message().starts_with(kNoPicture) ? Error::Wrap(fmt::format("preview {}", n), e) : e);
    frames.pictures.push_back(std::move(data));
  }
  return frames;
}

// The in-process part: WebP pictures, derivatives, BlurHash; then the
// upload of the whole local preview directory (removed afterwards) and the
// registration → the first preview's id.
Result<Uuid> FinishPreviews(const PreviewDeps& d, const Context& ctx, PreviewFrames frames) {
  auto log = d.logger->Named("create previews");
  const std::string prefix = PreviewKeyPrefix(frames.record_id);
  const std::string local_dir = JoinPath({frames.base, prefix});
  auto failed = [&](const Error& e) {
    log->Error(e.message());
    return Fail(e);
  };
  std::vector<Preview> previews;
  for (size_t i = 0; i < frames.pictures.size(); ++i) {
    ImageData& data = frames.pictures[i];
    const std::string jpeg = JoinPath({local_dir, std::to_string(i + 1), "original.jpg"});
    // The order in this loop matters: conversion deletes the JPEG, which keeps it out of the
    // directory upload, resizing reads the new WebP, the hash reads the 360 derivative, and the
    // JSON needs the sizes and hash filled in.
    if (Error e = ConvertToWEBP(jpeg, JoinPath({frames.base, data.file_path}))) return failed(e);
    if (Error e = data.ResizePreview(frames.base)) return failed(e);
    auto hash = GenerateBlurHash(JoinPath({frames.base, data.derivatives.d360.file_path}), d.blur_hash_x_component,
                                 d.blur_hash_y_component);
    if (!hash) return failed(hash.error());
    data.blur_hash = *hash;
    auto json = data.Marshal();
    if (!json) {
      log->Error(fmt::format("marshal previewData into json with error: {}", json.error().message()));
      return Fail(json.error());
    }
    previews.push_back({Uuid::NewRandom(), frames.record_id, std::string(kGeneratedSource), std::move(*json)});
  }
  // Guards the front() call at the end, which needs at least one element.
  if (previews.empty()) return Failf("no_generated_preview");

  // Uploading comes first, so a registered document refers to objects already stored.
  if (Error e = SaveConvertedFilesToS3(ctx, d.hls, local_dir, prefix)) return failed(e);
  for (const Preview& pv : previews)
    if (Error e = d.orvo->CreatePreview(ctx, pv.id, pv.record_id, pv.source, pv.preview_data)) return failed(e);
  return previews.front().id;
}

}  // namespace

Result<Uuid> CreatePreviews(const PreviewDeps& d, const Context& ctx, std::chrono::nanoseconds duration,
                            const std::vector<double>& fractions, const TaskPaths& p, const Uuid& record_id) {
  // Every frame is grabbed before any is processed, so one failed grab ends the step with nothing
  // uploaded or registered.
  auto frames = GrabPreviewFrames(d, ctx, duration, fractions, p, record_id);
  if (!frames) return Fail(frames.error());
  return FinishPreviews(d, ctx, std::move(*frames));
}

}  // namespace castrel
