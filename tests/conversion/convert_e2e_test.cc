// The convert task against the real neighbours: the signature-checking S3
// server and the local peer stack over gRPC, through the task service's
// fetch and status report. The encoder is the real ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "conversion/ffmpeg.h"
#include "conversion/media_fixtures.h"
#include "conversion/pictures.h"
#include "conversion/profiles.h"
#include "conversion/sprites.h"
#include "peers/clients.h"
#include "runtime/castrel_service.h"
#include "runtime/processor_table.h"
#include "storage/repository.h"
#include "storage/s3_client.h"
#include "support/fake_s3_repository.h"
#include "support/peer_stack.h"
#include "support/s3_server.h"
#include "support/subprocess.h"

namespace castrel {
namespace {

using testing::FilesBelow;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::TempDir;

class ConvertE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    StartImageLibrary(ImageLimitsFor({}, 2));
    clips_ = new TempDir;
    testing::MakeClip(clips_->path() + "/clip.mp4", testing::Seconds(12, 320, 180));
  }
  static void TearDownTestSuite() { delete clips_; }

  void SetUp() override {
    auto s3 = testing::S3TestServer::Start({.buckets = {"castrel-uploads", "castrel-records"}});
    ASSERT_TRUE(s3) << s3.error().message();
    s3_ = std::move(*s3);
    stack_ = testing::StartPeerStack();
    ASSERT_TRUE(stack_);

    cfg_ = std::make_shared<Config>();
    cfg_->infrastructure.s3["uploads"] = s3_->Config("castrel-uploads");
    cfg_->infrastructure.s3["records"] = s3_->Config("castrel-records");
    testing::PointPeersAt(*cfg_, *stack_);
    Application& app = cfg_->application;
    app.working_directory = dir_.path() + "/work";
    app.records_s3_id = "records";
    app.save_attempts = 2;
    app.allow_parallel_upload = true;
    app.blur_hash_x_component = 9;
    app.blur_hash_y_component = 9;
    app.resolutions.resolution_360_p = testing::MakeProfile("360p", 160, 90, 800000);
    app.resolutions.resolution_480_p = testing::MakeProfile("480p", 192, 108, 1400000);
    app.resolutions.resolution_720_p = testing::MakeProfile("720p", 256, 144, 2800000);
    app.resolutions.resolution_1080_p = testing::MakeProfile("1080p", 320, 180, 5000000);
  }

  // A service over the real clients, as start-up builds it.
  std::shared_ptr<CastrelService> Service() {
    auto log = NopLogger();
    auto stores = ConnectS3Clients(*cfg_);
    EXPECT_TRUE(stores) << stores.error().message();
    ServicePorts p;
    p.s3_repository = NewS3Repository(cfg_, *stores, log);
    auto& grpc = cfg_->services.grpc;
    p.task_service = *NewTaskServiceClient(grpc["task_service"], log);
    p.orvo_api = *NewOrvoAPIClient(grpc["api_video_service"], log);
    p.capi = *NewApiClientsClient(grpc["client_api"], log);
    p.cfgs_tool = *NewCgfsToolClient(grpc["cfgs_tool"]);
    repo_ = p.s3_repository;
    tasks_ = p.task_service;
    return NewCastrelService(cfg_, p.task_service, NewProcessorTable(cfg_, p, log, nullptr), log, nullptr);
  }

  void Store(const std::string& key, const std::string& content) {
    testing::StringReader r(content);
    ASSERT_FALSE(repo_->UploadFile(Context::Background(), r, key, "uploads", static_cast<long long>(content.size())));
  }

  // Seeds a record and enqueues its convert task; returns the task id.
  std::string Enqueue(const std::string& key, const std::string& store = "uploads") {
    record_id_ = Uuid::NewRandom().str();
    const std::string file_id = Uuid::NewRandom().str();
    auto seeded = stack_->state().Seed(
        {{"records", json::array({{{"record_id", record_id_}}})},
         {"record_files", json::array({{{"id", file_id},
                                        {"record_id", record_id_},
                                        {"file_data", {{"s3_id", store}}}}})}});
    EXPECT_TRUE(seeded) << seeded.error().message();
    auto task = stack_->state().EnqueueTask(
        {{"task_type", "convert_task"},
         {"record_id", record_id_},
         {"metadata",
          {{"record_id", record_id_}, {"record_file_id", file_id}, {"source_record_id", Uuid().str()},
           {"source", "upload"}, {"s3_data", {{"id", store}, {"path", key}}}}}});
    EXPECT_TRUE(task) << task.error().message();
    return task ? (*task)["id"].get<std::string>() : "";
  }

  // Fetches the next task over gRPC and runs it as the task loop does.
  json RunNext(CastrelService& svc) {
    auto task = tasks_->FetchCustomTask(Context::Background());
    EXPECT_TRUE(task) << task.error().message();
    if (task) svc.runTask(*task);
    return task ? stack_->state().Get("tasks", task->ID.str()) : json();
  }

  // Rendition statuses of every file-data write the video API received.
  std::vector<std::string> StatusSequence() {
    std::vector<std::string> out;
    for (const auto& c : stack_->state().Calls("UpdateRecordFileData", 0)) {
      json doc = json::parse(c["request"]["filedata"].get<std::string>(), nullptr, false);
      if (!doc.contains("360")) continue;
      std::string s;
      for (const char* k : {"360", "480", "720", "1080"})
        s += std::string(s.empty() ? "" : " ") + k + "=" + doc[k].value("status", "?");
      out.push_back(s);
    }
    return out;
  }

  std::map<std::string, long long> Objects(const std::string& prefix) {
    std::map<std::string, long long> out;
    auto keys = repo_->ListObjects(Context::Background(), prefix, "records");
    EXPECT_TRUE(keys) << keys.error().message();
    for (const auto& k : keys.value_or(std::vector<std::string>{})) out[k] = 0;
    return out;
  }

  std::string Read(const std::string& key) {
    auto r = repo_->GetObject(Context::Background(), key, "records");
    if (!r) return "<" + r.error().message() + ">";
    std::string data;
    char buf[4096];
    for (;;) {
      auto n = (*r)->Read(buf);
      if (!n || *n == 0) break;
      data.append(buf, *n);
    }
    return data;
  }

  // The three previews are stored, readable and registered in order, the
  // record names the first, and the sprite sheets and track are stored
  // under the prefix the file data names.
  void ExpectPicturesPublished(const json& sprites_in_file_data) {
    const json record = stack_->state().Get("records", record_id_);
    const std::string file_id = stack_->state().RecordFileOfRecord(record_id_)["id"];
    const std::string previews = "records/" + record_id_ + "/previews/generated/";
    const std::string sprites = "records/" + record_id_ + "/sprites/" + file_id;
    EXPECT_EQ(sprites_in_file_data, sprites);
    EXPECT_EQ(record["sprites_s3_dir"], sprites);

    std::vector<json> registered;  // as sent, the document as its bytes
    for (const auto& c : stack_->state().Calls("CreatePreview", 0))
      if (c["request"]["preview"]["record_id"] == record_id_) registered.push_back(c["request"]["preview"]);
    ASSERT_EQ(registered.size(), 3u);
    EXPECT_EQ(record["preview_id"], registered[0]["preview_id"]);
    auto objects = Objects(previews);
    EXPECT_EQ(objects.size(), 12u);
    for (int n = 1; n <= 3; ++n) {
      SCOPED_TRACE(n);
      const json& p = registered[n - 1];
      EXPECT_EQ(p["source"], "GENERATED");
      const std::string text = p["preview_data"];
      EXPECT_TRUE(text.starts_with(R"({"blur_hash":")")) << text;
      EXPECT_TRUE(text.ends_with(R"(,"s3_id":"records"})")) << text;
      const json doc = json::parse(text);
      const std::string dir = previews + std::to_string(n) + "/";
      EXPECT_EQ(doc["file_path"], dir + "original.webp");
      EXPECT_EQ(doc["blur_hash"].get<std::string>().size(), 166u);
      EXPECT_EQ(doc["metadata"]["size"], Read(dir + "original.webp").size());
      for (const char* h : {"360", "720", "1080"}) {
        const std::string webp = Read(dir + h + ".webp");
        EXPECT_EQ(doc["derivatives"][h]["size"], webp.size()) << h;
        const std::string local = dir_.path() + "/check.webp";
        std::ofstream(local, std::ios::binary | std::ios::trunc) << webp;
        EXPECT_FALSE(RunCommand(Context::Background(), "dwebp -quiet " + local + " -ppm -o /dev/null").err) << h;
      }
    }
    EXPECT_EQ(Read(sprites + "/webvtt.vtt"), WebVttTrack(6, 2));
    EXPECT_EQ(Objects(sprites + "/").size(), 2u);
    EXPECT_EQ(Read(sprites + "/sprite-0.webp").substr(8, 4), "WEBP");
  }

  std::vector<Resolution> AllProfiles() const {
    const auto& r = cfg_->application.resolutions;
    return {r.resolution_360_p, r.resolution_480_p, r.resolution_720_p, r.resolution_1080_p};
  }
  std::string Clip() { return testing::ReadFile(clips_->path() + "/clip.mp4"); }

  static TempDir* clips_;
  TempDir dir_;
  std::unique_ptr<testing::S3TestServer> s3_;
  std::unique_ptr<devstack::Devstack> stack_;
  std::shared_ptr<Config> cfg_;
  std::shared_ptr<S3Repository> repo_;
  std::shared_ptr<TaskService> tasks_;
  std::string record_id_;
};
TempDir* ConvertE2eTest::clips_ = nullptr;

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
  cfg_->application.resolutions.resolution_1080_p.max_rate = "not-a-rate";
  stack_->state().ClearCalls();
  Enqueue("rec/ok/video.mp4");
  task = RunNext(*svc);
  EXPECT_EQ(task["status"], "job_error");
  EXPECT_TRUE(task["error"].get<std::string>().starts_with("exit status")) << task.dump();
  EXPECT_EQ(StatusSequence().back(), "360=done 480=in_progress 720=in_progress 1080=in_progress");
  EXPECT_EQ(Read("rec/ok/master_playlist.m3u8"), MasterPlaylistText({AllProfiles()[0]}));
  cfg_->application.resolutions.resolution_1080_p.max_rate = "500k";

  Enqueue("rec/ok/video.mp4");
  task = RunNext(*svc);
  EXPECT_EQ(task["status"], "job_success") << task.dump();
  EXPECT_EQ(FilesBelow(cfg_->application.working_directory), std::vector<std::string>{});
}

// The store goes away as the 360p rendition starts to be built and uploaded:
// the video API holds the step before it long enough to stop the store.
TEST_F(ConvertE2eTest, StoreStoppedDuringUploadFailsTheTask) {
  auto svc = Service();
  Store("rec/gone/video.mp4", Clip());
  Enqueue("rec/gone/video.mp4");
  ASSERT_TRUE(stack_->state().AddFault({{"method", "UpdateRecordS3DirPath"}, {"delay_ms", 4000}}));
  std::jthread stopper([&](std::stop_token stop) {
    while (!stop.stop_requested() && stack_->state().Calls("UpdateRecordS3DirPath", 0).empty())
      std::this_thread::sleep_for(5ms);
    if (!stop.stop_requested()) {
      EXPECT_FALSE(s3_->Stop());
    }
  });
  json task = RunNext(*svc);
  stopper.request_stop();
  EXPECT_EQ(task["status"], "job_error");
  EXPECT_TRUE(task["error"].get<std::string>().starts_with("S3 error: ")) << task.dump();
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
  std::string config = testing::ReadFile(std::string(CASTREL_SOURCE_DIR) + "/configs/castrel.yaml");
  const std::pair<std::string, std::string> edits[] = {
      {"host: 127.0.0.1:9000", "host: " + s3_->endpoint()},
      {"accessKey: castrel-access", "accessKey: " + s3_->access_key()},
      {"secretKey: castrel-secret-key", "secretKey: " + s3_->secret_key()},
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
  testing::ChildProcess worker({{std::string(CASTREL_BINARY_DIR) + "/castrel", "-config", cwd.Write("castrel.yaml", config)},
                       {},
                       cwd.path()});

  // The 360p encode of the source is running.
  bool encoding = false;
  for (int i = 0; i < 3000 && !encoding; ++i) {
    for (const auto& p : ProcessesMentioning(work))
      if (p.find("ffmpeg") != std::string::npos && p.find("360p") != std::string::npos) encoding = true;
    if (!encoding) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(encoding) << worker.Stderr();
  worker.Signal(SIGTERM);
  auto status = worker.Wait(30s);
  ASSERT_TRUE(status) << "the worker did not exit";
  EXPECT_EQ(*status, 0) << worker.Stderr();

  std::vector<std::string> left = ProcessesMentioning(work);
  for (int i = 0; i < 100 && !left.empty(); ++i) {  // init may take a moment to reap
    std::this_thread::sleep_for(20ms);
    left = ProcessesMentioning(work);
  }
  EXPECT_EQ(left, std::vector<std::string>{});
  EXPECT_EQ(FilesBelow(work), std::vector<std::string>{});
  const json task = stack_->state().Get("tasks", task_id);
  EXPECT_EQ(task["status"], "job_error") << task.dump();
  EXPECT_EQ(task.value("error", ""), "worker stopped") << task.dump();
}

}  // namespace
}  // namespace castrel
