// Audio-only sources against the real neighbours: the signature-checking S3
// server, the local peer stack over gRPC and the real encoder. An audio file
// becomes a stored video.mp4 that shows a still picture, the task service
// learns the new source path, and the convert task publishes the MP4.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>

#include "conversion/audio_source.h"
#include "test_support/local_worker_fixture.h"
#include "crypto/aes.h"
#include "ports/download_record.h"
#include "test_support/string_reader.h"

namespace castrel {
namespace {

using nlohmann::json;
using testing::FilesBelow;
using testing::TempDir;

std::string Run(const std::string& command, size_t max_output = 16 << 20) {
  CommandResult r = RunCommand(Context::Background(), command, {.max_output = max_output});
  EXPECT_FALSE(r.err) << command << ": " << r.err.message();
  return r.output;
}

// A tone of `seconds`; the container and codec follow the file name.
void MakeAudio(const std::string& path, double seconds) {
  Run(fmt::format("ffmpeg -y -v error -f lavfi -i sine=frequency=330:sample_rate=44100 -t {} {}", seconds,
                  ShellQuote(path)));
}

// A colourful test picture, unlike the built-in one.
void MakePicture(const std::string& path, int width, int height) {
  Run(fmt::format("ffmpeg -y -v error -f lavfi -i testsrc2=size={}x{} -frames:v 1 {}", width, height,
                  ShellQuote(path)));
}

struct MediaFacts {
  std::string video_codec, audio_codec;
  double duration = 0;
};

MediaFacts Probe(const std::string& path) {
  json j = json::parse(Run("ffprobe -v error -show_entries stream=codec_type,codec_name:format=duration -of json " +
                           ShellQuote(path)),
                       nullptr, false);
  MediaFacts f;
  if (!j.is_object()) return f;
  for (const auto& s : j.value("streams", json::array()))
    (s.value("codec_type", "") == "video" ? f.video_codec : f.audio_codec) = s.value("codec_name", "");
  f.duration = std::atof(j["format"].value("duration", "0").c_str());
  return f;
}

// One decoded frame as RGB bytes.
struct Picture {
  std::string size;  // "WxH"
  std::string rgb;
};

Picture Decode(const std::string& path, const std::string& seek = "") {
  Picture p;
  p.size = Run("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0:s=x " +
               ShellQuote(path));
  while (!p.size.empty() && std::isspace(static_cast<unsigned char>(p.size.back()))) p.size.pop_back();
  p.rgb = Run("ffmpeg -v error " + seek + " -i " + ShellQuote(path) + " -frames:v 1 -f rawvideo -pix_fmt rgb24 -",
              64 << 20);
  return p;
}

// Mean absolute difference per colour sample; 255 for pictures of different sizes.
double MeanDifference(const Picture& a, const Picture& b) {
  if (a.size != b.size || a.rgb.size() != b.rgb.size() || a.rgb.empty()) return 255;
  double total = 0;
  for (size_t i = 0; i < a.rgb.size(); ++i)
    total += std::abs(static_cast<unsigned char>(a.rgb[i]) - static_cast<unsigned char>(b.rgb[i]));
  return total / static_cast<double>(a.rgb.size());
}

class AudioE2eTest : public testing::LocalWorkerTest {
 protected:
  std::vector<json> SourcePathCalls() { return stack_->state().Calls("UpdateS3SourcePath", 0); }

  std::string Download(const std::string& key, const std::string& store) {
    const std::string local = dir_.path() + "/fetched/" + key;
    EXPECT_FALSE(DownloadRecord(Context::Background(), repo_.get(), {store, key}, local)) << key;
    return local;
  }

  // The audio step alone, on a task fetched over gRPC.
  Result<std::string> RunAudioStep(const std::string& root) {
    auto task = tasks_->FetchCustomTask(Context::Background());
    if (!task) return Fail(task.error());
    const AudioSourceDeps d{.app = &cfg_->application,
                            .repo = repo_.get(),
                            .tasks = tasks_.get(),
                            .encryption = {.orvo = ports_.orvo_api.get(),
                                           .kms = ports_.kms.get(),
                                           .capi = ports_.capi.get(),
                                           .repo = repo_.get(),
                                           .logger = NopLogger()},
                            .logger = NopLogger()};
    return ProcessCustomAudioTask(d, Context::Background(), *task, root);
  }

  TempDir media_;
};

// Each source is published as a video of its length over the right picture:
// the built-in one, or the "background.png" stored beside the source.
TEST_F(AudioE2eTest, AudioBecomesAPublishedVideoOverItsPicture) {
  const std::string default_png = media_.Write("default.png", std::string(kAudioBackgroundPng));
  struct Case {
    std::string dir, name;
    double seconds;
    bool stored_background;
  } cases[] = {{"rec/mp3", "talk.mp3", 7.5, false}, {"rec/wav", "talk.wav", 6.4, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stack_->state().ClearCalls();
    auto svc = Service();
    const std::string audio = media_.path() + "/" + c.name;
    MakeAudio(audio, c.seconds);
    Store(c.dir + "/" + c.name, testing::ReadFile(audio));
    std::string picture = default_png;
    if (c.stored_background) {
      picture = media_.path() + "/background.png";
      MakePicture(picture, 320, 240);
      Store(c.dir + "/background.png", testing::ReadFile(picture));
    }
    const std::string task_id = Enqueue(c.dir + "/" + c.name);
    json task = RunNext(*svc);
    ASSERT_EQ(task["status"], "job_success") << task.dump();

    // The task service points the task at the MP4, stored in the records store.
    const std::string key = c.dir + "/video.mp4";
    auto calls = SourcePathCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["request"]["task_id"], task_id);
    EXPECT_EQ(calls[0]["request"]["s3_source_path"], key);
    EXPECT_TRUE(Objects(c.dir + "/").count(key));
    EXPECT_FALSE(Objects(c.dir + "/", "uploads").count(key));

    // The MP4 was converted like a video, without sprites.
    EXPECT_EQ(Read(c.dir + "/master_playlist.m3u8"), MasterPlaylistText(AllProfiles()));
    EXPECT_TRUE(Objects(c.dir + "/").count(c.dir + "/1080p/000000.ts"));
    for (const auto& call : stack_->state().Calls("UpdateRecordFileData", 0))
      EXPECT_EQ(call["request"]["filedata"].get<std::string>().find("sprites\":\""), std::string::npos);
    EXPECT_EQ(stack_->state().Get("records", record_id_).value("sprites_s3_dir", ""), "");

    const std::string video = Download(key, "records");
    const MediaFacts facts = Probe(video);
    EXPECT_EQ(facts.video_codec, "h264");
    EXPECT_EQ(facts.audio_codec, "aac");
    EXPECT_EQ(std::floor(facts.duration), std::floor(Probe(audio).duration)) << facts.duration;
    EXPECT_LT(MeanDifference(Decode(video, "-ss 1"), Decode(picture)), 4.0);
    EXPECT_EQ(FilesBelow(cfg_->application.working_directory), std::vector<std::string>{});
  }
}

// The MP4 goes to the records store for uploaded records and to the
// conference store for anything else; save_attempts of 0 still stores it.
TEST_F(AudioE2eTest, TheStoreFollowsTheRecordSource) {
  cfg_->application.save_attempts = 0;
  Service();
  MakeAudio(media_.path() + "/a.mp3", 2.2);
  const std::string audio = testing::ReadFile(media_.path() + "/a.mp3");
  const std::pair<std::string, std::string> cases[] = {
      {"upload", "records"}, {"reupload", "records"}, {"orvo", "orvo-conferences"}, {"other", "orvo-conferences"}};
  for (const auto& [source, store] : cases) {
    SCOPED_TRACE(source);
    const std::string dir = "src/" + source;
    Store(dir + "/a.mp3", audio);
    Enqueue(dir + "/a.mp3", Source{.source = source, .tenant = ""});
    const std::string root = dir_.path() + "/root-" + source;
    auto key = RunAudioStep(root);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(*key, dir + "/video.mp4");
    for (const char* s : {"records", "orvo-conferences"})
      EXPECT_EQ(Objects(dir + "/", s).count(*key), s == store ? 1u : 0u) << s;
    EXPECT_EQ(FilesBelow(root), std::vector<std::string>{});
  }
}

// Audio is known by its name in any case, by the common voice and audio
// endings, and by content: a source whose probe shows no video (or only a
// cover picture) becomes a still-picture video too. A source with nothing
// to show or play fails with a text that says so.
TEST_F(AudioE2eTest, AudioIsKnownByNameInAnyCaseAndByContent) {
  auto svc = Service();
  const std::string tone = "ffmpeg -y -v error -f lavfi -i sine=frequency=330:sample_rate=48000 -t 2.5 ";
  auto made = [&](const std::string& name, const std::string& options) {
    const std::string path = media_.path() + "/" + name;
    castrel::Run(tone + options + " " + ShellQuote(path));
    return testing::ReadFile(path);
  };
  MakePicture(media_.path() + "/cover.png", 64, 64);
  const std::string cover_path = media_.path() + "/cover.m4a";
  castrel::Run("ffmpeg -y -v error -i " + ShellQuote(media_.path() + "/cover.png") +
               " -f lavfi -i sine=sample_rate=48000:duration=2.5 -map 1 -map 0 -c:a aac -c:v mjpeg "
               "-disposition:v:0 attached_pic " + ShellQuote(cover_path));
  const std::string cover = testing::ReadFile(cover_path);
  // No AMR encoder ships with the tools: 125 frames of 20 ms at 12.2 kb/s.
  std::string amr = "#!AMR\n";
  for (int i = 0; i < 125; ++i) amr += '\x3c' + std::string(31, '\0');
  const std::string srt = media_.Write("notes.srt", "1\n00:00:00,000 --> 00:00:02,000\nhello\n");
  struct Case {
    std::string key, content;
  } cases[] = {
      {"rec/upper/AUDIO.MP3", made("a.mp3", "")},
      {"rec/opus/note.opus", made("note.opus", "-c:a libopus")},
      {"rec/aac/video.mp4", made("aac.mp4", "-c:a aac")},
      {"rec/cover/clip.mp4", cover},
      {"rec/amr/memo.amr", amr},
      {"rec/ac3/track.ac3", made("t.ac3", "-c:a ac3")},
      {"rec/caf/take.caf", made("t.caf", "-c:a alac")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(Converts(*svc, c.key, c.content));
    const std::string dir = c.key.substr(0, c.key.rfind('/'));
    auto calls = SourcePathCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["request"]["s3_source_path"], dir + "/video.mp4");
    const MediaFacts facts = Probe(Download(dir + "/video.mp4", "records"));
    EXPECT_EQ(facts.video_codec, "h264");
    EXPECT_EQ(facts.audio_codec, "aac");
    EXPECT_EQ(Read(dir + "/master_playlist.m3u8"), MasterPlaylistText(AllProfiles()));
  }

  const std::string nothing = media_.path() + "/subtitles.mkv";
  castrel::Run("ffmpeg -y -v error -i " + ShellQuote(srt) + " -c:s srt " + ShellQuote(nothing));
  stack_->state().ClearCalls();
  Store("rec/none/video.mkv", testing::ReadFile(nothing));
  Enqueue("rec/none/video.mkv");
  json task = RunNext(*svc);
  EXPECT_EQ(task["status"], "job_error");
  EXPECT_EQ(task.value("error", ""), "source has neither a video nor an audio stream") << task.dump();
  EXPECT_TRUE(SourcePathCalls().empty());
  EXPECT_EQ(FilesBelow(cfg_->application.working_directory), std::vector<std::string>{});
}

// Each bad input fails its task with the step's own error, stores nothing,
// leaves no local file, and the next task still runs.
TEST_F(AudioE2eTest, BadInputFailsCleanlyAndTheNextTaskRuns) {
  auto svc = Service();
  MakeAudio(media_.path() + "/ok.mp3", 2.2);
  const std::string ok = testing::ReadFile(media_.path() + "/ok.mp3");
  MakePicture(media_.path() + "/whole.png", 320, 240);
  const std::string cut_png = testing::ReadFile(media_.path() + "/whole.png").substr(0, 3000);
  struct Case {
    std::string name, dir;
    std::optional<std::string> audio, background;
    std::string error_start;
  } cases[] = {
      {"corrupt audio", "bad/corrupt", std::string(4096, '\x5a'), std::nullopt, "exit status 1"},
      {"zero-byte audio", "bad/empty", std::string(), std::nullopt, "exit status 1"},
      {"missing object", "bad/missing", std::nullopt, std::nullopt, "S3 error: "},
      // The encoder would loop an undecodable picture without end.
      {"background not a picture", "bad/picture", ok, std::string("not a picture"),
       "background picture cannot be decoded: not a PNG, JPEG or WebP picture"},
      {"background cut short", "bad/cut", ok, cut_png, "background picture cannot be decoded: exit status "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stack_->state().ClearCalls();
    if (c.audio) Store(c.dir + "/a.mp3", *c.audio);
    if (c.background) Store(c.dir + "/background.png", *c.background);
    Enqueue(c.dir + "/a.mp3");
    json task = RunNext(*svc);
    EXPECT_EQ(task["status"], "job_error");
    EXPECT_TRUE(task.value("error", "").starts_with(c.error_start)) << task.dump();
    EXPECT_TRUE(SourcePathCalls().empty());
    EXPECT_TRUE(Objects(c.dir + "/").empty());
    EXPECT_EQ(FilesBelow(cfg_->application.working_directory), std::vector<std::string>{});
  }
  Store("good/a.mp3", ok);
  Enqueue("good/a.mp3");
  EXPECT_EQ(RunNext(*svc)["status"], "job_success");
}

// A conference audio encrypted under a file keychain, itself wrapped by the
// organisation's master key, is decrypted, converted and stored beside the
// source in the conference store.
TEST_F(AudioE2eTest, ConferenceAudioIsDecryptedAndConverted) {
  auto svc = Service();
  const std::string org = Uuid::NewRandom().str(), source_record = Uuid::NewRandom().str();
  auto master = NewRandomKeychain(32, 16);
  auto file_key = NewRandomKeychain(32, 16);
  ASSERT_TRUE(master && file_key);
  auto cbc = NewEncrypter("cbc", &*master);
  auto ofb = NewEncrypter("ofb", &*file_key);
  ASSERT_TRUE(cbc && ofb);
  auto wrap = [&](const std::vector<std::uint8_t>& bytes) {
    testing::StringReader in(std::string(bytes.begin(), bytes.end()));
    testing::StringWriter out;
    EXPECT_FALSE(cbc->EncryptReader(in, out));
    return EncodeHex(std::vector<std::uint8_t>(out.text.begin(), out.text.end()));
  };
  auto seeded = stack_->state().Seed({{"master_keys", json::array({{{"organization_id", org},
                                                                    {"key", master->KeyHexString()},
                                                                    {"init_vector", master->InitVectorHexString()}}})},
                                      {"capi_records", json::array({{{"id", source_record},
                                                                     {"file_enc_key", wrap(file_key->key)},
                                                                     {"file_enc_iv", wrap(file_key->init_vector)}}})}});
  ASSERT_TRUE(seeded) << seeded.error().message();

  const std::string audio = media_.path() + "/rec.ogg";
  MakeAudio(audio, 3.5);
  testing::StringReader plain(testing::ReadFile(audio));
  testing::StringWriter encrypted;
  ASSERT_FALSE(ofb->EncryptReader(plain, encrypted));
  Store("a/b/rec.ogg.enc", encrypted.text, "orvo-conferences");

  Enqueue("a/b/rec.ogg.enc",
          Source{.store = "orvo-conferences", .source = "orvo", .source_record_id = source_record, .tenant = org});
  json task = RunNext(*svc);
  ASSERT_EQ(task["status"], "job_success") << task.dump();
  auto calls = SourcePathCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["request"]["s3_source_path"], "a/b/video.mp4");
  const MediaFacts facts = Probe(Download("a/b/video.mp4", "orvo-conferences"));
  EXPECT_EQ(facts.video_codec, "h264");
  EXPECT_EQ(std::floor(facts.duration), 3);
  EXPECT_EQ(Read("a/b/master_playlist.m3u8"), MasterPlaylistText(AllProfiles()));
  EXPECT_EQ(FilesBelow(cfg_->application.working_directory), std::vector<std::string>{});
}

}  // namespace
}  // namespace castrel
