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

struct Preview {
  Uuid ID;
  Uuid RecordID;
  std::string Source;
  std::string PreviewData;
};

std::string Key(const std::string& prefix, int n, std::string_view file) {
  return fmt::format("{}/{}/{}", prefix, n, file);
}

}  // namespace

std::string PreviewKeyPrefix(const Uuid& record_id) {
  return fmt::format("records/{}/previews/generated", record_id.str());
}

Error generatePreview(const PreviewDeps& d, const Context& ctx, const std::string& source_path,
                      const std::string& output_path, std::chrono::nanoseconds at) {
  auto log = d.logger->Named("generate previews");
  const std::string command = CreatePreviewCommand(source_path, output_path, at);
  log->Info(fmt::format("Command: {}", command));
  const auto started = std::chrono::steady_clock::now();
  log->Info(fmt::format("Converting to preview start! It took {}",
                        DurationText(std::chrono::steady_clock::now() - started)));
  EncodeWatch watch = d.hls.encode;
  watch.step = "preview";
  CommandResult run = RunEncoder(ctx, command, watch);
  if (run.err) {
    log->Error(run.err.message());
    return run.err;
  }
  log->Info(fmt::format("Converting to preview complete! It took {}",
                        DurationText(std::chrono::steady_clock::now() - started)));
  return {};
}

Result<Uuid> createPreviews(const PreviewDeps& d, const Context& ctx, std::chrono::nanoseconds duration,
                            const std::vector<double>& fractions, const paths& p, const Uuid& record_id) {
  auto log = d.logger->Named("create previews");
  if (fractions.empty()) return Failf("no_generated_preview");
  const std::string prefix = PreviewKeyPrefix(record_id);
  const std::string local_dir = JoinPath({p.generationLocalDirPath, prefix});

  auto failed = [&](const Error& e) {
    log->Error(e.message());
    return Fail(e);
  };
  std::vector<Preview> previews;
  for (size_t i = 0; i < fractions.size(); ++i) {
    const int n = static_cast<int>(i) + 1;
    ImageData data;
    data.FilePath = Key(prefix, n, "original.webp");
    data.S3ID = d.hls.records_s3_id;
    data.Derivatives.D360.FilePath = Key(prefix, n, "360.webp");
    data.Derivatives.D720.FilePath = Key(prefix, n, "720.webp");
    data.Derivatives.D1080.FilePath = Key(prefix, n, "1080.webp");

    const std::string dir = JoinPath({local_dir, std::to_string(n)});
    if (Error e = MakeDirectories(dir)) return Fail(e);
    const std::string jpeg = JoinPath({dir, "original.jpg"});
    const auto at = std::chrono::nanoseconds(static_cast<long long>(static_cast<double>(duration.count()) * fractions[i]));
    if (Error e = generatePreview(d, ctx, p.recordLocalPath, jpeg, at)) return Fail(e);
    if (Error e = convertToWEBP(jpeg, JoinPath({p.generationLocalDirPath, data.FilePath}))) return failed(e);
    if (Error e = data.resizePreview(p.generationLocalDirPath)) return failed(e);
    auto hash = GenerateBlurHash(JoinPath({p.generationLocalDirPath, data.Derivatives.D360.FilePath}),
                                 d.blur_hash_x_component, d.blur_hash_y_component);
    if (!hash) return failed(hash.error());
    data.BlurHash = *hash;
    auto json = data.Marshal();
    if (!json) {
      log->Error(fmt::format("marshal previewData into json with error: {}", json.error().message()));
      return Fail(json.error());
    }
    previews.push_back({Uuid::NewRandom(), record_id, std::string(kGeneratedSource), std::move(*json)});
  }

  if (Error e = saveConvertedFilesToS3(ctx, d.hls, local_dir, prefix)) return failed(e);
  for (const Preview& pv : previews)
    if (Error e = d.orvo->CreatePreview(ctx, pv.ID, pv.RecordID, pv.Source, pv.PreviewData)) return failed(e);
  return previews.front().ID;
}

}  // namespace castrel
