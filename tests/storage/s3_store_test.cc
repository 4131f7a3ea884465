// The client, the repository and DownloadRecord against a real S3 server that
// checks every request's signature (tools/s3server).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include "ops/metrics/work_metrics.h"
#include "ports/download_record.h"
#include "storage/repository.h"
#include "storage/s3_client.h"
#include "storage/sigv4.h"
#include "test_support/s3_test_util.h"
#include "test_support/loopback.h"
#include "test_support/log_capture.h"
#include "test_support/fake_s3_repository.h"
#include "test_support/s3_server.h"
#include "test_support/subprocess.h"

namespace castrel {
namespace {

using testing::Pattern;
using testing::ReadToEnd;
using testing::ReadFile;
using testing::S3TestServer;
using testing::StringReader;
using testing::TempDir;
using ::testing::HasSubstr;

// The "records" and "orvo-conferences" stores both point at kMain, so an object put through one id
// is visible through the other. kFallback and kOther are separate, which lets a test place an
// object where the primary store lacks it.
constexpr char kMain[] = "castrel-main";
constexpr char kFallback[] = "castrel-fallback";
constexpr char kOther[] = "castrel-other";

using LineSink = castrel::testing::CaptureSink;

// One server process serves the whole suite and its buckets are not emptied between tests, so the
// tests keep apart by using key prefixes of their own ("rt/", "rd/", "many/"). The clients,
// repository, log sink and temporary directory are new for each test, so log counts start from
// zero.
class S3Store : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = S3TestServer::Start({.buckets = {kMain, kFallback, kOther}});
    // A failed assertion returns from here with server_ still null, and SetUp then skips each test
    // instead of dereferencing it.
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    if (!server_) GTEST_SKIP() << "no S3 server";
    auto cfg = std::make_shared<Config>();
    cfg->application.records_s3_id = "records";
    cfg->infrastructure.s3 = {{"records", server_->Config(kMain)},
                              {"orvo-conferences", server_->Config(kMain)},
                              {"orvo-conferences-fallback", server_->Config(kFallback)},
                              {"other", server_->Config(kOther)}};
    auto clients = ConnectS3Clients(*cfg);
    ASSERT_TRUE(clients) << clients.error().message();
    clients_ = *clients;
    cfg_ = cfg;
    // The repository logs into sink_, which is how tests count its log lines.
    repo_ = NewS3Repository(cfg, clients_, Logger::Create({}, sink_, {}));
  }

  std::shared_ptr<S3Client> Client(const std::string& id) { return clients_.GetClientByID(id); }

  // Uploads go through the repository, not the bare client, so they add log lines to sink_ as
  // well. The exact body size is declared up front. The result is an Error, so a false value means
  // success.
  Error Put(const std::string& id, const std::string& key, const std::string& data) {
    StringReader r(data);
    return repo_->UploadFile(Context::Background(), r, key, id, static_cast<long long>(data.size()));
  }

  static inline std::unique_ptr<S3TestServer> server_;
  std::shared_ptr<LineSink> sink_ = std::make_shared<LineSink>();
  std::shared_ptr<const Config> cfg_;
  S3Clients clients_;
  std::shared_ptr<S3Repository> repo_;
  TempDir dir_;
};

TEST_F(S3Store, UploadHeadDownloadDelete) {
  const std::string data = Pattern(3 * 1024 * 1024 + 17, 1);
  const std::string local = dir_.Write("clip.mp4", data);
  // The directory "sub" was never created, so the system could not resolve "sub/.." by itself. The
  // upload succeeds only if the path is cleaned up as text before the file is opened.
  ASSERT_FALSE(repo_->UploadFileByPath(Context::Background(), "rt/clip.mp4", dir_.path() + "/./sub/..//clip.mp4"));
  EXPECT_EQ(sink_->Count("Try to upload file by path rt/clip.mp4 in S3"), 1);
  EXPECT_EQ(sink_->Count("File  by path rt/clip.mp4 uploaded in S3. Info: {castrel-main rt/clip.mp4 "), 1);

  auto head = Client("records")->HeadObject(Context::Background(), "rt/clip.mp4");
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->size, static_cast<long long>(data.size()));
  EXPECT_EQ(head->content_type, "video/mp4");

  auto reader = repo_->GetObject(Context::Background(), "rt/clip.mp4", "records");
  ASSERT_TRUE(reader) << reader.error().message();
  ASSERT_FALSE(SaveFileToDisk(**reader, dir_.path() + "/down/clip.mp4"));
  // Large bodies are compared inside EXPECT_TRUE so that a mismatch does not print megabytes of
  // data, as EXPECT_EQ would.
  EXPECT_TRUE(ReadFile(dir_.path() + "/down/clip.mp4") == data);

  ASSERT_FALSE(repo_->RemoveObject(Context::Background(), "rt/clip.mp4", "records"));
  EXPECT_EQ(sink_->Count("Remove file from S3 by filepath: rt/clip.mp4"), 1);
  // A HEAD answer has no body under HTTP, so the store's XML error document cannot be its source
  // of detail. The client must still report the same code and message for a missing key.
  auto gone = Client("records")->HeadObject(Context::Background(), "rt/clip.mp4");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is("NoSuchKey"));
  EXPECT_EQ(gone.error().message(), "The specified key does not exist.");
}

TEST_F(S3Store, InterleavedAndAbandonedReaders) {
  const std::string a = Pattern(2 * 1024 * 1024 + 3, 2), b = Pattern(1024 * 1024 + 5, 3);
  ASSERT_FALSE(Put("records", "rd/a", a));
  ASSERT_FALSE(Put("records", "rd/b", b));
  auto client = Client("records");
  auto ra = client->GetObject(Context::Background(), "rd/a");
  auto rb = client->GetObject(Context::Background(), "rd/b");
  ASSERT_TRUE(ra && rb);
  std::string got_a, got_b;
  char buf[50000];
  // The loop ends only after a round in which both readers return 0 bytes. The shorter object, b,
  // runs out first and is then read again in later rounds, so a reader at its end must keep
  // returning 0 and not an error.
  for (bool more = true; more;) {
    more = false;
    // The pairs hold raw pointers. Ownership stays with ra and rb, which outlive the loop.
    for (auto [r, out] : {std::pair{ra->get(), &got_a}, std::pair{rb->get(), &got_b}}) {
      auto n = r->Read(buf);
      ASSERT_TRUE(n) << n.error().message();
      out->append(buf, *n);
      more |= *n > 0;
    }
  }
  EXPECT_TRUE(got_a == a);
  EXPECT_TRUE(got_b == b);

  // A reader dropped half-way must not leave its connection mid-body for
  // the next request on the pooled handle.
  for (int i = 0; i < 3; ++i) {
    auto r = client->GetObject(Context::Background(), "rd/a");
    ASSERT_TRUE(r);
    // One read takes at most 50000 bytes of a body of over 2 MiB, so most of it is still unread
    // when r is destroyed at the end of the iteration.
    ASSERT_TRUE((*r)->Read(buf));
  }
  auto head = client->HeadObject(Context::Background(), "rd/b");
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->size, static_cast<long long>(b.size()));
  auto again = client->GetObject(Context::Background(), "rd/b");
  ASSERT_TRUE(again);
  EXPECT_TRUE(ReadToEnd(**again) == b);
}

TEST_F(S3Store, AwkwardKeysRoundTripUnderExactlyTheirName) {
  // Each key has characters that a URL or a signature can mangle: "?" and "#" would cut the path
  // short, "%" and "+" could be decoded to something else, and "//" could be collapsed. The
  // literal is split before "de" because a hex escape takes in every hex digit that follows it.
  const std::vector<std::string> keys = {
      "keys/with space.txt", "keys/\xc3\xbcnic\xc3\xb8" "de/\xe6\x96\x87.ts", "keys/a+b.ts",  "keys/100%.ts",
      "keys/what?.ts",       "keys/#hash",                                  "keys/x=y&z=w", "keys/semi;colon,comma",
      "keys/~tilde'quote\"", "keys/double//slash",                          "keys/(paren)[br]{ce}*!$@^|"};
  for (size_t i = 0; i < keys.size(); ++i) ASSERT_FALSE(Put("other", keys[i], "content " + keys[i])) << keys[i];

  auto listed = repo_->ListObjects(Context::Background(), "keys/", "other");
  ASSERT_TRUE(listed) << listed.error().message();
  // Comparing sets leaves the order out, since a listing need not follow the order of the vector.
  EXPECT_EQ(std::set<std::string>(listed->begin(), listed->end()), std::set<std::string>(keys.begin(), keys.end()));
  for (const auto& key : keys) {
    auto r = repo_->GetObject(Context::Background(), key, "other");
    ASSERT_TRUE(r) << key << ": " << r.error().message();
    EXPECT_EQ(ReadToEnd(**r), "content " + key);
    // Deleting must encode the key just as uploading did. A delete aimed at a differently spelled
    // key would leave the object behind, and the empty listing below would fail.
    EXPECT_FALSE(repo_->RemoveObject(Context::Background(), key, "other")) << key;
  }
  auto after = repo_->ListObjects(Context::Background(), "keys/", "other");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

TEST_F(S3Store, ListingPastOneThousandKeysIsComplete) {
  // S3 returns at most 1000 keys per listing page, so 1234 keys force the client to ask for a
  // second page and join the two.
  constexpr int kKeys = 1234;
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  // Four workers share the client: requests run concurrently on pooled connections.
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&] {
      // Each fetch-and-increment hands an index to exactly one worker, so no key is written twice.
      // Sizes cycle through 0 to 6 bytes. Failures are only counted here, because an ASSERT inside
      // the lambda would leave just that thread's function.
      for (int i = next++; i < kKeys; i = next++)
        if (Put("records", fmt::format("many/{:05}.ts", i), std::string(i % 7, 'x'))) ++failures;
    });
  for (auto& t : workers) t.join();
  ASSERT_EQ(failures, 0);
  ASSERT_FALSE(Put("records", "many/dir/", ""));      // a directory marker
  ASSERT_FALSE(Put("records", "many-not/x.ts", "y"));  // outside the prefix

  auto keys = repo_->ListObjects(Context::Background(), "many/", "records");
  ASSERT_TRUE(keys) << keys.error().message();
  ASSERT_EQ(keys->size(), static_cast<size_t>(kKeys));
  // The right total together with the right number of distinct keys rules out a page boundary that
  // repeats one key and loses another.
  EXPECT_EQ(std::set<std::string>(keys->begin(), keys->end()).size(), static_cast<size_t>(kKeys));
  // Zero padding to five digits makes byte order equal to numeric order, so the first key is index
  // 0 and the last is index 1233.
  EXPECT_EQ(keys->front(), "many/00000.ts");
  EXPECT_EQ(keys->back(), "many/01233.ts");

  long long expected = 0;
  // The sizes sum to 3697: 176 full cycles of 21 bytes make 3696, index 1232 adds 0 and index 1233
  // adds 1.
  for (int i = 0; i < kKeys; ++i) expected += i % 7;
  auto size = repo_->GetDirSize(Context::Background(), "many/", "records");
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, expected);
  // The client's own listing keeps the directory marker that the repository filters out, hence
  // 1235 entries. The "many-not/" key is in neither, because the prefix includes the slash.
  EXPECT_EQ(Client("records")->ListObjectsV2(Context::Background(), "many/")->size(), static_cast<size_t>(kKeys + 1));
}

TEST_F(S3Store, MarkersAndEmptyPrefixes) {
  ASSERT_FALSE(Put("other", "marks/a/", ""));
  ASSERT_FALSE(Put("other", "marks/b/", ""));
  auto keys = repo_->ListObjects(Context::Background(), "marks/", "other");
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->empty());
  EXPECT_EQ(*repo_->GetDirSize(Context::Background(), "marks/", "other"), 0);
  // A prefix that matches nothing has size 0 and is not an error.
  EXPECT_EQ(*repo_->GetDirSize(Context::Background(), "nothing-here/", "other"), 0);

  // Markers are hidden from listings only. Fetching one by its exact key works and yields an empty
  // body, which must still produce a file.
  auto empty = repo_->GetObject(Context::Background(), "marks/a/", "other");  // an empty object
  ASSERT_TRUE(empty);
  ASSERT_FALSE(SaveFileToDisk(**empty, dir_.path() + "/empty"));
  EXPECT_EQ(std::filesystem::file_size(dir_.path() + "/empty"), 0u);
}

TEST_F(S3Store, GetObjectFallsBackInOrder) {
  ASSERT_FALSE(Put("orvo-conferences-fallback", "fb/only-there.mp4", "from the fallback"));
  // The primary id maps to the main bucket, which lacks the key. The first fallback has no client
  // and must be passed over without ending the search, so that the second one can answer.
  auto r = repo_->GetObject(Context::Background(), "fb/only-there.mp4", "orvo-conferences", {"not-configured", "orvo-conferences-fallback"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadToEnd(**r), "from the fallback");
  // A count of exactly 1 also means that the primary's miss adds no line with this text.
  EXPECT_EQ(sink_->Count("Failed to get file from S3 by filepath: fb/only-there.mp4"), 1);  // the unknown id
}

TEST_F(S3Store, GetObjectMissingEverywhere) {
  auto r = repo_->GetObject(Context::Background(), "fb/missing.mp4", "orvo-conferences", {"orvo-conferences-fallback", "other"});
  ASSERT_FALSE(r);
  // The primary store's error, not a fallback's; one log line per fallback.
  EXPECT_EQ(r.error().message(), "The specified key does not exist.: not found");
  EXPECT_EQ(sink_->Count("Failed to get file from S3 by filepath: fb/missing.mp4"), 2);

  // When the primary id is unknown and the fallback lacks the object too, the caller still gets
  // the error of the primary.
  auto unknown = repo_->GetObject(Context::Background(), "x", "no-such-store", {"orvo-conferences-fallback"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Client not found");

  auto empty_key = repo_->GetObject(Context::Background(), "", "records", {"other"});
  ASSERT_FALSE(empty_key);
  EXPECT_EQ(empty_key.error().message(), "Object name cannot be empty");
  // A bad name fails before any request: the fallback's own call logs its
  // failure, then the fallback is logged, then the primary once more.
  EXPECT_EQ(sink_->Count("Failed to get file from S3 by filepath: \""), 3);
}

TEST_F(S3Store, UnknownStoreIsAnErrorEverywhere) {
  StringReader r("x");
  // The two result kinds read in opposite ways: an Error is true when something failed, while a
  // result holding a value is true when the call succeeded. That is why uploads and removal use
  // EXPECT_TRUE here and GetDirSize uses EXPECT_FALSE.
  EXPECT_TRUE(repo_->UploadFile(Context::Background(), r, "k", "nope", 1));
  // The local file really exists, so the unknown store id is the only thing that can fail.
  EXPECT_TRUE(repo_->UploadFileByPathByS3ID(Context::Background(), "k", dir_.Write("f", "x"), "nope"));
  EXPECT_TRUE(repo_->RemoveObject(Context::Background(), "k", "nope"));
  EXPECT_FALSE(repo_->GetDirSize(Context::Background(), "", "nope"));
  auto list = repo_->ListObjects(Context::Background(), "", "nope");
  ASSERT_FALSE(list);
  // Listing replaces the cause with its own general text, unlike GetObject, which passes on
  // "Client not found".
  EXPECT_EQ(list.error().message(), "Failed to list s3 directory");
}

TEST_F(S3Store, UploadFailuresAreLoggedAndReturned) {
  StringReader short_body("only ten b");
  // The declared size is 100 bytes but the reader ends after 10. The upload must fail instead of
  // storing the short body as a complete object.
  auto err = repo_->UploadFile(Context::Background(), short_body, "short/x", "records", 100);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("body ended after 10 of 100 bytes"));
  EXPECT_EQ(sink_->Count("File short/x error uploading: "), 1);
  EXPECT_FALSE(Client("records")->HeadObject(Context::Background(), "short/x"));  // nothing half-stored

  auto missing = repo_->UploadFileByPath(Context::Background(), "nofile/x", dir_.path() + "/does-not-exist");
  ASSERT_TRUE(missing);
  // This failure happens on the local side, while opening the file, and is logged with the same
  // "error uploading" wording as a failed transfer.
  EXPECT_EQ(sink_->Count("File  by path nofile/x error uploading: open "), 1);
}

TEST_F(S3Store, DownloadRecordFallbackRule) {
  ASSERT_FALSE(Put("orvo-conferences-fallback", "dr/rec.mp4", "conference recording"));

  // Any id containing "orvo-conferences" falls back; the primary store of
  // this id is the main bucket, which lacks the object.
  const std::string local = dir_.path() + "/records/dr/source.mp4";
  // The target's parent directories do not exist yet, so a successful download also has to create
  // them.
  ASSERT_FALSE(DownloadRecord(Context::Background(), repo_.get(), {.id = "orvo-conferences", .path = "dr/rec.mp4"}, local));
  EXPECT_EQ(ReadFile(local), "conference recording");

  // Other stores get no fallback, and the error is wrapped.
  auto err = DownloadRecord(Context::Background(), repo_.get(), {.id = "other", .path = "dr/rec.mp4"}, dir_.path() + "/records/o/x.mp4");
  EXPECT_EQ(err.message(), "S3 error: The specified key does not exist.: not found");
  // A failed fetch must leave no file at the target, since a later step could take an empty one
  // for a finished download.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/records/o/x.mp4"));
  EXPECT_EQ(DownloadRecord(Context::Background(), repo_.get(), {.id = "unknown", .path = "dr/rec.mp4"}, local).message(),
            "S3 error: Client not found");

  // A key with a control character is refused before any directory is made
  // or the store is asked.
  const std::string nul_local = dir_.path() + "/records/nul/" + std::string("x\0", 2);
  // One case has a bad key with a good path, the other a good key with a bad path. The second key
  // is stored in the fallback bucket, so that download would succeed if the path were not checked.
  for (const auto& [key, to] : std::vector<std::pair<std::string, std::string>>{
           {"dr/a\nb/rec.mp4", dir_.path() + "/records/ctl/rec.mp4"}, {"dr/rec.mp4", nul_local}}) {
    err = DownloadRecord(Context::Background(), repo_.get(), {.id = "orvo-conferences", .path = key}, to);
    EXPECT_NE(err.message().find("must not contain control characters"), std::string::npos) << err.message();
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/records/ctl"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/records/nul"));
}

TEST_F(S3Store, LongerConferenceIdsAlsoFallBack) {
  auto cfg = std::make_shared<Config>(*cfg_);
  // The fixture's configuration is shared as const, so the test extends a copy and connects new
  // clients from it. The new id's own bucket is kOther, which lacks the object.
  cfg->infrastructure.s3["eu-orvo-conferences-2"] = server_->Config(kOther);
  auto clients = ConnectS3Clients(*cfg);
  ASSERT_TRUE(clients);
  auto repo = NewS3Repository(cfg, *clients, nullptr);
  ASSERT_FALSE(Put("orvo-conferences-fallback", "dr/eu.mp4", "eu"));
  // The id has text both before and after "orvo-conferences", so the rule has to look for it
  // anywhere in the id and not compare the whole id or its start.
  ASSERT_FALSE(DownloadRecord(Context::Background(), repo.get(), {.id = "eu-orvo-conferences-2", .path = "dr/eu.mp4"}, dir_.path() + "/eu"));
  EXPECT_EQ(ReadFile(dir_.path() + "/eu"), "eu");
}

TEST_F(S3Store, StartUpChecks) {
  auto bad_secret = server_->Config(kMain);
  bad_secret.secret_key = "not-the-secret";
  // InitS3Client contacts the store before it returns, so a wrong secret or an absent bucket shows
  // up at start-up and not at the first upload.
  auto c = InitS3Client("records", bad_secret);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is("SignatureDoesNotMatch")) << c.error().message();

  auto no_bucket = server_->Config("castrel-absent");
  auto nb = InitS3Client("records", no_bucket);
  ASSERT_FALSE(nb);
  EXPECT_EQ(nb.error().message(), "bucket castrel-absent does not exists");

  Config cfg;
  // One good store does not make up for a bad one: connecting fails as a whole, and the message
  // names the failing id followed by the same cause that InitS3Client gave for it alone.
  cfg.infrastructure.s3 = {{"a-good", server_->Config(kMain)}, {"b-bad", bad_secret}};
  auto all = ConnectS3Clients(cfg);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(),
            "can't connect to additional s3: b-bad; err: " + c.error().message());

  auto client = Client("records");
  // Ping returns an Error, so false means that the store answered within the limit.
  EXPECT_FALSE(client->Ping(std::chrono::milliseconds(2000)));
}

TEST_F(S3Store, EveryRequestKindIsSignedAndChecked) {
  ASSERT_FALSE(Put("records", "signed/x", "x"));
  auto cfg = server_->Config(kMain);
  auto good = S3Client::New("g", kMain, {.host = cfg.host, .access_key = cfg.access_key, .secret_key = cfg.secret_key});
  // S3Client::New accepts a wrong secret, unlike InitS3Client, which makes it possible to send
  // each kind of request with a bad signature.
  auto bad = S3Client::New("b", kMain, {.host = cfg.host, .access_key = cfg.access_key, .secret_key = "wrong"});
  ASSERT_TRUE(good && bad);
  StringReader body("y");
  auto put = (*bad)->PutObject(Context::Background(), "signed/y", body, 1);
  ASSERT_FALSE(put);
  // Six operations are covered: HEAD, GET, list, PUT, DELETE and the bucket check. Each builds its
  // own request, so each could be signed wrongly on its own, and all must report the same code.
  std::vector<Error> errors = {(*bad)->HeadObject(Context::Background(), "signed/x").error(), (*bad)->GetObject(Context::Background(), "signed/x").error(),
                               (*bad)->ListObjectsV2(Context::Background(), "signed/").error(), put.error(),
                               (*bad)->DeleteObject(Context::Background(), "signed/x"), (*bad)->BucketExists(kMain).error()};
  for (const auto& e : errors) EXPECT_TRUE(e.Is("SignatureDoesNotMatch")) << e.message();
  // Still there: the refused delete removed nothing.
  EXPECT_TRUE((*good)->HeadObject(Context::Background(), "signed/x"));
}

// Failed object reads are counted by store and the store's error code; a
// store that does not answer counts as "transport".
TEST_F(S3Store, FailedReadsAreCountedByStoreAndCode) {
  auto count = [](const char* store, const char* code) {
    // A pair of labels that has not been counted yet may have no value, which is read as 0.
    return StorageFetchFailures().Value({store, code}).value_or(0);
  };
  // The counters are not part of the fixture and other tests in the same process also cause failed
  // reads, so the checks below compare against these starting values and not against fixed totals.
  const double missing = count("records", "NoSuchKey"), refused = count("wrong-secret", "SignatureDoesNotMatch"),
               down = count("down", "transport");
  const auto cfg = server_->Config(kMain);
  auto bad = S3Client::New("wrong-secret", kMain, {.host = cfg.host, .access_key = cfg.access_key, .secret_key = "x"});
  // Nothing is expected to listen on port 1, so the connection fails before there is any HTTP
  // answer or store error code.
  auto closed = S3Client::New("down", kMain, {.host = "127.0.0.1:1", .access_key = "a", .secret_key = "s"});
  ASSERT_TRUE(bad && closed);
  const Context ctx = Context::Background().WithTimeout(std::chrono::seconds(10));
  EXPECT_FALSE(Client("records")->GetObject(ctx, "counted/missing"));
  EXPECT_FALSE(Client("records")->HeadObject(ctx, "counted/missing"));
  EXPECT_FALSE((*bad)->GetObject(ctx, "counted/missing"));
  EXPECT_FALSE((*closed)->GetObject(ctx, "counted/missing"));
  EXPECT_FALSE((*closed)->HeadObject(ctx, "counted/missing"));
  ASSERT_FALSE(Put("records", "counted/there", "x"));
  EXPECT_TRUE(Client("records")->GetObject(ctx, "counted/there"));  // a read that works counts nothing
  // GET and HEAD each count one failure, giving +2 for "records" and for "down". The client with
  // the wrong secret made only a GET, giving +1.
  EXPECT_EQ(count("records", "NoSuchKey"), missing + 2);
  EXPECT_EQ(count("wrong-secret", "SignatureDoesNotMatch"), refused + 1);
  EXPECT_EQ(count("down", "transport"), down + 2);
}

// The server checks what was sent, not only the secret: a request signed for
// one path or query and sent with another is refused.
TEST_F(S3Store, TamperedRequestsAreRefused) {
  ASSERT_FALSE(Put("records", "tamper/a", "a"));
  ASSERT_FALSE(Put("records", "tamper/b", "b"));
  struct Case {
    const char* name;
    // The signature is computed over signed_uri and signed_query, while sent_uri and sent_query
    // are what go on the wire. A case expects 403 exactly when the two name different things.
    std::string signed_uri, sent_uri;
    std::vector<std::pair<std::string, std::string>> signed_query;
    std::string sent_query;
    long status;
  } cases[] = {
      {"as signed", "/castrel-main/tamper/a", "/castrel-main/tamper/a", {}, "", 200},
      {"other key", "/castrel-main/tamper/a", "/castrel-main/tamper/b", {}, "", 403},
      {"list as signed", "/castrel-main", "/castrel-main", {{"list-type", "2"}, {"prefix", "tamper/"}},
       "list-type=2&prefix=tamper%2F", 200},
      // Unencoded "/" on the wire is the same canonical query.
      {"list raw slash", "/castrel-main", "/castrel-main", {{"list-type", "2"}, {"prefix", "tamper/"}},
       "list-type=2&prefix=tamper/", 200},
      {"other prefix", "/castrel-main", "/castrel-main", {{"list-type", "2"}, {"prefix", "tamper/"}},
       "list-type=2&prefix=many%2F", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The payload hash is that of an empty body, as a GET sends none, so only the path or the
    // query can break the signature.
    auto answer = testing::SendSigned(
        *server_, {"GET", c.signed_uri, c.signed_query, {}, std::string(sigv4::kEmptyPayloadHash)},
        c.sent_uri + (c.sent_query.empty() ? "" : "?" + c.sent_query));
    ASSERT_TRUE(answer.sent);
    const long status = answer.status;
    const std::string& body = answer.body;
    EXPECT_EQ(status, c.status) << body;
    if (c.status == 403) {
      EXPECT_THAT(body, HasSubstr("<Code>SignatureDoesNotMatch</Code>"));
    }
  }
}

// This test stops its server, so it starts one of its own. Stopping the fixture's shared server
// would break the tests that run after it.
TEST(S3StoreLifecycle, ServerStoppedMidDownload) {
  auto server = S3TestServer::Start({.buckets = {kMain}});
  ASSERT_TRUE(server) << server.error().message();
  auto client = InitS3Client("records", (*server)->Config(kMain));
  ASSERT_TRUE(client) << client.error().message();
  // At 48 MiB the object is far larger than one 64 KiB read plus what the connection would
  // normally buffer, so much of the body is still unsent when the server stops.
  const std::string data = Pattern(48 * 1024 * 1024, 7);
  StringReader body(data);
  ASSERT_TRUE((*client)->PutObject(Context::Background(), "big/object", body, static_cast<long long>(data.size())));

  auto reader = (*client)->GetObject(Context::Background(), "big/object");
  ASSERT_TRUE(reader) << reader.error().message();
  char buf[65536];
  // A successful first read proves that the download had begun, so the later error comes from the
  // body being cut and not from the request.
  ASSERT_TRUE((*reader)->Read(buf));
  ASSERT_FALSE((*server)->Stop());

  TempDir dir;
  auto err = SaveFileToDisk(**reader, dir.path() + "/partial");
  ASSERT_TRUE(err) << "a cut download must not look complete";
  // The status line had already reported success, so the failure can only surface while reading.
  // It must come out of SaveFileToDisk as an error that names the request.
  EXPECT_THAT(err.message(), HasSubstr("Get \"http://"));

  StringReader again("x");
  auto put = (*client)->PutObject(Context::Background(), "big/after", again, 1);
  ASSERT_FALSE(put);
  EXPECT_FALSE((*client)->ListObjectsV2(Context::Background(), "big/"));
  // With the server gone, upload, listing and ping must each return an error. The ping is limited
  // to 500 milliseconds.
  EXPECT_TRUE((*client)->Ping(std::chrono::milliseconds(500)));
}

TEST(S3StoreLifecycle, Tls) {
  auto server = S3TestServer::Start({.buckets = {kMain}, .tls = true});
  ASSERT_TRUE(server) << server.error().message();
  auto cfg = (*server)->Config(kMain);
  ASSERT_TRUE(cfg.use_ssl);
  auto client = InitS3Client("records", cfg);
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_THAT((*client)->Endpoint(), ::testing::StartsWith("https://"));
  StringReader body("over tls");
  ASSERT_TRUE((*client)->PutObject(Context::Background(), "t/x", body, 8));
  auto r = (*client)->GetObject(Context::Background(), "t/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(ReadToEnd(**r), "over tls");

  // Only this flag differs between the two clients, so the second one's failure comes from
  // certificate checking.
  cfg.insecure_skip_verify = false;  // the certificate is self-signed
  auto strict = InitS3Client("records", cfg);
  ASSERT_FALSE(strict);
  EXPECT_THAT(strict.error().message(), HasSubstr("certificate"));
}

// A forward proxy that tunnels CONNECT requests on a loopback port, as an
// https_proxy would: it answers "200 Connection established" with a header
// of its own, then relays bytes both ways.
class TunnelProxy {
 public:
  TunnelProxy() {
    const auto listener = testing::ListenOnLoopback();
    listener_ = listener.fd;
    // If listening fails, port_ stays 0 and no thread is started. Tests check port() before they
    // use the proxy.
    if (listener_ < 0) return;
    port_ = listener.port;
    accepting_ = std::thread([this] {
      for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;  // the listener was shut down
        std::lock_guard lock(mu_);
        // Each tunnel gets a thread of its own, so a connection held open does not stop others
        // from being accepted. The descriptor is captured by value because the loop variable is
        // gone by the next round.
        tunnels_.emplace_back([this, client] { Tunnel(client); });
      }
    });
  }
  // The order matters. Shutting the listener down wakes the blocked accept4, joining then ensures
  // that no more tunnels are added, and only after that is the descriptor closed, so its number
  // cannot be reused while the thread still needs it.
  ~TunnelProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    if (accepting_.joinable()) accepting_.join();
    ::close(listener_);
    std::lock_guard lock(mu_);
    // Joining with mu_ held cannot deadlock, because Tunnel does not take the lock and the
    // accepting thread has already ended.
    for (auto& t : tunnels_) t.join();  // each ends when the client closes
  }
  int port() const { return port_; }
  int connects() const { return connects_; }

 private:
  void Tunnel(int client) {
    std::string request;
    char buf[16384];
    // A request head may arrive in several reads, so reading goes on until the blank line. Bytes
    // after it are not relayed, which suits CONNECT, where the client waits for the answer before
    // it starts TLS.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) return (void)::close(client);
      request.append(buf, static_cast<size_t>(n));
    }
    int upstream = -1;
    unsigned port = 0;
    // Only loopback targets are accepted. For any other request upstream stays -1 and the client
    // gets the 502 answer.
    if (std::sscanf(request.c_str(), "CONNECT 127.0.0.1:%u ", &port) == 1) {
      upstream = testing::ConnectToLoopback(static_cast<int>(port));
    }
    const std::string answer = upstream < 0 ? "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"
                                            : "HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\n";
    // The count goes up before the answer is written, so a client that has seen the "200" can rely
    // on connects() including its tunnel.
    if (upstream >= 0) ++connects_;
    if (::write(client, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()) && upstream >= 0) {
      pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      // The relay ends when either side closes, when a write falls short, or after 30 seconds
      // without traffic in either direction.
      for (bool open = true; open && ::poll(fds, 2, 30'000) > 0;) {
        for (int i = 0; i < 2 && open; ++i) {
          // A hang-up or an error also sets revents. The read below then returns 0 or less, which
          // closes the tunnel.
          if (!fds[i].revents) continue;
          const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
          // Index 1 - i is the other side: bytes read from the client (0) go to upstream (1), and
          // the reverse.
          open = n > 0 && ::write(fds[1 - i].fd, buf, static_cast<size_t>(n)) == n;
        }
      }
    }
    if (upstream >= 0) ::close(upstream);
    ::close(client);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> connects_ = 0;
  std::thread accepting_;
  std::mutex mu_;
  std::vector<std::thread> tunnels_;  // guarded by mu_
};

// Behind an HTTPS proxy the tunnel's "200" answer comes first; a missing
// object must still be the store's refusal, never an empty download.
TEST(S3StoreLifecycle, DownloadsBehindAnHttpsProxy) {
  auto server = S3TestServer::Start({.buckets = {kMain}, .tls = true});
  ASSERT_TRUE(server) << server.error().message();
  // The proxy is declared before the client, so the client is destroyed first and closes its
  // connections. The tunnels then end and the proxy's destructor can join them without waiting for
  // the idle limit.
  TunnelProxy proxy;
  ASSERT_GT(proxy.port(), 0);
  // The environment is set before the client is made, because InitS3Client already sends requests.
  // The no_proxy variables are cleared so that they cannot exempt the loopback address. The link
  // to the proxy is plain HTTP, with TLS running inside the tunnel.
  const std::string proxy_url = fmt::format("http://127.0.0.1:{}", proxy.port());
  ::setenv("https_proxy", proxy_url.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  auto client = InitS3Client("records", (*server)->Config(kMain));
  ASSERT_TRUE(client) << client.error().message();

  StringReader body("through the tunnel");
  ASSERT_TRUE((*client)->PutObject(Context::Background(), "p/x", body, 18));
  auto found = (*client)->GetObject(Context::Background(), "p/x");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(ReadToEnd(**found), "through the tunnel");

  TempDir dir;
  Error missing;
  // The refusal may surface from GetObject itself or only once the body is read, so both places
  // are tried and either one satisfies the test.
  if (auto r = (*client)->GetObject(Context::Background(), "p/missing"); !r)
    missing = r.error();
  else
    missing = SaveFileToDisk(**r, dir.path() + "/missing");
  ASSERT_TRUE(missing) << "a missing object downloaded as an empty file";
  EXPECT_EQ(missing.message(), "The specified key does not exist.");
  // Without this check the test would also pass if the client had ignored the proxy and connected
  // directly.
  EXPECT_GT(proxy.connects(), 0);
  ::unsetenv("https_proxy");
}

}  // namespace
}  // namespace castrel
