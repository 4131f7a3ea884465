// Still pictures with the real image library: WebP conversion, the preview
// derivatives and document, and the BlurHash of picture files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "conversion/audio_source.h"
#include "conversion/pictures.h"
#include "test_support/build_dirs.h"
#include "test_support/subprocess.h"

namespace castrel {
namespace {

using testing::TempDir;

const std::string kFixtures = testing::SourceDir() + "/tests/conversion/fixtures";

// The library is started once for the suite. Results are judged with command-line tools as well,
// so a file counts as good only if other programs can read it.
class PicturesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartImageLibrary(ImageLimitsFor({}, 2)); }

  // A failed command marks the test as failed but does not stop it, and whatever was printed is
  // still returned. The caller quotes paths, since cmd is a whole command line.
  static std::string Run(const std::string& cmd) {
    CommandResult r = RunCommand(Context::Background(), cmd);
    EXPECT_FALSE(r.err) << cmd << ": " << r.err.message();
    return r.output;
  }
  static std::string Dimensions(const std::string& path) {
    return Run("identify -format %wx%h " + ShellQuote(path));
  }
  // Both tools of the WebP distribution accept the file.
  static void ExpectReadableWebp(const std::string& path) {
    // webpinfo checks the structure of the file, while dwebp below decodes the pixels and throws
    // them away.
    EXPECT_FALSE(RunCommand(Context::Background(), "webpinfo -quiet " + ShellQuote(path)).err) << path;
    EXPECT_FALSE(RunCommand(Context::Background(), "dwebp -quiet " + ShellQuote(path) + " -ppm -o /dev/null").err)
        << path;
  }
  // Binary mode and a string_view keep zero bytes in the content. An existing file is replaced,
  // which lets the table tests reuse one path.
  void Write(const std::string& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
  }

  TempDir dir_;
};

// Frames as the frame grab makes them, through conversion and resizing.
TEST_F(PicturesTest, DerivativesHaveTheFixedHeightsAndTheirFileSizes) {
  struct Case {
    int w, h;
    std::string d1080, d720, d360, ratio;
  };
  // The width follows from the fixed height and the ratio: 1080 × 640 / 360 = 1920 and 1080 × 480
  // / 360 = 1440. Smaller frames are enlarged, down to the 1x1 picture.
  const Case cases[] = {
      {640, 360, "1920x1080", "1280x720", "640x360", "1.7777777777777777"},
      {480, 360, "1440x1080", "960x720", "480x360", "1.3333333333333333"},
      {720, 360, "2160x1080", "1440x720", "720x360", "2"},
      {1, 1, "1080x1080", "720x720", "360x360", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{}", c.w, c.h));
    const std::string base = dir_.path() + fmt::format("/{}x{}", c.w, c.h);
    std::filesystem::create_directories(base + "/p/1");
    const std::string jpeg = base + "/p/1/original.jpg";
    Run(fmt::format("convert -size {}x{} gradient:red-blue {}", c.w, c.h, ShellQuote(jpeg)));

    // The caller fills in the paths, relative to the base directory that ResizePreview is given.
    // ResizePreview then sets the sizes and the aspect ratio.
    ImageData data;
    data.file_path = "p/1/original.webp";
    data.derivatives.d1080.file_path = "p/1/1080.webp";
    data.derivatives.d720.file_path = "p/1/720.webp";
    data.derivatives.d360.file_path = "p/1/360.webp";
    // Must come before ResizePreview, which reads the original.webp written here.
    ASSERT_FALSE(ConvertToWEBP(jpeg, base + "/" + data.file_path));
    EXPECT_FALSE(std::filesystem::exists(jpeg)) << "the frame grab is deleted after conversion";
    Error err = data.ResizePreview(base);
    ASSERT_FALSE(err) << err.message();

    EXPECT_EQ(Dimensions(base + "/p/1/original.webp"), fmt::format("{}x{}", c.w, c.h));
    EXPECT_EQ(Dimensions(base + "/p/1/1080.webp"), c.d1080);
    EXPECT_EQ(Dimensions(base + "/p/1/720.webp"), c.d720);
    EXPECT_EQ(Dimensions(base + "/p/1/360.webp"), c.d360);
    for (const auto* d : {&data.derivatives.d1080, &data.derivatives.d720, &data.derivatives.d360}) {
      ExpectReadableWebp(base + "/" + d->file_path);
      EXPECT_EQ(d->size, static_cast<std::int64_t>(std::filesystem::file_size(base + "/" + d->file_path)));
    }
    ExpectReadableWebp(base + "/" + data.file_path);
    // This is the size of the converted original, not of the JPEG it came from.
    EXPECT_EQ(data.metadata.size, static_cast<std::int64_t>(std::filesystem::file_size(base + "/" + data.file_path)));
    // Compared as text, so that the ratio is checked in the form the document will carry: 720 /
    // 360 must be "2", not "2.0".
    EXPECT_EQ(JsonNumberText(data.metadata.aspect_ratio), c.ratio);
  }
}

TEST_F(PicturesTest, BadPicturesFailConversionAndResizeWithTheirTexts) {
  const std::string fixture_jpeg = testing::ReadFile(kFixtures + "/picture.jpg");
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"zero bytes", ""},
      {"not a picture", "plain text, not a picture"},
      {"JPEG header then garbage", "\xff\xd8\xff\xe0" + std::string(2000, '\x11')},
      // The library's own drawing script would read the file it names.
      {"drawing script", "push graphic-context\nviewbox 0 0 64 64\nimage over 0,0 64,64 'text:/etc/hostname'\n"
                         "pop graphic-context\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = dir_.path() + "/in.jpg";
    Write(in, c.content);
    Error err = ConvertToWEBP(in, dir_.path() + "/out.webp");
    EXPECT_TRUE(err);
    // A successful conversion deletes its input, so this pins the other branch; the resize below
    // also reads the same file.
    EXPECT_TRUE(std::filesystem::exists(in)) << "the input stays when conversion fails";

    ImageData data;
    // The derivatives need no paths here, because reading the picture fails before any of them is
    // written.
    data.file_path = "in.jpg";
    err = data.ResizePreview(dir_.path());
    EXPECT_TRUE(err.message().starts_with("resize preview ReadImage reading image with error: ")) << err.message();
  }
  // A frame grab that yielded nothing leaves no file at all.
  Error err = ConvertToWEBP(dir_.path() + "/absent.jpg", dir_.path() + "/out.webp");
  EXPECT_TRUE(err.Contains("absent.jpg")) << err.message();
}

// A picture is read as what its first bytes say, and only as PNG, JPEG or
// WebP, whatever its name: scripts, playlists and file lists are refused.
TEST_F(PicturesTest, PictureFormatComesFromTheContent) {
  // An empty second value stands for a refusal. The WAVE entry begins with RIFF just as WebP does,
  // so those four bytes alone must not be enough; its length is given because the literal holds
  // zero bytes. "\x89PN" is a PNG signature cut short.
  const std::pair<std::string, std::string> cases[] = {
      {testing::ReadFile(kFixtures + "/picture.jpg"), "jpeg"},
      {testing::ReadFile(kFixtures + "/picture.webp"), "webp"},
      {std::string(kAudioBackgroundPng), "png"},
      {"push graphic-context\nimage over 0,0 0,0 'text:/etc/hostname'\n", ""},
      {"#EXTM3U\n#EXTINF:2,\n/etc/hostname\n", ""},
      {std::string("RIFF\x24\0\0\0WAVEfmt ", 16), ""},
      {"\x89PN", ""},
      {"", ""},
  };
  for (const auto& [content, want] : cases) {
    SCOPED_TRACE(content.substr(0, 16));
    // The same .jpg name for every content, so a result of "png" or "webp" cannot have come from
    // the extension.
    const std::string path = dir_.path() + "/background.jpg";
    Write(path, content);
    auto got = PictureFormat(path);
    // Puts the format or the error text into one string, so that a wrong refusal and a wrong
    // format both show up in the comparison.
    EXPECT_EQ(got ? *got : got.error().message(), want.empty() ? "not a PNG, JPEG or WebP picture" : want);
  }
}

TEST_F(PicturesTest, DocumentHasEveryFieldInOrderWithShortestNumbers) {
  ImageData data;
  data.blur_hash = "LhGtH#";
  data.file_path = "records/r/previews/generated/1/original.webp";
  data.metadata.size = 12345;
  data.metadata.aspect_ratio = 640.0 / 360.0;
  data.derivatives.d360 = {"k/360.webp", 3};
  data.derivatives.d720 = {"k/720.webp", 7};
  data.derivatives.d1080 = {"k/1080.webp", 10};
  // The whole text is compared because parsing would hide the order of the fields and the form of
  // the numbers. The unset s3_id is still written, as an empty string. Should Marshal fail, "?"
  // makes the comparison fail instead of reading a missing value.
  EXPECT_EQ(data.Marshal().value_or("?"),
            R"({"blur_hash":"LhGtH#","file_path":"records/r/previews/generated/1/original.webp",)"
            R"("metadata":{"mime_type":"image/webp","size":12345,"aspect_ratio":1.7777777777777777},)"
            R"("derivatives":{"360":{"file_path":"k/360.webp","size":3},"720":{"file_path":"k/720.webp","size":7},)"
            R"("1080":{"file_path":"k/1080.webp","size":10}},"s3_id":""})");

  ImageData odd;
  odd.s3_id = "a<b>&\"c\"";
  odd.metadata.aspect_ratio = 2;
  const std::string text = odd.Marshal().value_or("?");
  EXPECT_NE(text.find(R"("s3_id":"a\u003cb\u003e\u0026\"c\"")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("aspect_ratio":2})"), std::string::npos) << text;

  // JSON has no way to write infinity, so Marshal must fail rather than produce a document that
  // cannot be parsed.
  odd.metadata.aspect_ratio = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(odd.Marshal());

  // Pins both points where the notation changes: 1e20 is written out but 1e21 has an exponent, and
  // 0.000001 is written out but 1e-7 is not. The exponent is not padded, and 4 / 3 has just the
  // digits needed to read back as the same double.
  const std::pair<double, const char*> numbers[] = {
      {2, "2"}, {0, "0"}, {0.5, "0.5"}, {1e20, "100000000000000000000"}, {1e21, "1e+21"}, {1e-7, "1e-7"},
      {0.000001, "0.000001"}, {4.0 / 3.0, "1.3333333333333333"}};
  for (auto [v, want] : numbers) EXPECT_EQ(JsonNumberText(v), want) << v;
}

TEST_F(PicturesTest, BlurHashOfJpegAndWebpFiles) {
  // Pinned by the plain implementation in tests/blurhash on the pixels of
  // the fixtures as `convert x.jpg ppm:-` and `dwebp -ppm` decode them.
  struct Case {
    const char* file;
    int xc, yc;
    const char* want;
  };
  // A hash has 4 + 2 × x × y characters: 28 for 4×3, 6 for 1×1 and 166 for 9×9. The last two are
  // the smallest and largest counts that are accepted.
  const Case cases[] = {
      {"picture.jpg", 4, 3, "LhGtH#={N1D=|,s+WWWCZtIqt3%G"},
      {"picture.webp", 4, 3, "LhGjwD={N1D=|,s+azWCZtIqt3%G"},
      {"picture.webp", 1, 1, "00GjwD"},
      {"picture.webp", 9, 9,
       "|hGjwD={N1D=Q_X4xWt6jb|,s+azWCnibFj[j?jtZtIqt3%GtKn,WEa#j?#SR.kAocX8n~f6j?fj$fk8a#aiWVn+WDWEazwhWqj?oJk8jbWEWEaz"
       "xAkBazWCWFjsococj@xHoba#WEWCjuj@j[fQn#f8j?j?j[a{a}fjfQ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}x{}", c.file, c.xc, c.yc));
    auto hash = GenerateBlurHash(kFixtures + "/" + c.file, c.xc, c.yc);
    ASSERT_TRUE(hash) << hash.error().message();
    EXPECT_EQ(*hash, c.want);
  }
}

TEST_F(PicturesTest, BlurHashFailuresNameTheirStep) {
  const std::string jpeg = testing::ReadFile(kFixtures + "/picture.jpg");
  const std::string webp = testing::ReadFile(kFixtures + "/picture.webp");
  struct Case {
    const char* name;
    std::optional<std::string> content;  // absent: no file
    int xc, yc;
    std::string want_prefix;
  };
  // The component cases use sound pictures, so only the counts 0 and 10 can make them fail. The
  // text that starts like a GIF must still be an unknown format. Cut-off pictures are recognised
  // first and fail later, so only the common prefix is pinned for them.
  const Case cases[] = {
      {"no file", std::nullopt, 4, 3, "open file error: "},
      {"zero bytes", "", 4, 3, "decode file error: image: unknown format"},
      {"text", "GIF89a? no, just text", 4, 3, "decode file error: image: unknown format"},
      {"truncated JPEG", jpeg.substr(0, jpeg.size() / 2), 4, 3, "decode file error: "},
      {"JPEG header then garbage", "\xff\xd8\xff\xe0" + std::string(500, '\x11'), 4, 3, "decode file error: "},
      {"truncated WebP", webp.substr(0, 40), 4, 3, "decode file error: "},
      {"0 components", webp, 0, 9, "blurhash encode error: "},
      {"10 components", jpeg, 4, 10, "blurhash encode error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.path() + "/p.bin";
    // Clears what the case before left, so that a case without content really meets a missing
    // file. Removing a file that is not there is no error.
    std::filesystem::remove(path);
    if (c.content) Write(path, *c.content);
    auto hash = GenerateBlurHash(path, c.xc, c.yc);
    // The message is evaluated only when the assertion fails, which is when there is a hash to
    // read.
    ASSERT_FALSE(hash) << *hash;
    EXPECT_TRUE(hash.error().message().starts_with(c.want_prefix)) << hash.error().message();
  }
}

TEST(ImageLimits, FollowTheThreadAndTaskCounts) {
  Application app;
  app.max_tasks_processing_count = 2;
  // With 0 there is no cap of its own, so the threads come from the cores: 8 / 2 tasks = 4.
  app.max_threads_count = 0;
  ImageLimits l = ImageLimitsFor(app, 8);
  EXPECT_EQ(l.threads, 4u) << "the cores shared out over the tasks";
  // The limits are in bytes: 128 MiB of memory and 1 GiB of disk.
  EXPECT_EQ(l.memory, 128u << 20);
  EXPECT_EQ(l.disk, 1024u << 20);
  app.max_threads_count = 3;
  EXPECT_EQ(ImageLimitsFor(app, 8).threads, 3u) << "the encoders' own cap";
  // Back to the defaults: a single core must still give one thread, never zero, and the memory
  // limit is then 64 MiB.
  app = {};
  EXPECT_EQ(ImageLimitsFor(app, 1).threads, 1u);
  EXPECT_EQ(ImageLimitsFor(app, 1).memory, 64u << 20);
}

}  // namespace
}  // namespace castrel
