// The console's server side over real HTTP, with the signature-checking S3
// server behind it: the HLS key route, object streaming, the upload
// refusals a browser cannot reach (a body without a length), and a failed
// task's records read from the worker's log.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "devstack/console.h"
#include "devstack/devstack.h"
#include "storage/s3_client.h"
#include "test_support/peer_stack.h"
#include "test_support/s3_server.h"
#include "test_support/string_reader.h"

namespace castrel::devstack {
namespace {

// The refusal comes from NewConsole itself, before any route is served. Both peer addresses are
// checked, and an empty one passes, so each case can test one address on its own.
TEST(ConsoleOptionsTest, PeersMustBeOnLoopback) {
  struct Case {
    std::string worker, s3;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "", true},
      {"localhost:8080", "[::1]:9000", true},
      {"10.1.2.3:8080", "", false},
      {"", "s3.example.com:9000", false},
      {"127.0.0.1", "", false},  // no port
  };
  for (const auto& c : cases) {
    ConsoleOptions o;
    o.worker = c.worker;
    o.s3_endpoint = c.s3;
    EXPECT_EQ(NewConsole(o).has_value(), c.ok) << c.worker << " " << c.s3;
  }
}

// Builds the whole chain for each test: an S3 server, a console pointed at it, a stack that serves
// the console's routes, and an HTTP client on the stack's control port. Tests act through HTTP and
// then look at the stack's state, the object store or the log file.
class ConsoleRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s3 = testing::S3TestServer::Start({.buckets = {"records"}});
    ASSERT_TRUE(s3) << s3.error().message();
    s3_ = std::move(*s3);
    ConsoleOptions o;
    o.s3_endpoint = s3_->endpoint();
    o.s3_access_key = s3_->access_key();
    o.s3_secret_key = s3_->secret_key();
    // Kept small so that bodies of 150,000 and 200,000 bytes are enough to cross the limit.
    o.upload_limit = 100'000;
    // The process id keeps test processes running side by side from sharing a log. Only the path
    // is set here; the file does not exist until a test writes it.
    worker_log_ = ::testing::TempDir() + "console-routes-worker-" + std::to_string(::getpid()) + ".log";
    o.worker_log = worker_log_;
    auto console = NewConsole(o);
    ASSERT_TRUE(console) << console.error().message();
    Options opts;
    // The lambda keeps its own copy of the console value, because the local `console` is gone once
    // SetUp returns while the routes go on being served.
    opts.state_routes = [c = *console](httplib::Server& svr, State& state) { AddConsoleRoutes(svr, state, c); };
    stack_ = testing::StartPeerStack(opts);
    ASSERT_TRUE(stack_);
    http_ = std::make_unique<httplib::Client>("127.0.0.1", stack_->control_port());
  }

  // Removing a file that does not exist is not an error, so tests that write no log, or delete it
  // themselves, end normally.
  void TearDown() override { std::filesystem::remove(worker_log_); }

  // Returns null when the request fails or the status is not 200, so a caller can tell that from
  // the empty array of a task without records.
  json TaskLog(const std::string& task_id) {
    auto r = http_->Get("/console/tasks/" + task_id + "/log");
    if (!r || r->status != 200) return nullptr;
    return json::parse(r->body)["records"];
  }

  std::string worker_log_;
  // Members are destroyed in reverse order: the client goes first, then the stack, and the S3
  // server that the stack's console talks to goes last.
  std::unique_ptr<testing::S3TestServer> s3_;
  std::unique_ptr<Devstack> stack_;
  std::unique_ptr<httplib::Client> http_;
};

TEST_F(ConsoleRoutesTest, ServesTheHlsKeyTheVideoApiHolds) {
  const std::string with_key = "aaaaaaaa-0000-4000-8000-000000000001";
  const std::string without_key = "aaaaaaaa-0000-4000-8000-000000000002";
  ASSERT_TRUE(stack_->state().Seed({{"records",
                                     {{{"record_id", with_key}, {"hls_enc_key", "00112233445566778899aabbccddeeff"}},
                                      {{"record_id", without_key}}}}}));
  auto r = http_->Get("/" + with_key + "/enc.key");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The 32 hex digits must arrive as 16 raw bytes. The length is given explicitly because the key
  // starts with a zero byte, where a C string would end.
  EXPECT_EQ(r->body, std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16));
  // Two different misses give the same 404: a record that has no key, and a record that was not
  // seeded at all.
  for (const std::string& id : {without_key, std::string("aaaaaaaa-0000-4000-8000-000000000003")}) {
    auto missing = http_->Get("/" + id + "/enc.key");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404) << id;
  }
}

TEST_F(ConsoleRoutesTest, StreamsObjectsAndNamesMissingOnes) {
  auto client = S3Client::New("t", "records",
                              {.host = s3_->endpoint(), .access_key = s3_->access_key(), .secret_key = s3_->secret_key()});
  ASSERT_TRUE(client);
  // Larger than one read of the stream, so the body crosses several chunks.
  std::string body(200'000, '\0');
  // The pattern repeats every 251 bytes, which does not divide the usual power-of-two buffer
  // sizes, so a chunk that is lost, doubled or out of place changes the body.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
  testing::StringReader reader(body);
  ASSERT_TRUE((*client)->PutObject(Context::Background(), "uploads/r/360p/000000.ts", reader, body.size()));

  auto r = http_->Get("/console/s3/uploads/r/360p/000000.ts");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "video/mp2t");
  EXPECT_TRUE(r->body == body);

  auto missing = http_->Get("/console/s3/uploads/r/master_playlist.m3u8");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_NE(missing->body.find("no object uploads/r/master_playlist.m3u8 in the store"), std::string::npos);
}

TEST_F(ConsoleRoutesTest, UploadsOverTheLimitOrNotMediaAreRefused) {
  // Without a Content-Length the limit is enforced while the body streams in.
  std::string chunk(40'000, 'x');
  int sent = 0;
  auto big = http_->Post(
      "/console/upload?name=big.mp4",
      [&](size_t, httplib::DataSink& sink) {
        // Offers up to five chunks of 40,000 bytes. The third brings the total to 120,000 and
        // crosses the limit of 100,000, so the server has to count as it reads.
        if (sent++ < 5) return sink.write(chunk.data(), chunk.size());
        sink.done();
        return true;
      },
      "application/octet-stream");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_NE(big->body.find("big.mp4 is over the upload limit of 100000 bytes"), std::string::npos) << big->body;

  // An announced length over the limit is refused before anything is staged.
  auto announced = http_->Post("/console/upload?name=huge.mp4", std::string(150'000, 'x'), "application/octet-stream");
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->status, 413);
  EXPECT_NE(announced->body.find("huge.mp4 is 150000 bytes; uploads are limited to 100000 bytes"), std::string::npos)
      << announced->body;

  // Eleven bytes are far below the limit, so this refusal is about the content; the .mov name
  // alone must not let it through.
  auto text = http_->Post("/console/upload?name=notes.mov", "plain words", "application/octet-stream");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->status, 400);
  EXPECT_NE(text->body.find("notes.mov is not a video or audio file"), std::string::npos) << text->body;
  // Nothing was enqueued for either.
  EXPECT_TRUE(stack_->state().Snapshot()["tasks"].empty());
}

TEST_F(ConsoleRoutesTest, ServesTheErrorRecordsTheWorkerLoggedForATask) {
  const std::string task = "bbbbbbbb-0000-4000-8000-000000000001";
  const std::string other = "bbbbbbbb-0000-4000-8000-000000000002";
  // dump() escapes the line breaks inside stderr and stacktrace, so each record stays on one line
  // of the log.
  auto failure = [&](const std::string& id, const std::string& stderr_tail) {
    return json{{"level", "error"},       {"msg", "media command failed"}, {"kind", "hls"},
                {"error", "exit status 1"}, {"stderr", stderr_tail},        {"stacktrace", "main\n\tworker.cc:1"},
                {"task_id", id},          {"record_id", "r"}}
        .dump();
  };
  {
    // The block closes the stream, so everything is on disk before the first request reads the
    // log.
    std::ofstream log(worker_log_);
    log << json{{"level", "info"}, {"msg", "task started"}, {"task_id", task}}.dump() << "\n"
        << "frame=  12 fps=0.0 " << task << " (a tool's own output)\n"
        << failure(other, "somebody else's failure") << "\n"
        << failure(task, "moov atom not found\nInvalid data found when processing input") << "\n"
        << json{{"level", "error"}, {"msg", "cannot convert"}, {"error", "exit status 1"}, {"task_id", task}}.dump()
        << "\n"
        << "{\"level\":\"error\",\"task_id\":\"" << task << "\",\"msg\":\"cut";  // still being written
  }
  // Two of the six lines qualify. The others fall out for their level, for not being JSON although
  // they contain the task id, for belonging to another task, and for being cut off in the middle.
  json records = TaskLog(task);
  ASSERT_TRUE(records.is_array()) << records;
  ASSERT_EQ(records.size(), 2u) << records;
  EXPECT_EQ(records[0]["msg"], "media command failed");
  EXPECT_EQ(records[0]["stderr"], "moov atom not found\nInvalid data found when processing input");
  EXPECT_FALSE(records[0].contains("stacktrace"));
  EXPECT_EQ(records[1]["msg"], "cannot convert");
  EXPECT_EQ(TaskLog(other).size(), 1u);
  // A readable log without records for the task gives 200 and an empty array, unlike the 503 for a
  // missing file below.
  EXPECT_EQ(TaskLog("bbbbbbbb-0000-4000-8000-000000000003"), json::array());

  // A log the worker has not written yet is named, not taken for an empty one.
  std::filesystem::remove(worker_log_);
  auto missing = http_->Get("/console/tasks/" + task + "/log");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 503);
  EXPECT_NE(missing->body.find("cannot be read"), std::string::npos) << missing->body;
}

}  // namespace
}  // namespace castrel::devstack
