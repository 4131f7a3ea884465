#include "conversion/pictures.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <jpeglib.h>
#include <malloc.h>
#include <webp/decode.h>
#include <wand/MagickWand.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/path.h"
#include "blurhash/blurhash.h"

namespace castrel {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;
// A preview picture is a few hundred kilobytes; these bound what one
// GenerateBlurHash may read and decode.
constexpr size_t kMaxPictureBytes = 32 * kMiB;
constexpr std::uint64_t kMaxPicturePixels = 16 * kMiB;

struct WandDeleter {
  void operator()(MagickWand* w) const { DestroyMagickWand(w); }
};
using Wand = std::unique_ptr<MagickWand, WandDeleter>;

// The wand's pending exception as text, cleared.
std::string WandError(MagickWand* w) {
  ExceptionType severity;
  char* text = MagickGetException(w, &severity);
  std::string out = text && *text ? text : "image library failure";
  if (text) MagickRelinquishMemory(text);
  MagickClearException(w);
  return out;
}

// Reads a picture into the wand, with its coder named: left to choose, the
// library would also run its script, text and file-list readers, which read
// other files. It reads some damaged files "successfully" into an empty
// picture with an error pending; those fail here too.
Error ReadPicture(MagickWand* w, const std::string& path) {
  auto format = PictureFormat(path);
  if (!format) return format.error();
  const bool read = MagickReadImage(w, (*format + ":" + path).c_str()) == MagickTrue;
  ExceptionType severity = UndefinedException;
  if (char* text = MagickGetException(w, &severity)) MagickRelinquishMemory(text);
  if (!read || severity >= ErrorException) return Error::New(WandError(w));
  MagickClearException(w);  // a warning about the file is no failure
  if (MagickGetNumberImages(w) == 0 || MagickGetImageWidth(w) == 0 || MagickGetImageHeight(w) == 0)
    return Error::Format("no picture in {}", path);
  return {};
}

// The current image encoded in its format; empty with the wand's error.
Result<std::string> ImageBlob(MagickWand* w) {
  size_t length = 0;
  unsigned char* blob = MagickGetImageBlob(w, &length);
  if (!blob) return Fail(Error::New(WandError(w)));
  std::string bytes(reinterpret_cast<const char*>(blob), length);
  MagickRelinquishMemory(blob);
  return bytes;
}

// JPEG rows straight into the encoder: no whole picture is held. libjpeg
// reports errors through a callback that must not return, hence the jump;
// everything the jump crosses is plain data.
struct JpegErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void OnJpegError(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegErrors*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}
// Warnings are corrupt data the library would paper over with grey: a
// picture that does not decode cleanly is not hashed.
void OnJpegMessage(j_common_ptr c, int level) {
  if (level < 0) OnJpegError(c);
}

Result<std::string> JpegBlurHash(const std::string& data, int xc, int yc) {
  jpeg_decompress_struct cinfo;
  JpegErrors errors;
  cinfo.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = OnJpegError;
  errors.mgr.emit_message = OnJpegMessage;
  std::optional<BlurHashEncoder> encoder;
  std::vector<std::uint8_t> row;
  Error failed;
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return Failf("decode file error: {}", errors.message);
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  if (static_cast<std::uint64_t>(cinfo.image_width) * cinfo.image_height > kMaxPicturePixels) {
    failed = Error::Format("decode file error: {}x{} pixels are more than allowed", cinfo.image_width,
                           cinfo.image_height);
  } else {
    jpeg_start_decompress(&cinfo);
    auto made = BlurHashEncoder::Create(xc, yc, cinfo.output_width, cinfo.output_height);
    if (!made) {
      failed = Error::Wrap("blurhash encode error", made.error());
    } else {
      encoder.emplace(std::move(*made));
      row.resize(static_cast<size_t>(cinfo.output_width) * 3);
      while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&cinfo, rows, 1);
        if (Error e = encoder->AddRow(row)) {
          failed = Error::Wrap("blurhash encode error", e);
          break;
        }
      }
      if (!failed) jpeg_finish_decompress(&cinfo);
    }
  }
  jpeg_destroy_decompress(&cinfo);
  if (failed) return Fail(failed);
  auto hash = encoder->Finish();
  if (!hash) return Fail(Error::Wrap("blurhash encode error", hash.error()));
  return hash;
}

Result<std::string> WebpBlurHash(const std::string& data, int xc, int yc) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  int w = 0, h = 0;
  if (!WebPGetInfo(bytes, data.size(), &w, &h)) return Failf("decode file error: webp: invalid format");
  if (static_cast<std::uint64_t>(w) * h > kMaxPicturePixels)
    return Failf("decode file error: {}x{} pixels are more than allowed", w, h);
  std::unique_ptr<std::uint8_t, void (*)(void*)> rgb(WebPDecodeRGB(bytes, data.size(), &w, &h), WebPFree);
  if (!rgb) return Failf("decode file error: webp: invalid format");
  auto hash = EncodeBlurHash(xc, yc, {w, h, static_cast<size_t>(w) * 3,
                                      {rgb.get(), static_cast<size_t>(w) * h * 3}});
  if (!hash) return Fail(Error::Wrap("blurhash encode error", hash.error()));
  return hash;
}

}  // namespace

ImageLimits ImageLimitsFor(const Application& app, unsigned cores) {
  const std::uint64_t tasks = std::max(1, app.max_tasks_processing_count);
  ImageLimits l;
  l.threads = app.max_threads_count > 0 ? static_cast<std::uint64_t>(app.max_threads_count)
                                        : std::max<std::uint64_t>(1, cores / tasks);
  l.memory = 64 * kMiB * tasks;
  l.map = 64 * kMiB * tasks;
  l.disk = 512 * kMiB * tasks;
  return l;
}

ImageLimits StartImageLibrary(const ImageLimits& limits) {
  // A picture's pixels (16 MiB for a 1080-high derivative, its WebP
  // encoder's copy beside them) get mappings of their own, given back when
  // freed. Left to adjust itself, the allocator raises this threshold to the
  // size of the first such block freed and serves the next ones from a heap
  // it never trims: the worker kept each preview step's pictures on top of
  // the last.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  if (IsMagickWandInstantiated() == MagickFalse) MagickWandGenesis();
  MagickSetResourceLimit(ThreadResource, limits.threads);
  MagickSetResourceLimit(MemoryResource, limits.memory);
  MagickSetResourceLimit(MapResource, limits.map);
  MagickSetResourceLimit(DiskResource, limits.disk);
  return {MagickGetResourceLimit(ThreadResource), MagickGetResourceLimit(MemoryResource),
          MagickGetResourceLimit(MapResource), MagickGetResourceLimit(DiskResource)};
}

void StopImageLibrary() {
  if (IsMagickWandInstantiated() == MagickTrue) MagickWandTerminus();
}

Error ConvertToWEBP(const std::string& input_path, const std::string& output_path) {
  Wand w(NewMagickWand());
  if (Error e = ReadPicture(w.get(), input_path)) return e;
  if (!MagickSetImageFormat(w.get(), "webp")) return Error::New(WandError(w.get()));
  // Encoded here and written by castrel, so the file gets castrel's mode.
  auto blob = ImageBlob(w.get());
  if (!blob) return blob.error();
  if (Error e = WriteFile(output_path, *blob)) return e;
  std::error_code ec;
  if (!std::filesystem::remove(input_path, ec) || ec)
    return Error::Format("remove {}: {}", input_path, ec ? ec.message() : "no such file");
  return {};
}

Error ImageData::ResizePreview(const std::string& base) {
  Wand w(NewMagickWand());
  const std::string full = JoinPath({base, file_path});
  if (Error e = ReadPicture(w.get(), full))
    return Error::Format("resize preview ReadImage reading image with error: {}", e.message());
  // The size of the file as published: encoding the decoded picture again
  // would give the length of a different file.
  std::error_code ec;
  const auto size = std::filesystem::file_size(full, ec);
  if (ec) return Error::Format("resize preview ReadImage reading image with error: {}", ec.message());
  metadata.size = static_cast<std::int64_t>(size);
  metadata.aspect_ratio =
      static_cast<double>(MagickGetImageWidth(w.get())) / static_cast<double>(MagickGetImageHeight(w.get()));
  MagickSetImageFormat(w.get(), "webp");

  // Each derivative from the one before, on the one decoded picture; each is
  // encoded once, and those bytes are both its size and its file.
  for (auto [height, d] : {std::pair{1080, &derivatives.d1080}, {720, &derivatives.d720}, {360, &derivatives.d360}}) {
    const auto width = static_cast<size_t>(std::floor(height * metadata.aspect_ratio));
    if (!MagickAdaptiveResizeImage(w.get(), width, height))
      return Error::Format("resize preview AdaptiveResizeImage resizing image with error: {}", WandError(w.get()));
    auto blob = ImageBlob(w.get());
    if (!blob) return Error::Format("resize preview WriteImage writing image with error: {}", blob.error().message());
    d->size = static_cast<std::int64_t>(blob->size());
    if (Error e = WriteFile(JoinPath({base, d->file_path}), *blob))
      return Error::Format("resize preview WriteImage writing image with error: {}", e.message());
  }
  return {};
}

std::string JsonNumberText(double v) {
  char buf[64];
  const double a = std::abs(v);
  // Exponent form only for the very small and the very large, with the
  // exponent's leading zero dropped ("1e-7").
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (exponent) {
    if (auto e = out.find("e-0"); e != std::string::npos) out.erase(e + 2, 1);
  }
  return out;
}

Result<std::string> ImageData::Marshal() const {
  if (!std::isfinite(metadata.aspect_ratio))
    return Failf("json: unsupported value: {}", JsonNumberText(metadata.aspect_ratio));
  // Strings as the consumers' decoder escapes them, including the markup
  // characters.
  auto str = [](const std::string& s) {
    std::string out;
    for (char c : nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) {
      if (c == '<') out += "\\u003c";
      else if (c == '>') out += "\\u003e";
      else if (c == '&') out += "\\u0026";
      else out.push_back(c);
    }
    return out;
  };
  auto derivative = [&](const DerivativeData& d) {
    return fmt::format(R"({{"file_path":{},"size":{}}})", str(d.file_path), d.size);
  };
  return fmt::format(R"({{"blur_hash":{},"file_path":{},"metadata":{{"mime_type":{},"size":{},"aspect_ratio":{}}},)"
                     R"("derivatives":{{"360":{},"720":{},"1080":{}}},"s3_id":{}}})",
                     str(blur_hash), str(file_path), str(metadata.mime_type), metadata.size,
                     JsonNumberText(metadata.aspect_ratio), derivative(derivatives.d360), derivative(derivatives.d720),
                     derivative(derivatives.d1080), str(s3_id));
}

Result<std::string> PictureFormat(const std::string& path) {
  auto file = FileReader::Open(path);
  if (!file) return Fail(file.error());
  std::array<char, 12> head{};
  size_t got = 0;
  while (got < head.size()) {
    auto n = (*file)->Read(std::span(head).subspan(got));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  const std::string_view h(head.data(), got);
  if (h.starts_with("\x89PNG\r\n\x1a\n")) return "png";
  if (h.starts_with("\xff\xd8\xff")) return "jpeg";
  if (h.size() == 12 && h.starts_with("RIFF") && h.substr(8) == "WEBP") return "webp";
  return Failf("not a PNG, JPEG or WebP picture");
}

Result<std::string> GenerateBlurHash(const std::string& path, int x_components, int y_components) {
  auto data = ReadSmallFile(path, kMaxPictureBytes);
  if (!data) return Failf("open file error: {}", data.error().message());
  if (data->starts_with("\xff\xd8")) return JpegBlurHash(*data, x_components, y_components);
  if (data->size() >= 15 && data->starts_with("RIFF") && data->compare(8, 7, "WEBPVP8") == 0)
    return WebpBlurHash(*data, x_components, y_components);
  return Failf("decode file error: image: unknown format");
}

}  // namespace castrel
