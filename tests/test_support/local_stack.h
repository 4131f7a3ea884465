// The real neighbours of an end-to-end test: the signature-checking S3 server
// with one bucket per store, the local peer stack over gRPC, a configuration
// pointing at both, and the worker's ports over the real clients.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "peers/clients.h"
#include "runtime/processor_table.h"
#include "storage/repository.h"
#include "storage/s3_client.h"
#include "test_support/peer_stack.h"
#include "test_support/s3_server.h"
#include "test_support/string_reader.h"
#include "test_support/subprocess.h"

namespace castrel::testing {

struct LocalStack {
  std::unique_ptr<S3TestServer> s3;
  std::unique_ptr<devstack::Devstack> peers;
  std::shared_ptr<Config> cfg;
};

// `stores`: store id → bucket. The records store is "records"; tasks work
// below `work_dir`. Test failures are reported; check the result's parts.
inline LocalStack StartLocalStack(const std::map<std::string, std::string>& stores, const std::string& work_dir) {
  LocalStack l;
  S3TestServer::Options options;
  for (const auto& [id, bucket] : stores) options.buckets.push_back(bucket);
  auto s3 = S3TestServer::Start(options);
  if (!s3) {
    ADD_FAILURE() << s3.error().message();
    return l;
  }
  l.s3 = std::move(*s3);
  l.peers = StartPeerStack();
  if (!l.peers) return l;
  l.cfg = std::make_shared<Config>();
  for (const auto& [id, bucket] : stores) l.cfg->infrastructure.s3[id] = l.s3->Config(bucket);
  PointPeersAt(*l.cfg, *l.peers);
  Application& app = l.cfg->application;
  app.working_directory = work_dir;
  app.records_s3_id = "records";
  app.save_attempts = 2;
  return l;
}

// Every port start-up makes, over the real clients.
inline ServicePorts RealPorts(const std::shared_ptr<Config>& cfg) {
  auto log = NopLogger();
  ServicePorts p;
  auto stores = ConnectS3Clients(*cfg);
  if (!stores) {
    ADD_FAILURE() << stores.error().message();
    return p;
  }
  auto& grpc = cfg->services.grpc;
  p.s3_repository = NewS3Repository(cfg, *stores, log);
  p.task_service = *NewTaskServiceClient(grpc["task_service"], log);
  p.orvo_api = *NewOrvoAPIClient(grpc["api_video_service"], log);
  p.capi = *NewApiClientsClient(grpc["client_api"], log);
  p.cfgs_tool = *NewCgfsToolClient(grpc["cfgs_tool"]);
  p.kms = *NewKMSClient(grpc["kms_service"], log);
  p.conference = *NewConferenceClient(grpc["conference"]);
  p.dlp_adapter = *NewDlpAdapterClient(grpc["dpl_adapter_service"], *cfg, log);
  return p;
}

// The stores of the speech-to-text tests.
inline LocalStack StartSpeechStack(const std::string& work_dir) {
  return StartLocalStack(
      {{"uploads", "castrel-uploads"}, {"records", "castrel-records"}, {"speech-to-text", "castrel-speech"}},
      work_dir);
}

// Stores `content` under `key`; test failures are reported.
inline void PutText(S3Repository& repo, const std::string& key, const std::string& content, const std::string& store) {
  StringReader r(content);
  EXPECT_FALSE(repo.UploadFile(Context::Background(), r, key, store, static_cast<long long>(content.size())))
      << "storing " << key;
}

// The object's content, or "<absent>".
inline std::string GetText(S3Repository& repo, const std::string& key, const std::string& store) {
  auto r = repo.GetObject(Context::Background(), key, store);
  return r ? ReadToEnd(**r) : "<absent>";
}

// The one user the speech suites' stack knows.
inline constexpr char kAnn[] = "22222222-2222-4222-8222-222222222222";

// The fixture of the speech suites: the speech stack with Ann. A suite
// adjusts `cfg_` in its own SetUp and then makes `ports_` from it.
class SpeechStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto local = StartSpeechStack(dir_.path() + "/work");
    s3_ = std::move(local.s3);
    stack_ = std::move(local.peers);
    cfg_ = std::move(local.cfg);
    ASSERT_TRUE(s3_ && stack_ && cfg_);
    ASSERT_TRUE(stack_->state().Seed(
        {{"users", nlohmann::json::array({{{"id", kAnn}, {"name", "Ann"}, {"email", "ann@x.org"}}})}}));
  }

  void Store(const std::string& key, const std::string& content, const std::string& store = "speech-to-text") {
    PutText(*ports_.s3_repository, key, content, store);
  }
  std::string Read(const std::string& key, const std::string& store = "records") {
    return GetText(*ports_.s3_repository, key, store);
  }

  TempDir dir_;
  std::unique_ptr<S3TestServer> s3_;
  std::unique_ptr<devstack::Devstack> stack_;
  std::shared_ptr<Config> cfg_;
  ServicePorts ports_;
};

}  // namespace castrel::testing
