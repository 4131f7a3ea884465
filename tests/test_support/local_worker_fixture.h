// The fixture of the worker's end-to-end tests: the signature-checking S3
// server with an uploads, a records, a conferences and a speech-to-text
// store, the local peer stack over gRPC, and a service built from the real
// clients as start-up builds it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "media/ffmpeg.h"
#include "test_support/media_fixtures.h"
#include "conversion/pictures.h"
#include "conversion/sprites.h"
#include "test_support/profiles.h"
#include "peers/clients.h"
#include "runtime/castrel_service.h"
#include "runtime/processor_table.h"
#include "recognition/sfp/sfp.h"
#include "storage/repository.h"
#include "storage/s3_client.h"
#include "test_support/fake_s3_repository.h"
#include "test_support/local_stack.h"
#include "test_support/peer_stack.h"
#include "test_support/s3_server.h"
#include "test_support/subprocess.h"

namespace castrel::testing {

using nlohmann::json;

class LocalWorkerTest : public ::testing::Test {
 protected:
  // A suite wanting a shorter or smaller clip defines its own
  // SetUpTestSuite calling StartSuite.
  static void SetUpTestSuite() { StartSuite(testing::Seconds(12, 320, 180)); }
  static void StartSuite(const ClipSpec& clip) {
    StartImageLibrary(ImageLimitsFor({}, 2));
    clips_ = new TempDir;
    testing::MakeClip(clips_->path() + "/clip.mp4", clip);
  }
  static void TearDownTestSuite() {
    delete clips_;
    clips_ = nullptr;
  }

  void SetUp() override {
    auto local = testing::StartLocalStack(
        {{"uploads", "castrel-uploads"},
         {"records", "castrel-records"},
         {"orvo-conferences", "castrel-conferences"},
         {"speech-to-text", "castrel-speech"}},
        dir_.path() + "/work");
    s3_ = std::move(local.s3);
    stack_ = std::move(local.peers);
    cfg_ = std::move(local.cfg);
    ASSERT_TRUE(s3_ && stack_ && cfg_);
    Application& app = cfg_->application;
    app.allow_parallel_upload = true;
    app.blur_hash_x_component = 9;
    app.blur_hash_y_component = 9;
    app.resolutions = testing::SmallRenditions();
  }

  // A service over the real clients, as start-up builds it.
  std::shared_ptr<CastrelService> Service() {
    ServicePorts p = testing::RealPorts(cfg_);
    p.sfp_client = InitSFP(Context::Background(), *cfg_, NopLogger(), {std::chrono::milliseconds(20), 20, {}});
    repo_ = p.s3_repository;
    tasks_ = p.task_service;
    ports_ = p;
    return NewCastrelService(cfg_, p.task_service, NewProcessorTable(cfg_, p, NopLogger(), nullptr), NopLogger(),
                             nullptr);
  }

  void Store(const std::string& key, const std::string& content, const std::string& store = "uploads") {
    testing::StringReader r(content);
    ASSERT_FALSE(repo_->UploadFile(Context::Background(), r, key, store, static_cast<long long>(content.size())));
  }

  struct Source {
    std::string store = "uploads";
    std::string source = "upload";
    std::string source_record_id = Uuid().str();
    std::string tenant = {};
    bool same_record = false;  // convert the last record again
  };

  // Seeds a record (unless converting the last one again) and enqueues its
  // convert task; returns the task id.
  std::string Enqueue(const std::string& key, const Source& src) {
    if (!src.same_record) {
      record_id_ = Uuid::NewRandom().str();
      file_id_ = Uuid::NewRandom().str();
      auto seeded = stack_->state().Seed(
          {{"records", json::array({{{"record_id", record_id_}}})},
           {"record_files", json::array({{{"id", file_id_},
                                          {"record_id", record_id_},
                                          {"file_data", {{"s3_id", src.store}}}}})}});
      EXPECT_TRUE(seeded) << seeded.error().message();
    }
    auto task = stack_->state().EnqueueTask(
        {{"task_type", "convert_task"},
         {"record_id", record_id_},
         {"tenant_organization_id", src.tenant},
         {"metadata",
          {{"record_id", record_id_}, {"record_file_id", file_id_}, {"source_record_id", src.source_record_id},
           {"source", src.source}, {"s3_data", {{"id", src.store}, {"path", key}}}}}});
    EXPECT_TRUE(task) << task.error().message();
    return task ? (*task)["id"].get<std::string>() : "";
  }
  std::string Enqueue(const std::string& key, const std::string& store = "uploads") {
    return Enqueue(key, Source{.store = store});
  }

  // Fetches the next task over gRPC and runs it as the task loop does.
  json RunNext(CastrelService& svc) {
    auto task = tasks_->FetchCustomTask(Context::Background());
    EXPECT_TRUE(task) << task.error().message();
    if (task) svc.RunTask(*task);
    return task ? stack_->state().Get("tasks", task->id.str()) : json();
  }

  // Stores a source under a fresh call log, runs its convert task and
  // answers whether it succeeded (the task's record is added to the
  // failure's message).
  ::testing::AssertionResult Converts(CastrelService& svc, const std::string& key, const std::string& content) {
    stack_->state().ClearCalls();
    Store(key, content);
    Enqueue(key);
    const json task = RunNext(svc);
    if (task.value("status", "") == "job_success") return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << task.dump();
  }

  // Rendition statuses of every file-data write the video API received.
  std::vector<std::string> StatusSequence() {
    std::vector<std::string> out;
    for (const auto& c : stack_->state().Calls("UpdateRecordFileData", 0)) {
      json doc = json::parse(c["request"]["filedata"].get<std::string>(), nullptr, false);
      if (!doc.contains(kRenditionStatusKeys[0].key)) continue;
      std::string s;
      for (const auto& [profile, key] : kRenditionStatusKeys) {
        const std::string k(key);
        s += (s.empty() ? "" : " ") + k + "=" + doc[k].value("status", "?");
      }
      out.push_back(s);
    }
    return out;
  }

  // Keys below a prefix, sorted.
  std::vector<std::string> Keys(const std::string& prefix, const std::string& store = "records") {
    auto keys = repo_->ListObjects(Context::Background(), prefix, store);
    EXPECT_TRUE(keys) << keys.error().message();
    auto out = keys.value_or(std::vector<std::string>{});
    std::sort(out.begin(), out.end());
    return out;
  }

  std::map<std::string, long long> Objects(const std::string& prefix, const std::string& store = "records") {
    std::map<std::string, long long> out;
    auto keys = repo_->ListObjects(Context::Background(), prefix, store);
    EXPECT_TRUE(keys) << keys.error().message();
    for (const auto& k : keys.value_or(std::vector<std::string>{})) out[k] = 0;
    return out;
  }

  std::string Read(const std::string& key, const std::string& store = "records") {
    auto r = repo_->GetObject(Context::Background(), key, store);
    if (!r) return "<" + r.error().message() + ">";
    std::string data;
    char buf[65536];
    for (;;) {
      auto n = (*r)->Read(buf);
      if (!n || *n == 0) break;
      data.append(buf, *n);
    }
    return data;
  }

  std::vector<Resolution> AllProfiles() const { return cfg_->application.resolutions.ladder; }
  std::string Clip() { return testing::ReadFile(clips_->path() + "/clip.mp4"); }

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

  static inline TempDir* clips_ = nullptr;
  TempDir dir_;
  std::unique_ptr<testing::S3TestServer> s3_;
  std::unique_ptr<devstack::Devstack> stack_;
  std::shared_ptr<Config> cfg_;
  std::shared_ptr<S3Repository> repo_;
  std::shared_ptr<TaskService> tasks_;
  ServicePorts ports_;  // those of the last Service()
  std::string record_id_, file_id_;
};

}  // namespace castrel::testing
