// The convert task against the real neighbours: the signature-checking S3
// server and the local peer stack over gRPC, through the task service's
// fetch and status report. The encoder is the real ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/hex.h"
#include "test_support/build_dirs.h"
#include "test_support/local_worker_fixture.h"
#include "test_support/wait.h"
#include "crypto/aes.h"

namespace castrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FilesBelow;
using testing::TempDir;

class ConvertE2eTest : public testing::LocalWorkerTest {};

std::string AsBytes(const std::string& hex) {
  auto b = DecodeHex(hex);
  EXPECT_TRUE(b);
  return std::string(b->begin(), b->end());
}

TEST_F(ConvertE2eTest, PublishesThePackageWithAndWithoutParallelUpload) {
  for (bool parallel : {true, false}) {
    SCOPED_TRACE(parallel ? "parallel upload" : "upload after each build");
    cfg_->application.allow_parallel_upload = parallel;
    stack_->state().ClearCalls();
    auto svc = Service();
    const std::string dir = parallel ? "rec/par" : "rec/seq";
    Store(dir + "/video.mp4", Clip());
    Enqueue(dir + "/video.mp4");
    json task = RunNext(*svc);
    ASSERT_EQ(task["status"], "job_success") << task.dump();

    auto objects = Objects(dir + "/");
    EXPECT_EQ(Read(dir + "/master_playlist.m3u8"), MasterPlaylistText(AllProfiles()));
    for (const auto& r : AllProfiles()) {
      EXPECT_TRUE(objects.count(dir + "/" + r.Name() + "_record.m3u8")) << r.Name();
      EXPECT_TRUE(objects.count(dir + "/" + r.Name() + "/000000.ts")) << r.Name();
      EXPECT_TRUE(objects.count(dir + "/" + r.Name() + "/000001.ts")) << r.Name();
    }
    EXPECT_EQ(objects.size(), 1u + 4 * 3);
    EXPECT_EQ(StatusSequence(), (std::vector<std::string>{
                                    "360=in_progress 480=pending 720=pending 1080=pending",
                                    "360=done 480=in_progress 720=in_progress 1080=in_progress",
                                    "360=done 480=done 720=done 1080=done"}));
    // The file-data writes and the record meta in the order they reached
    // the video API: the sprites follow the playable record.
    std::vector<std::string> writes;
    for (const auto& c : stack_->state().Calls("", 0)) {
      const std::string method = c["method"].get<std::string>();
      if (method.ends_with("/UpdateRecordMeta")) writes.push_back("record meta");
      if (!method.ends_with("/UpdateRecordFileData")) continue;
      const json doc = json::parse(c["request"]["filedata"].get<std::string>());
      std::string keys;
      for (const auto& [k, v] : doc.items()) keys += (keys.empty() ? "" : ",") + k;
      writes.push_back(keys);
    }
    EXPECT_EQ(writes, (std::vector<std::string>{"1080,360,480,720,path,s3_id,source_file_path,source_s3_id",
                                                "metadata", "record meta", "1080,360,480,720", "sprites",
                                                "1080,360,480,720,metadata,path,s3_id,source_file_path,source_s3_id,"
                                                "sprites"}));
    auto size = repo_->GetDirSize(Context::Background(), dir + "/", "records");
    ASSERT_TRUE(size);
    const json record = stack_->state().Get("records", record_id_);
    EXPECT_EQ(record["size"], *size) << record.dump();
    EXPECT_EQ(record["s3_dir_path"], dir);
    json file = stack_->state().RecordFileOfRecord(record_id_)["file_data"];
    if (file.is_string()) file = json::parse(file.get<std::string>());
    EXPECT_EQ(file["metadata"]["size"], *size);
    EXPECT_EQ(file["metadata"]["duration"], 12);
    EXPECT_EQ(FilesBelow(cfg_->application.working_directory), std::vector<std::string>{});
    ExpectPicturesPublished(file["sprites"]);
  }
}

TEST_F(ConvertE2eTest, HostileKeysAreHarmless) {
  auto svc = Service();
  const std::string marker = dir_.path() + "/ran";
  const std::string dir = "rec/it's $(touch " + marker + ") `touch " + marker + "`; \"q\" & a b";
  Store(dir + "/video.mp4", Clip());
  Enqueue(dir + "/video.mp4");
  json task = RunNext(*svc);
  EXPECT_EQ(task["status"], "job_success") << task.dump();
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(Read(dir + "/master_playlist.m3u8"), MasterPlaylistText(AllProfiles()));

  // A key that climbs out of the working trees fails before any download.
  stack_->state().ClearCalls();
  Enqueue("rec/../../outside/video.mp4");
  task = RunNext(*svc);
  EXPECT_EQ(task["status"], "job_error");
  EXPECT_NE(task["error"].get<std::string>().find("must not contain \"..\""), std::string::npos) << task.dump();
  EXPECT_TRUE(stack_->state().Calls("GetRecord", 0).empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/outside"));
}

TEST_F(ConvertE2eTest, FailuresAreReportedAndTheNextTaskRuns) {
  auto svc = Service();
  Store("rec/ok/video.mp4", Clip());

  // The video API refuses a write.
  ASSERT_TRUE(stack_->state().AddFault({{"method", "UpdateRecordMeta"}, {"code", 14}, {"message", "down"}}));
  Enqueue("rec/ok/video.mp4");
  json task = RunNext(*svc);
  EXPECT_EQ(task["status"], "job_error");
  EXPECT_NE(task["error"].get<std::string>().find("down"), std::string::npos) << task.dump();

  // A missing source object.
  Enqueue("rec/none/video.mp4");
  task = RunNext(*svc);
  EXPECT_EQ(task["status"], "job_error");
  EXPECT_TRUE(task["error"].get<std::string>().starts_with("S3 error: ")) << task.dump();

  // The larger renditions fail to encode: 360p stays published and done.
  cfg_->application.resolutions.ladder.back().max_rate = "not-a-rate";
  stack_->state().ClearCalls();
  Enqueue("rec/ok/video.mp4");
  task = RunNext(*svc);
  EXPECT_EQ(task["status"], "job_error");
  // The encoder's cause, printed long before its last lines, follows the
  // exit status.
  const std::string error = task["error"];
  EXPECT_TRUE(error.starts_with("exit status 1: [")) << error;
  EXPECT_TRUE(error.ends_with("] [Eval] Undefined constant or missing '(' in 'not-a-rate'")) << error;
  EXPECT_EQ(StatusSequence().back(), "360=done 480=in_progress 720=in_progress 1080=in_progress");
  EXPECT_EQ(Read("rec/ok/master_playlist.m3u8"), MasterPlaylistText({AllProfiles()[0]}));
  cfg_->application.resolutions.ladder.back().max_rate = "500k";

  Enqueue("rec/ok/video.mp4");
  task = RunNext(*svc);
  EXPECT_EQ(task["status"], "job_success") << task.dump();
  EXPECT_EQ(FilesBelow(cfg_->application.working_directory), std::vector<std::string>{});
}

// A source made by ffmpeg from a command text, for a table of real-world kinds.
std::string Made(const TempDir& dir, const std::string& name, const std::string& command) {
  const std::string path = dir.path() + "/" + name;
  CommandResult r = RunCommand(Context::Background(), command + " " + ShellQuote(path));
  EXPECT_FALSE(r.err) << command << ": " << r.error_tail;
  return testing::ReadFile(path);
}

// Recordings as browsers, pipes, broadcast chains and cameras write them
// convert to the whole package: a live WebM without a duration in its
// header, an MPEG-TS whose only key frame precedes every preview time (the
// fast seek finds no picture), DV, MXF, an animated GIF and a raw H.264
// stream.
TEST_F(ConvertE2eTest, RecordingsOfBrowsersCamerasAndEditorsConvert) {
  auto svc = Service();
  TempDir media;
  const std::string av = "ffmpeg -y -v error -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
                         "sine=sample_rate=48000 -t 3 ";
  const std::string v = "ffmpeg -y -v error -f lavfi -i testsrc2=size=320x240:rate=25 -t 3 ";
  struct Case {
    std::string key, content;
  } cases[] = {
      {"rec/live/video.webm",
       Made(media, "piped.webm",
            av + "-c:v libvpx -b:v 300k -c:a libopus -f webm - | ffmpeg -v error -f webm -i - -c copy -f webm - >")},
      {"rec/ts/video.ts", Made(media, "long-gop.ts", av + "-c:v libx264 -preset ultrafast -g 600 -c:a aac -f mpegts")},
      {"rec/dv/video.dv",
       Made(media, "camera.dv",
            "ffmpeg -y -v error -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i sine=sample_rate=48000 -t 3 "
            "-target pal-dv")},
      {"rec/mxf/video.mxf", Made(media, "editor.mxf", av + "-c:v mpeg2video -c:a pcm_s16le")},
      {"rec/gif/video.gif", Made(media, "anim.gif", v + "-vf scale=160:120")},
      {"rec/h264/video.h264", Made(media, "raw.h264", v + "-c:v libx264 -preset ultrafast -f h264")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(Converts(*svc, c.key, c.content));
    const std::string dir = c.key.substr(0, c.key.rfind('/'));
    EXPECT_EQ(Read(dir + "/master_playlist.m3u8"), MasterPlaylistText(AllProfiles()));
    for (const auto& r : AllProfiles()) EXPECT_TRUE(Objects(dir + "/").count(dir + "/" + r.Name() + "/000000.ts"));
    json file = stack_->state().RecordFileOfRecord(record_id_)["file_data"];
    if (file.is_string()) file = json::parse(file.get<std::string>());
    EXPECT_EQ(file["metadata"]["duration"], 3);
    EXPECT_EQ(stack_->state().Calls("CreatePreview", 0).size(), 3u);
  }
  EXPECT_EQ(FilesBelow(cfg_->application.working_directory), std::vector<std::string>{});
}

// The store goes away as the 360p rendition starts to be built and uploaded:
// the video API holds the step before it long enough to stop the store.
TEST_F(ConvertE2eTest, StoreStoppedDuringUploadFailsTheTask) {
  cfg_->application.store_retry_time = std::chrono::seconds(1);  // down for good, as far as the task can tell
  auto svc = Service();
  Store("rec/gone/video.mp4", Clip());
  Enqueue("rec/gone/video.mp4");
  ASSERT_TRUE(stack_->state().AddFault({{"method", "UpdateRecordS3DirPath"}, {"delay_ms", 4000}}));
  std::jthread stopper([&](std::stop_token stop) {
    const bool held = testing::WaitUntil(
        [&] { return stop.stop_requested() || !stack_->state().Calls("UpdateRecordS3DirPath", 0).empty(); }, 10min, 5ms);
    if (held && !stop.stop_requested()) {
      EXPECT_FALSE(s3_->Stop());
    }
  });
  json task = RunNext(*svc);
  stopper.request_stop();
  EXPECT_EQ(task["status"], "job_error");
  EXPECT_TRUE(task["error"].get<std::string>().starts_with("S3 error: ")) << task.dump();
  EXPECT_EQ(FilesBelow(cfg_->application.working_directory), std::vector<std::string>{});
}

// Runs the openssl tool with fixed options and quoted test paths.
void Openssl(const std::string& args) {
  CommandResult r = RunCommand(Context::Background(), "openssl " + args);
  ASSERT_FALSE(r.err) << args << ": " << r.err.message();
}

std::string RandomHex(size_t bytes) {
  auto b = RandBytes(bytes);
  EXPECT_TRUE(b);
  return EncodeHex(*b);
}

// Whether ffprobe finds a video stream in the file.
bool HasVideo(const std::string& path) {
  CommandResult r = RunCommand(Context::Background(), "ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " +
                                                          ShellQuote(path));
  return !r.err && r.output.find("video") != std::string::npos;
}

// MPEG-TS packets are 188 bytes, each starting with the sync byte 0x47.
// Ciphertext shows it at three packet starts once in 2^24; probing random
// bytes with ffprobe, by contrast, now and then finds some raw video format.
bool LooksLikeTransportStream(const std::string& bytes) {
  if (bytes.size() < 3 * 188) return false;
  return bytes[0] == 0x47 && bytes[188] == 0x47 && bytes[376] == 0x47;
}

// The segment IV of a media playlist's key tag ("" when there is none).
std::string PlaylistIv(const std::string& playlist) {
  const auto at = playlist.find(",IV=0x");
  return at == std::string::npos ? "" : playlist.substr(at + 6, 32);
}

// should_encrypt on: the stored source is replaced by its ciphertext under
// the record's source keychain, every playlist points at the HLS key, and the
// segments only decode with that key. A second conversion keeps the key and
// draws a new IV.
TEST_F(ConvertE2eTest, EncryptsTheSourceAndTheSegments) {
  cfg_->application.should_encrypt = true;
  cfg_->application.hls_delivery_domain = "https://media.example";
  auto svc = Service();
  const std::string dir = "rec/enc";
  Store(dir + "/video.mp4", Clip());
  Enqueue(dir + "/video.mp4");
  json task = RunNext(*svc);
  ASSERT_EQ(task["status"], "job_success") << task.dump();
  const json record = stack_->state().Get("records", record_id_);
  const std::string key = record.value("source_enc_key", ""), iv = record.value("source_enc_iv", "");
  const std::string hls_key = record.value("hls_enc_key", "");
  ASSERT_EQ(key.size(), 64u) << record.dump();
  ASSERT_EQ(iv.size(), 32u);
  ASSERT_EQ(hls_key.size(), 32u);

  // The stored source, decrypted by openssl, is the source as castrel had
  // rewritten it for fast start.
  TempDir t;
  const std::string stored = t.Write("stored.enc", Read(dir + "/video.mp4"));
  Openssl("enc -d -aes-256-ofb -K " + key + " -iv " + iv + " -in " + ShellQuote(stored) + " -out " +
          ShellQuote(t.path() + "/plain.mp4"));
  const std::string expected = t.Write("video.mp4", Clip());
  ASSERT_FALSE(MoovAtom(Context::Background(), expected));
  EXPECT_EQ(testing::ReadFile(t.path() + "/plain.mp4"), testing::ReadFile(expected));
  EXPECT_NE(testing::ReadFile(stored), testing::ReadFile(expected));

  // The write after the replacement says so.
  auto writes = stack_->state().Calls("UpdateRecordFileData", 0);
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(json::parse(writes[1]["request"]["filedata"].get<std::string>()).value("is_source_encrypted", false),
            true);

  const std::string tag = "#EXT-X-KEY:METHOD=AES-128,URI=\"https://media.example/" + record_id_ + "/enc.key\",IV=0x";
  for (const auto& r : AllProfiles()) {
    const std::string playlist = Read(dir + "/" + r.Name() + "_record.m3u8");
    EXPECT_NE(playlist.find(tag), std::string::npos) << r.Name() << "\n" << playlist;
  }
  const std::string first = Read(dir + "/360p_record.m3u8");
  const std::string segment = t.Write("000000.ts", Read(dir + "/360p/000000.ts"));
  EXPECT_FALSE(LooksLikeTransportStream(testing::ReadFile(segment)));
  Openssl("enc -d -aes-128-cbc -K " + hls_key + " -iv " + PlaylistIv(first) + " -in " + ShellQuote(segment) +
          " -out " + ShellQuote(t.path() + "/plain.ts"));
  EXPECT_TRUE(LooksLikeTransportStream(testing::ReadFile(t.path() + "/plain.ts")));
  EXPECT_TRUE(HasVideo(t.path() + "/plain.ts"));

  Enqueue(dir + "/video.mp4", Source{.same_record = true});
  task = RunNext(*svc);
  ASSERT_EQ(task["status"], "job_success") << task.dump();
  const json again = stack_->state().Get("records", record_id_);
  EXPECT_EQ(again.value("hls_enc_key", ""), hls_key);
  EXPECT_EQ(again.value("source_enc_key", ""), key);
  const std::string second = Read(dir + "/360p_record.m3u8");
  EXPECT_EQ(PlaylistIv(second).size(), 32u);
  EXPECT_NE(PlaylistIv(second), PlaylistIv(first));
  EXPECT_EQ(FilesBelow(cfg_->application.working_directory), std::vector<std::string>{});
}

// A conference recording, encrypted with openssl under a file keychain that
// is itself wrapped with openssl under the organisation's master key.
TEST_F(ConvertE2eTest, DecryptsConferenceRecordings) {
  auto svc = Service();
  TempDir t;
  const std::string file_key = RandomHex(32), file_iv = RandomHex(16);
  const std::string master = RandomHex(32), master_iv = RandomHex(16);
  const std::string clip = t.Write("clip.mp4", Clip());
  Openssl("enc -aes-256-ofb -K " + file_key + " -iv " + file_iv + " -in " + ShellQuote(clip) + " -out " +
          ShellQuote(t.path() + "/clip.enc"));
  auto wrap = [&](const std::string& hex) {
    const std::string in = t.Write("raw", AsBytes(hex));
    Openssl("enc -aes-256-cbc -K " + master + " -iv " + master_iv + " -in " + ShellQuote(in) + " -out " +
            ShellQuote(t.path() + "/wrapped"));
    return EncodeHex(testing::ReadFile(t.path() + "/wrapped"));
  };
  const std::string conference = Uuid::NewRandom().str(), tenant = Uuid::NewRandom().str();
  ASSERT_TRUE(stack_->state().Seed(
      {{"capi_records", json::array({{{"id", conference},
                                      {"file_enc_key", wrap(file_key)},
                                      {"file_enc_iv", wrap(file_iv)}}})}}));
  const std::string sealed = testing::ReadFile(t.path() + "/clip.enc");
  const Source orvo{.source = "orvo", .source_record_id = conference, .tenant = tenant};
  auto master_key = [&](const std::string& org, const std::string& k) {
    json item = {{"organization_id", org}, {"key", k}, {"init_vector", master_iv}};
    ASSERT_TRUE(stack_->state().Seed({{"master_keys", json::array({item})}}));
  };

  // No master key anywhere: the task fails and nothing is published.
  Store("conf/none/video.mp4.enc", sealed);
  Enqueue("conf/none/video.mp4.enc", orvo);
  json task = RunNext(*svc);
  EXPECT_EQ(task["status"], "job_error");
  EXPECT_NE(task.value("error", "").find("record not found"), std::string::npos) << task.dump();
  EXPECT_EQ(Objects("conf/none/").size(), 0u);

  // A master key that does not match the wrapping.
  master_key(tenant, RandomHex(32));
  Store("conf/wrong/video.mp4.enc", sealed);
  Enqueue("conf/wrong/video.mp4.enc", orvo);
  task = RunNext(*svc);
  EXPECT_EQ(task["status"], "job_error");
  EXPECT_EQ(Objects("conf/wrong/").size(), 0u);
  EXPECT_EQ(FilesBelow(cfg_->application.working_directory), std::vector<std::string>{});

  // The key only under the nil organisation: found by the second attempt.
  master_key(tenant, "");
  master_key(Uuid().str(), master);
  stack_->state().ClearCalls();
  Store("conf/nil/video.mp4.enc", sealed);
  Enqueue("conf/nil/video.mp4.enc", orvo);
  task = RunNext(*svc);
  ASSERT_EQ(task["status"], "job_success") << task.dump();
  std::vector<std::string> asked;
  for (const auto& c : stack_->state().Calls("GetRecordsMasterKey", 0))
    asked.push_back(c["request"].value("OrganizationID", ""));
  EXPECT_EQ(asked, (std::vector<std::string>{tenant, Uuid().str()}));
  EXPECT_EQ(Read("conf/nil/master_playlist.m3u8"), MasterPlaylistText(AllProfiles()));

  // Under the tenant's own key.
  master_key(tenant, master);
  Store("conf/own/video.mp4.enc", sealed);
  Enqueue("conf/own/video.mp4.enc", orvo);
  task = RunNext(*svc);
  ASSERT_EQ(task["status"], "job_success") << task.dump();
  EXPECT_EQ(Read("conf/own/master_playlist.m3u8"), MasterPlaylistText(AllProfiles()));
  EXPECT_TRUE(Objects("conf/own/").contains("conf/own/360p/000000.ts"));
  EXPECT_EQ(FilesBelow(cfg_->application.working_directory), std::vector<std::string>{});
}

// The processes whose command line mentions `text`, other than zombies.
std::vector<std::string> ProcessesMentioning(const std::string& text) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = testing::ReadFile(e.path().string() + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) == std::string::npos) continue;
    if (testing::ReadFile(e.path().string() + "/stat").find(") Z ") != std::string::npos) continue;
    found.push_back(pid + " " + cmdline);
  }
  return found;
}

// The real worker, sent SIGTERM while it encodes: it exits 0, no encoder
// (child or grandchild) is left anywhere in the process table, nothing is
// left in its working directory, and the task is reported stopped.
TEST_F(ConvertE2eTest, SigtermDuringAnEncodeLeavesNoProcessAndNoFiles) {
  Service();  // the clients the test stores and reads through
  testing::MakeClip(dir_.path() + "/long.mp4", testing::Seconds(60, 640, 360));
  // The worker names the records store "main", as the sample configuration does.
  testing::StringReader clip(testing::ReadFile(dir_.path() + "/long.mp4"));
  ASSERT_FALSE(repo_->UploadFile(Context::Background(), clip, "rec/sig/video.mp4", "records",
                                 static_cast<long long>(std::filesystem::file_size(dir_.path() + "/long.mp4"))));
  const std::string task_id = Enqueue("rec/sig/video.mp4", "main");

  const std::string work = dir_.path() + "/worker";
  std::string config = testing::ReadFile(testing::SourceDir() + "/configs/castrel.yaml");
  const std::pair<std::string, std::string> edits[] = {
      {"host: 127.0.0.1:9000", "host: " + s3_->endpoint()},
      {"accessKey: castrel-test-access", "accessKey: " + s3_->access_key()},
      {"secretKey: castrel-test-secret", "secretKey: " + s3_->secret_key()},
      {"bucketName: records", "bucketName: castrel-records"},
      {"- 127.0.0.1:50051", "- " + stack_->grpc_address()},
      {"port: 8080", "port: 0"},
      {"working_directory: ./work", "working_directory: " + work},
      {"scanning_for_new_tasks_time: 5s", "scanning_for_new_tasks_time: 200ms"},
  };
  for (const auto& [from, to] : edits) {
    auto at = config.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    config.replace(at, from.size(), to);
  }
  TempDir cwd;
  testing::ChildProcess worker({{testing::BinaryDir() + "/castrel", "-config", cwd.Write("castrel.yaml", config)},
                       {},
                       cwd.path()});

  // The 360p encode of the source is running.
  const bool encoding = testing::WaitUntil(
      [&] {
        for (const auto& p : ProcessesMentioning(work))
          if (p.find("ffmpeg") != std::string::npos && p.find("360p") != std::string::npos) return true;
        return false;
      },
      60s, 20ms);
  ASSERT_TRUE(encoding) << worker.Stderr();
  worker.Signal(SIGTERM);
  auto status = worker.Wait(30s);
  ASSERT_TRUE(status) << "the worker did not exit";
  EXPECT_EQ(*status, 0) << worker.Stderr();

  std::vector<std::string> left;
  (void)testing::WaitUntil([&] { return (left = ProcessesMentioning(work)).empty(); }, 2s, 20ms);  // init may take a moment to reap
  EXPECT_EQ(left, std::vector<std::string>{});
  EXPECT_EQ(FilesBelow(work), std::vector<std::string>{});
  const json task = stack_->state().Get("tasks", task_id);
  EXPECT_EQ(task["status"], "job_error") << task.dump();
  EXPECT_EQ(task.value("error", ""), "worker stopped") << task.dump();
}

}  // namespace
}  // namespace castrel
