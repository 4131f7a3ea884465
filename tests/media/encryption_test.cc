// The record encryption steps over local files, with in-process peers: file
// naming after decryption, the unwrap chain of conference keys and its
// failures, the HLS key files, and that no key material reaches the log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/hex.h"
#include "base/text.h"
#include "crypto/aes.h"
#include "media/encryption.h"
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
using testing::TempDir;

using testing::RandomKeychain;
using testing::AsText;
using testing::Seal;

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Marks a file immutable (it reads, but no one, root included, renames or
// replaces it) for the life of the guard; `ok` is false where the file
// system or the process's privileges do not allow it.
class Immutable {
 public:
  explicit Immutable(const std::string& path) : path_(path) { ok = Set(true); }
  ~Immutable() {
    if (ok) Set(false);
  }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool ok = false;

 private:
  bool Set(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }
  std::string path_;
};

constexpr std::string_view kMedia = "not really media, but bytes that must come back unchanged 0123456789";
constexpr std::string_view kDeliveryDomain = "https://cdn.example";
constexpr int kSaveAttempts = 2;  // the upload test sets its own

class EncryptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<testing::CaptureSink>();
    deps_ = {.orvo = &orvo_,
             .kms = &kms_,
             .capi = &capi_,
             .repo = &repo_,
             .hls_delivery_domain = std::string(kDeliveryDomain),
             .save_attempts = kSaveAttempts,
             .logger = Logger::Create({}, sink_, {})};
  }

  // A conference recording at `name`, its file keychain wrapped under the
  // organisation's master key as the client API holds it.
  void Conference(const std::string& name, const std::string& org) {
    master_ = RandomKeychain(32, 16);
    file_key_ = RandomKeychain(32, 16);
    kms_.keys[org] = master_;
    CapiRecord& r = capi_.records[source_.str()];
    r.id = source_.str();
    r.file_enc_key = EncodeHex(Seal("cbc", master_, AsText(file_key_.key)));
    r.file_enc_iv = EncodeHex(Seal("cbc", master_, AsText(file_key_.init_vector)));
    ASSERT_FALSE(WriteFile(at_ + "/" + name, Seal("ofb", file_key_, kMedia)));
  }

  // No line of the log holds any key or IV of the test, in either case.
  void ExpectNoKeyMaterialLogged() {
    for (const Keychain* k : {&master_, &file_key_})
      for (const auto& secret : {k->KeyHexString(), k->InitVectorHexString()}) {
        if (secret.empty()) continue;
        EXPECT_EQ(sink_->Count(secret), 0) << "key material in the log";
      }
  }

  // A fresh directory for the next case.
  void NextDir() {
    at_ = dir_.path() + "/" + std::to_string(++cases_);
    fs::create_directories(at_);
  }

  TempDir dir_;
  int cases_ = 0;
  std::string at_ = dir_.path();
  testing::FakeOrvoAPI orvo_;
  testing::FakeKMS kms_;
  testing::FakeApiClients capi_;
  testing::FakeS3Repository repo_;
  std::shared_ptr<testing::CaptureSink> sink_;
  EncryptionDeps deps_;
  Uuid source_ = Uuid::NewRandom();
  Keychain master_, file_key_;
};

TEST_F(EncryptionTest, ConferenceDecryptionNamesTheFiles) {
  struct Case {
    std::string name;  // the downloaded file
    bool audio;        // the target is audio_local_path
    std::string plain;  // where the plain media ends up
    std::vector<std::string> files;
  } cases[] = {
      {"x.webm.enc", false, "x.webm", {"x.webm", "x.webm.enc"}},
      {"x.webm", false, "x.webm", {"x.webm", "x.webm.enc"}},
      {"a.enc.webm", false, "a.enc.webm", {"a.enc.webm", "a.enc.webm.enc"}},
      {"rec.ogg.enc", true, "rec.ogg", {"rec.ogg", "rec.ogg.enc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NextDir();
    const Uuid org = Uuid::NewRandom();
    Conference(c.name, org.str());
    TaskPaths p;
    const std::string target = at_ + "/" + c.name;
    (c.audio ? p.audio_local_path : p.record_local_path) = target;
    if (c.audio) p.record_local_path = at_ + "/video.mp4";
    ASSERT_FALSE(DecryptConferenceFileWithOrgID(deps_, Context::Background(), p, org, source_));
    EXPECT_EQ(c.audio ? p.audio_local_path : p.record_local_path, at_ + "/" + c.plain);
    if (c.audio) {
      EXPECT_EQ(p.record_local_path, at_ + "/video.mp4");
    }
    EXPECT_EQ(ReadFile(at_ + "/" + c.plain), kMedia);
    EXPECT_EQ(ReadFile(at_ + "/" + c.plain + ".enc"), Seal("ofb", file_key_, kMedia));
    EXPECT_EQ(Names(at_), c.files);
    EXPECT_EQ(kms_.asked().back(), org.str());
  }
  ExpectNoKeyMaterialLogged();
}

// Each broken link of the chain fails with its own logged text, and the
// encrypted download is neither replaced nor joined by a plain copy.
TEST_F(EncryptionTest, ConferenceDecryptionFailures) {
  const std::string org = Uuid::NewRandom().str();
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string logged;  // the step's log text
    std::string error;   // part of the returned error
  } cases[] = {
      {"no master key", [&] { kms_.keys.clear(); }, "get records master key with err: ", "master key not found"},
      {"master key of 10 bytes", [&] { kms_.keys[org].key.resize(10); },
       "aes new encrypter with err: ", "invalid key size: 10"},
      {"master IV of 8 bytes", [&] { kms_.keys[org].init_vector.resize(8); },
       "aes new encrypter with err: ", "invalid init vector size"},
      {"no client record", [&] { capi_.records.clear(); }, "capi RecordGetByID with err: ", "record not found"},
      {"wrapped key not hex", [&] { capi_.records.begin()->second.file_enc_key = "zz"; },
       "NewKeychainFromHexStrings with err: ", "decode key"},
      {"wrapped IV empty", [&] { capi_.records.begin()->second.file_enc_iv = ""; },
       "decrypt conference file with err: ", "invalid init vector size: expected=16, actual=0"},
      {"wrapped key truncated",
       [&] {
         auto& k = capi_.records.begin()->second.file_enc_key;
         k.resize(k.size() - 2);
       },
       "DecryptKeychain with err: ", "decrypt key"},
      // A master key that does not match unwraps to garbage of some length;
      // the file cipher refuses it.
      {"another master key", [&] { kms_.keys[org] = RandomKeychain(32, 16); }, "", ""},
      {"file IV of 8 bytes",
       [&] { capi_.records.begin()->second.file_enc_iv = EncodeHex(Seal("cbc", master_, "8 bytes!")); },
       "decrypt conference file with err: ", "invalid init vector size: expected=16, actual=8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NextDir();
    sink_->Clear();
    Conference("x.webm.enc", org);
    c.spoil();
    TaskPaths p;
    p.record_local_path = at_ + "/x.webm.enc";
    Error err = DecryptConferenceFileWithOrgID(deps_, Context::Background(), p, *Uuid::Parse(org), source_);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    if (!c.logged.empty()) {
      EXPECT_TRUE(sink_->Has(c.logged + err.message())) << err.message();
    }
    for (const auto& name : Names(at_)) {
      if (name.ends_with(".dec") || name == "x.webm") {
        EXPECT_NE(ReadFile(at_ + "/" + name).substr(0, kMedia.size()), kMedia) << "plain copy " << name;
      }
    }
    ExpectNoKeyMaterialLogged();
  }
}

TEST_F(EncryptionTest, SourceKeysRoundTripAndBadKeychainsFailCleanly) {
  Record record;
  const Uuid id = Uuid::NewRandom();
  ASSERT_FALSE(CreateEncryptionKeys(deps_, Context::Background(), record, id));
  ASSERT_EQ(record.source_enc_key.size(), 64u);
  ASSERT_EQ(record.source_enc_iv.size(), 32u);
  ASSERT_EQ(orvo_.Calls().back().arg, record.source_enc_key + " " + record.source_enc_iv);

  // Encrypted and uploaded under the given key; decrypted back in place.
  const std::string src = dir_.Write("video.mp4", std::string(kMedia));
  ASSERT_FALSE(EncryptFile(deps_, Context::Background(), src, src + ".enc", "rec/a/video.mp4", record.source_enc_key,
                           record.source_enc_iv));
  const std::string sealed = ReadFile(src + ".enc");
  EXPECT_NE(sealed, kMedia);
  EXPECT_EQ(repo_.Objects("records").at("rec/a/video.mp4"), sealed);
  fs::remove(src);
  fs::rename(src + ".enc", src);
  ASSERT_FALSE(DecryptFileWithHexKey(record.source_enc_key, record.source_enc_iv, src, src + ".dec"));
  EXPECT_EQ(ReadFile(src), kMedia);
  EXPECT_EQ(ReadFile(src + ".enc"), sealed);
  EXPECT_FALSE(fs::exists(src + ".dec"));

  // In place, as the subtitles document is.
  const std::string doc = dir_.Write("subtitles.json", "{}");
  ASSERT_FALSE(EncryptAdditionalFile(record.source_enc_key, record.source_enc_iv, doc));
  EXPECT_EQ(Names(at_), (std::vector<std::string>{"subtitles.json", "video.mp4", "video.mp4.enc"}));
  ASSERT_FALSE(DecryptFileWithHexKey(record.source_enc_key, record.source_enc_iv, doc, doc + ".dec"));
  EXPECT_EQ(ReadFile(doc), "{}");

  // Without a keychain there is nothing to decrypt.
  EXPECT_FALSE(DecryptFileWithHexKey("", record.source_enc_iv, src, src + ".dec"));
  EXPECT_FALSE(DecryptFileWithHexKey(record.source_enc_key, "", src, src + ".dec"));

  // Keychains a peer may deliver broken: an error each, never a crash, and
  // the plain file untouched.
  const std::string key = record.source_enc_key, iv = record.source_enc_iv;
  const std::pair<std::string, std::string> broken[] = {
      {key.substr(2), iv}, {key, iv.substr(16)}, {key + "00", iv}, {"zz" + key.substr(2), iv}, {key, iv + "0"},
  };
  for (const auto& [k, v] : broken) {
    SCOPED_TRACE(k.size());
    EXPECT_TRUE(EncryptFile(deps_, Context::Background(), src, src + ".x", "rec/a/other.mp4", k, v));
    EXPECT_TRUE(EncryptAdditionalFile(k, v, src));
    EXPECT_TRUE(DecryptFileWithHexKey(k, v, src, src + ".dec"));
    EXPECT_EQ(ReadFile(src), kMedia);
  }
  EXPECT_FALSE(repo_.Objects("records").contains("rec/a/other.mp4"));
  EXPECT_EQ(sink_->Count(key), 0);
  EXPECT_EQ(sink_->Count(iv), 0);

  // A refused registration leaves the record as it was.
  orvo_.fault = [](const std::string&) { return Error::New("down"); };
  Record other;
  EXPECT_EQ(CreateEncryptionKeys(deps_, Context::Background(), other, id).message(), "down");
  EXPECT_EQ(other.source_enc_key, "");
}

// A file that cannot take its new name fails the step: the encrypted
// document would otherwise go out plain, and a decrypted source stay
// ciphertext under the plain name.
TEST_F(EncryptionTest, ARenameThatFailsIsTheStepsError) {
  const Keychain k = RandomKeychain(32, 16);
  const std::string key = k.KeyHexString(), iv = k.InitVectorHexString();
  const std::string doc = dir_.Write("subtitles.json", "{}");
  {
    Immutable held(doc);
    if (!held.ok) GTEST_SKIP() << "the file system or privileges do not allow an immutable file";
    Error e = EncryptAdditionalFile(key, iv, doc);
    EXPECT_TRUE(e.Contains("rename " + doc + ".enc to " + doc)) << e.message();
  }
  EXPECT_EQ(ReadFile(doc), "{}");

  const std::string src = dir_.Write("video.mp4", Seal("ofb", k, kMedia));
  {
    Immutable held(src);
    Error e = DecryptFileWithHexKey(key, iv, src, src + ".dec");
    EXPECT_TRUE(e.Contains("rename " + src + " to " + src + ".enc")) << e.message();
  }
  EXPECT_EQ(ReadFile(src), Seal("ofb", k, kMedia));
}

// A store that refuses every upload: the step's own error after the set
// number of attempts, and at least one attempt when the setting is zero.
TEST_F(EncryptionTest, UploadAttemptsOfTheEncryptedSource) {
  int attempts = 0;
  repo_.upload_fault = [&](const std::string&, const std::string&) {
    ++attempts;
    return Error::New("S3 error: refused");
  };
  const Keychain k = RandomKeychain(32, 16);
  const std::string src = dir_.Write("video.mp4", std::string(kMedia));
  for (auto [setting, want] : {std::pair{3, 3}, std::pair{0, 1}, std::pair{-2, 1}}) {
    attempts = 0;
    deps_.save_attempts = setting;
    Error e = EncryptFile(deps_, Context::Background(), src, src + ".enc", "rec/a/video.mp4", k.KeyHexString(),
                          k.InitVectorHexString());
    EXPECT_EQ(e.message(), "Failed to upload encrypted file to S3");
    EXPECT_EQ(attempts, want) << setting;
  }
}

TEST_F(EncryptionTest, HlsKeyFiles) {
  TaskPaths p;
  p.record_local_path = dir_.path() + "/rec/video.mp4";
  fs::create_directories(dir_.path() + "/rec");
  const std::string key = "000102030405060708090a0b0c0d0e0f";
  const std::string record = "6f1c1a64-8e5e-4b8e-9d7e-2f1c5a1b2c3d";
  Error made = CreateSecretKey(deps_, Context::Background(), key, record, p);
  ASSERT_FALSE(made) << made.message();
  EXPECT_EQ(p.hls_encryption_key_path, dir_.path() + "/rec/enc.key");
  EXPECT_EQ(p.hls_encryption_info_path, dir_.path() + "/rec/enc.key.info");
  EXPECT_EQ(ReadFile(p.hls_encryption_key_path), AsText(*DecodeHex(key)));
  const std::string info = ReadFile(p.hls_encryption_info_path);
  const std::string head = std::string(kDeliveryDomain) + "/" + record + "/enc.key\n" + p.hls_encryption_key_path + "\n";
  ASSERT_TRUE(info.starts_with(head)) << info;
  const std::string iv = info.substr(head.size());
  ASSERT_EQ(iv.size(), 33u);
  EXPECT_EQ(iv.back(), '\n');
  EXPECT_TRUE(DecodeHex(iv.substr(0, 32)));
  EXPECT_EQ(AsciiLower(iv), iv);

  // A fresh IV every time; the key stays.
  ASSERT_FALSE(CreateSecretKey(deps_, Context::Background(), key, record, p));
  EXPECT_NE(ReadFile(p.hls_encryption_info_path), info);
  EXPECT_TRUE(ReadFile(p.hls_encryption_info_path).starts_with(head));

  fs::remove(p.hls_encryption_key_path);
  EXPECT_TRUE(CreateSecretKey(deps_, Context::Background(), "not hex", record, p));
  EXPECT_FALSE(fs::exists(p.hls_encryption_key_path));

  // Neither file can be written: the encoder would fail late, or encrypt
  // under a key the playlists do not name. Each is the step's error.
  fs::create_directories(p.hls_encryption_key_path);  // where the key file goes
  Error e = CreateSecretKey(deps_, Context::Background(), key, record, p);
  EXPECT_TRUE(e.Contains(p.hls_encryption_key_path)) << e.message();
  fs::remove(p.hls_encryption_key_path);
  fs::remove(p.hls_encryption_info_path);
  fs::create_symlink("/dev/full", p.hls_encryption_info_path);  // every write fails
  e = CreateSecretKey(deps_, Context::Background(), key, record, p);
  EXPECT_TRUE(e.Contains(p.hls_encryption_info_path)) << e.message();
  EXPECT_EQ(sink_->Count("Error writing to file " + p.hls_encryption_info_path), 1);
  EXPECT_EQ(sink_->Count(key), 0);
}

}  // namespace
}  // namespace castrel
