// The convert task against the real neighbours: the signature-checking S3
// server and the local peer stack over gRPC, through the task service's
// fetch and status report. The encoder is the real ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <thread>

#include "conversion/convert_e2e_fixture.h"

namespace castrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ConvertE2eTest;
using testing::FilesBelow;
using testing::TempDir;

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
