// The shared "make the source readable" step over real files and the real
// ffprobe: a plain source, conference recordings whose file keychain is
// wrapped under the tenant's or the nil organisation's master key, a source
// under the record's own keychain, and broken keys, for both callers' ways of
// taking a failed decryption with the record's keychain.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "base/files.h"
#include "base/hex.h"
#include "media/readable_source.h"
#include "crypto/aes.h"
#include "test_support/media_fixtures.h"
#include "test_support/sealing.h"
#include "test_support/fake_orvo_api.h"
#include "test_support/fake_peers.h"
#include "test_support/fake_s3_repository.h"
#include "test_support/log_capture.h"
#include "test_support/string_reader.h"
#include "test_support/subprocess.h"

namespace castrel {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;

using testing::RandomKeychain;
using testing::AsText;
using testing::Seal;

constexpr int kSaveAttempts = 1;  // nothing here uploads

class ReadableSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clip_dir_ = new testing::TempDir();
    testing::MakeClip(clip_dir_->path() + "/clip.mp4", testing::Seconds(2));
  }
  static void TearDownTestSuite() {
    delete clip_dir_;
    clip_dir_ = nullptr;
  }

  void SetUp() override {
    sink_ = std::make_shared<testing::CaptureSink>();
    log_ = Logger::Create({}, sink_, {});
    deps_ = {.orvo = &orvo_,
             .kms = &kms_,
             .capi = &capi_,
             .repo = &repo_,
             .hls_delivery_domain = "https://cdn.example",
             .save_attempts = kSaveAttempts,
             .logger = log_};
    clip_ = ReadFile(clip_dir_->path() + "/clip.mp4");
    ASSERT_FALSE(clip_.empty());
  }

  // The conference record's file keychain, wrapped under `org`'s master key.
  std::string ConferenceCiphertext(const std::string& org) {
    const Keychain master = RandomKeychain(32, 16), file_key = RandomKeychain(32, 16);
    kms_.keys[org] = master;
    CapiRecord& r = capi_.records[source_record_.str()];
    r.id = source_record_.str();
    r.file_enc_key = EncodeHex(Seal("cbc", master, AsText(file_key.key)));
    r.file_enc_iv = EncodeHex(Seal("cbc", master, AsText(file_key.init_vector)));
    return Seal("ofb", file_key, clip_);
  }

  static testing::TempDir* clip_dir_;
  testing::TempDir dir_;
  testing::FakeOrvoAPI orvo_;
  testing::FakeKMS kms_;
  testing::FakeApiClients capi_;
  testing::FakeS3Repository repo_;
  std::shared_ptr<testing::CaptureSink> sink_;
  std::shared_ptr<const Logger> log_;
  EncryptionDeps deps_;
  std::string clip_;
  const Uuid tenant_ = Uuid::NewRandom(), source_record_ = Uuid::NewRandom();
};
testing::TempDir* ReadableSourceTest::clip_dir_ = nullptr;

TEST_F(ReadableSourceTest, EachKindOfSourceEndsReadableOrFailsWithItsText) {
  const Keychain record_key = RandomKeychain(32, 16);
  const std::string nil_org = Uuid().str();
  // What the stored source is; sets up the peers and the keys it needs.
  struct Stored {
    std::string name;     // the downloaded file
    std::string content;
    SourceKeys keys;
  };
  struct Case {
    const char* name;
    std::function<Stored()> store;
    RecordKeyFailure policy;
    std::optional<SourceState> want;  // absent: the step fails
    std::string plain_name;           // where the readable media ends (success)
    std::string want_error;           // logged at error level with the error's text
    std::string want_warning;         // part of a warning line, when one is expected
  };
  auto upload = [&](std::string content, std::string key_hex, std::string iv_hex) {
    return Stored{"video.mp4", std::move(content), {"upload", tenant_, source_record_, key_hex, iv_hex}};
  };
  auto conference = [&](const std::string& org) {
    return Stored{"video.mp4.enc", ConferenceCiphertext(org), {"orvo", tenant_, source_record_, "", ""}};
  };
  const std::string key = record_key.KeyHexString(), iv = record_key.InitVectorHexString();
  const Case cases[] = {
      {"plain source", [&] { return upload(clip_, key, iv); }, RecordKeyFailure::kFails, SourceState::kPlain,
       "video.mp4", "", ""},
      {"plain conference source", [&] { return Stored{"video.mp4", clip_, {"orvo", tenant_, source_record_, "", ""}}; },
       RecordKeyFailure::kFails, SourceState::kPlain, "video.mp4", "", ""},
      {"conference file under the tenant's key", [&] { return conference(tenant_.str()); },
       RecordKeyFailure::kFails, SourceState::kDecrypted, "video.mp4", "", ""},
      {"conference file under the nil organisation's key", [&] { return conference(nil_org); },
       RecordKeyFailure::kProbeDecides, SourceState::kDecrypted, "video.mp4", "", ""},
      {"conference file without a master key",
       [&] {
         Stored s = conference(tenant_.str());
         kms_.keys.clear();
         return s;
       },
       RecordKeyFailure::kProbeDecides, std::nullopt, "", "error decrypting conference file: ", ""},
      {"source under the record's keychain", [&] { return upload(Seal("ofb", record_key, clip_), key, iv); },
       RecordKeyFailure::kFails, SourceState::kDecrypted, "video.mp4", "", ""},
      // A keychain of the wrong size, as a peer may deliver one: the convert
      // task fails on the decryption, the preparation on the second probe.
      {"broken record key, decryption fails the step",
       [&] { return upload(Seal("ofb", record_key, clip_), key.substr(0, 20), iv); }, RecordKeyFailure::kFails,
       std::nullopt, "", "decrypt file with err: ", ""},
      {"broken record key, the probe decides",
       [&] { return upload(Seal("ofb", record_key, clip_), key.substr(0, 20), iv); },
       RecordKeyFailure::kProbeDecides, std::nullopt, "", "get duration after decryption with err: ",
       "decrypt file with err: "},
      {"another record's key", [&] { return upload(Seal("ofb", RandomKeychain(32, 16), clip_), key, iv); },
       RecordKeyFailure::kFails, std::nullopt, "", "get duration after decryption with err: ", ""},
      {"encrypted source without a record keychain", [&] { return upload(Seal("ofb", record_key, clip_), "", ""); },
       RecordKeyFailure::kFails, std::nullopt, "", "get duration after decryption with err: ", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    kms_.keys.clear();
    capi_.records.clear();
    const std::string at = dir_.path() + "/" + std::to_string(++n);
    fs::create_directories(at);
    const Stored s = c.store();
    ASSERT_FALSE(WriteFile(at + "/" + s.name, s.content));
    TaskPaths p;
    p.record_local_path = at + "/" + s.name;
    const size_t asked_before = kms_.asked().size();

    auto got = MakeSourceReadable(deps_, Context::Background(), p, s.keys, c.policy, *log_);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
      EXPECT_EQ(p.record_local_path, at + "/" + c.plain_name);
      EXPECT_EQ(ReadFile(p.record_local_path), clip_) << "the media is not the clip as recorded";
      if (*c.want == SourceState::kDecrypted) {
        // The stored ciphertext stays beside it for the task's clean-up.
        EXPECT_EQ(ReadFile(p.record_local_path + ".enc"), s.content);
      }
      for (const char* text : {"error decrypting conference file", "decrypt file with err", "get duration after"})
        EXPECT_EQ(sink_->Count(text), 0) << text;
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(sink_->Has(c.want_error + got.error().message()))
          << "no line \"" << c.want_error << got.error().message() << "\"";
    }
    if (!c.want_warning.empty()) {
      EXPECT_TRUE(sink_->Has(c.want_warning));
    }
    if (s.keys.source == "orvo" && c.want != SourceState::kPlain) {
      // The tenant's master key first, then the nil organisation's.
      auto asked = kms_.asked();
      asked.erase(asked.begin(), asked.begin() + static_cast<long>(asked_before));
      ASSERT_GE(asked.size(), 1u);
      EXPECT_EQ(asked.front(), tenant_.str());
      if (asked.size() > 1) {
        EXPECT_EQ(asked[1], nil_org);
      }
    }
    for (const std::string& secret : {key, iv}) EXPECT_EQ(sink_->Count(secret), 0) << "key material in the log";
  }
}

}  // namespace
}  // namespace castrel
