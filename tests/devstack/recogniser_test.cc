// The local stack's recogniser: its reading of the recogniser's word timings,
// the cues it makes of them, real recognition of spoken sentences, and the
// two back ends that serve it (kelvo over HTTP with results in the speech
// store, Kafka requests answered on the results topic).
#include <httplib.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "devstack/delivery.h"
#include "devstack/kafka_broker.h"
#include "devstack/recogniser.h"
#include "devstack/serve.h"
#include "devstack/recognition_topics.h"
#include "kafka/kafka.h"
#include "storage/s3_client.h"
#include "test_support/kafka_reader.h"
#include "test_support/s3_server.h"
#include "test_support/spoken_clip.h"
#include "test_support/subprocess.h"
#include "test_support/wait.h"

namespace castrel::devstack {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HeardCue;

// The recogniser's output for three utterances, as it printed it.
constexpr const char* kOutput = R"(the art world
<s> 0.000 0.020 0.999800
the 0.030 0.130 0.017003
art 0.140 0.400 0.007453
world 0.410 0.780 0.595258
</s> 0.790 1.300 1.000000
i do
<s> 2.230 3.100 1.000200
i 3.110 3.250 0.922185
<sil> 3.260 3.560 1.000000
[NOISE] 3.560 3.565 1.000000
read(2) 3.570 3.860 0.988565
</s> 3.870 4.330 1.000000
please open war
<s> 5.300 5.390 1.000000
please 5.400 5.740 0.012399
open 5.750 6.130 0.278859
war 6.410 6.720 0.005110
</s> 6.730 7.240 1.000000
)";

// The words come from the timed lines, not from the plain line above each utterance: the second
// block is headed "i do" but its entry reads "i read". The sentence markers do not stretch a cue
// either. That block's first marker begins at 2.230, yet the entry starts with the word "i" at
// 3.110, which is cut down to second 3.
TEST(RecognitionOutput, UtterancesBecomeTimedEntriesWithoutFillers) {
  auto utterances = ParseRecognition(kOutput);
  // Fatal, because the next checks index into the second utterance.
  ASSERT_EQ(utterances.size(), 3u);
  EXPECT_EQ(utterances[1].size(), 2u) << "silence and noise are not words";
  EXPECT_EQ(utterances[1][1].text, "read") << "the pronunciation variant is dropped";

  // Each start is cut down and each end rounded up to a whole second. The third utterance runs
  // from 5.400 to 6.720 and so becomes 00:00:05 to 00:00:07.
  json entries = EntriesJson(SplitEntries(utterances));
  EXPECT_EQ(entries, json::parse(R"([
    {"dttm_start": "00:00:00", "dttm_end": "00:00:01", "text": "the art world"},
    {"dttm_start": "00:00:03", "dttm_end": "00:00:04", "text": "i read"},
    {"dttm_start": "00:00:05", "dttm_end": "00:00:07", "text": "please open war"}])"));
}

// Each case makes one limit tight and leaves the other two out of reach, so every cut can be put
// down to a single rule.
TEST(RecognitionOutput, LongUtterancesAreCutByWordsTimeAndPauses) {
  std::vector<RecognisedWord> words;
  // Word i runs from i to i + 0.5 s, so neighbours are 0.5 s apart. The last of them, w4, ends at
  // 4.5.
  for (int i = 0; i < 5; ++i) words.push_back({"w" + std::to_string(i), i * 1.0, i * 1.0 + 0.5});
  words.push_back({"late", 8.0, 8.4});  // after a pause of 3.5 s
  // With two words at most, w4 and "late" still share an entry, as their 3.5 s pause is under 10.
  // With 2.6 s at most, w0 to w2 last 2.5 s and fit, while w3 would make it 3.5 s. With a gap of 1
  // s at most, the 0.5 s pauses pass and the 3.5 s one cuts.
  struct Case {
    EntryLimits limits;
    std::vector<std::string> want;
  } cases[] = {
      {{.max_words = 2, .max_seconds = 60, .max_gap = 10}, {"w0 w1", "w2 w3", "w4 late"}},
      {{.max_words = 50, .max_seconds = 2.6, .max_gap = 10}, {"w0 w1 w2", "w3 w4", "late"}},
      {{.max_words = 50, .max_seconds = 60, .max_gap = 1}, {"w0 w1 w2 w3 w4", "late"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // All the words go in as one utterance, so no cut here comes from an utterance's own boundary.
    for (const auto& e : SplitEntries({words}, c.limits)) got.push_back(e.text);
    EXPECT_EQ(got, c.want);
  }
}

// A cue has whole seconds only, so it is widened to cover its words: 61'500 ms falls to second 61
// and 62'001 ms rises to 63. When both ends land on the same second, as with 3'725'000 ms twice,
// the end moves one second on.
TEST(RecognitionOutput, ClockTimesKeepEveryWordInsideItsCue) {
  struct Case {
    std::int64_t start_ms, end_ms;
    const char* start;
    const char* end;
  } cases[] = {
      {0, 400, "00:00:00", "00:00:01"},             // a short word still lasts a second
      {1999, 2000, "00:00:01", "00:00:02"},         // start cut down, end exact
      {61'500, 62'001, "00:01:01", "00:01:03"},     // end rounded up
      {3'725'000, 3'725'000, "01:02:05", "01:02:06"},  // never ends where it starts
  };
  for (const auto& c : cases) {
    // The element is copied out, so it outlives the temporary array it is taken from.
    json e = EntriesJson({{c.start_ms, c.end_ms, "x"}})[0];
    EXPECT_EQ(e["dttm_start"], c.start) << c.start_ms;
    EXPECT_EQ(e["dttm_end"], c.end) << c.end_ms;
  }
}

// Works from the rounded clock strings, so what gets checked is the cue a viewer would get and not
// the finer word timings. Each entry must have all three keys, since indexing a const json object
// by a key it lacks is undefined.
std::vector<HeardCue> Cues(const json& entries) {
  std::vector<HeardCue> cues;
  for (const auto& e : entries)
    cues.push_back({testing::ClockSeconds(e["dttm_start"]), testing::ClockSeconds(e["dttm_end"]), e["text"]});
  return cues;
}

const std::vector<std::string> kSentences = {"hello world", "the weather is nice today", "please open the door"};

// The spoken clip, made once for the binary.
const testing::SpokenClip& Clip() {
  // Declared before the clip, so it is built first and destroyed last: the clip is made inside
  // this directory.
  static testing::TempDir dir;
  // Runs on the first call only, so a failure is recorded against whichever test asks first.
  // ASSERT_* cannot be used in a lambda that returns a value; a failure yields an empty clip
  // instead, and the tests that need speech check its path before going on.
  static testing::SpokenClip clip = [] {
    auto made = testing::MakeSpokenClip(dir.path(), kSentences);
    EXPECT_TRUE(made) << made.error().message();
    return made.value_or(testing::SpokenClip{});
  }();
  return clip;
}

// Recognition of speech is inexact, so no transcript is compared. It is enough that more words are
// found at their time than away from it: 3 placed and 2 misplaced pass, 2 and 2 fail.
void ExpectSpokenWordsInPlace(const json& entries) {
  auto heard = testing::Hear(Clip(), Cues(entries));
  EXPECT_FALSE(heard.placed.empty()) << "no spoken word recognised at its time in " << entries.dump();
  EXPECT_GT(heard.placed.size(), heard.misplaced.size()) << entries.dump();
}

TEST(Recogniser, SpokenSentencesComeBackAsEntriesAtTheirTimes) {
  ASSERT_FALSE(Clip().path.empty());
  // No store is needed, as RecogniseFile takes a local path.
  Recogniser recogniser({}, nullptr);
  auto outcome = recogniser.RecogniseFile(Clip().path);
  ASSERT_FALSE(outcome.err) << outcome.err.message();
  ExpectSpokenWordsInPlace(EntriesJson(outcome.entries));

  // Failure comes back in the outcome's error. Only the front of the message is compared, which
  // leaves the exit status number open.
  auto missing = recogniser.RecogniseFile("/nonexistent/asr.wav");
  EXPECT_TRUE(missing.err.message().starts_with("the audio is not readable (ffmpeg): exit status"))
      << missing.err.message();
}

TEST(Recogniser, CannedSwitchFromTheControlRoute) {
  Recogniser recogniser({}, nullptr);
  httplib::Server control;
  AddRecogniserRoutes(control, &recogniser, nullptr);
  // Binding comes before the thread starts, so the port is known and the client can connect even
  // if the serving loop is not running yet.
  const int port = control.bind_to_any_port("127.0.0.1");
  std::thread serve = devstack::ServeAfterBind(control);
  httplib::Client client("127.0.0.1", port);

  auto on = client.Post("/recogniser", R"({"canned": true})", "application/json");
  ASSERT_TRUE(on);
  EXPECT_EQ(on->status, 200);
  EXPECT_TRUE(recogniser.canned());
  // The same path makes real recognition fail, so success here shows that the file is not touched.
  auto canned = recogniser.RecogniseFile("/nonexistent/asr.wav");
  EXPECT_FALSE(canned.err) << "the canned answer reads nothing";
  EXPECT_EQ(EntriesJson(canned.entries), EntriesJson(CannedEntries()));

  // A string is not taken for a boolean: the request is refused and the switch keeps the value of
  // the last good one.
  auto bad = client.Post("/recogniser", R"({"canned": "yes"})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_TRUE(recogniser.canned());
  auto off = client.Post("/recogniser", R"({"canned": false})", "application/json");
  ASSERT_TRUE(off);
  EXPECT_EQ(json::parse(client.Get("/recogniser")->body)["canned"], false);

  // stop() ends the serving loop; joining first would wait for ever.
  control.stop();
  serve.join();
}

// The back ends against the signature-checking store, one for the suite.
class RecognitionBackends : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s3 = testing::S3TestServer::Start({.buckets = {"speech-to-text"}});
    ASSERT_TRUE(s3) << s3.error().message();
    // The suite takes ownership through a raw static pointer, so the server's end is fixed by
    // TearDownTestSuite and not by static destruction.
    server_ = s3->release();
    const S3Config cfg = server_->Config("speech-to-text");
    auto store = S3Client::New("speech-to-text", cfg.bucket_name,
                               {.host = cfg.host, .access_key = cfg.access_key, .secret_key = cfg.secret_key});
    ASSERT_TRUE(store) << store.error().message();
    store_ = new std::shared_ptr<S3Client>(*store);
  }
  static void TearDownTestSuite() {
    // The client goes before the server it talks to. If the set-up failed early the pointers are
    // still null, and deleting null does nothing.
    delete store_;
    delete server_;
  }

  std::shared_ptr<S3Client> store() { return *store_; }
  void Put(const std::string& key, const std::string& path) {
    // A failed ASSERT here returns from Put alone; the calling test runs on with the failure
    // recorded.
    auto put = store()->PutObjectFromFile(Context::Background().WithTimeout(30s), key, path);
    ASSERT_TRUE(put) << put.error().message();
  }
  // The object's text, or "" when it is not there.
  std::string Get(const std::string& key) {
    auto body = store()->GetObject(Context::Background().WithTimeout(30s), key);
    if (!body) return "";
    std::string text;
    char buf[4096];
    for (;;) {
      // One read gives at most 4096 bytes, so a 5000-byte object needs two or more; a count of 0
      // marks the end.
      auto n = (*body)->Read(buf);
      if (!n || *n == 0) break;
      text.append(buf, *n);
    }
    return text;
  }

  static testing::S3TestServer* server_;
  static std::shared_ptr<S3Client>* store_;
};

testing::S3TestServer* RecognitionBackends::server_ = nullptr;
std::shared_ptr<S3Client>* RecognitionBackends::store_ = nullptr;

json Check(httplib::Client& kelvo, const std::string& record_file) {
  // With exceptions switched off, a body that is not JSON gives a discarded value instead of
  // throwing.
  auto r = kelvo.Get("/ai/check_task/" + record_file + "/S2T");
  return r ? json::parse(r->body, nullptr, false) : json();
}

// Polls the state query until it leaves "IN_PROGRESS".
json Settled(httplib::Client& kelvo, const std::string& record_file) {
  // The predicate stores each answer, so the last one is returned even after a time-out, and the
  // caller's check of the status then fails with it. An answer without a status counts as settled.
  json state;
  (void)testing::WaitUntil(
      [&] { return (state = Check(kelvo, record_file)).value("status", "") != "IN_PROGRESS"; }, 120s, 100ms);
  return state;
}

TEST_F(RecognitionBackends, KelvoStoresTheRecognitionBesideTheWavAndReportsItsState) {
  Recogniser recogniser({.canned = true}, store());
  // Declared after the recogniser it points to, so the service is destroyed first.
  auto kelvo = KelvoService::Start("127.0.0.1", &recogniser);
  ASSERT_TRUE(kelvo) << kelvo.error().message();
  httplib::Client client("127.0.0.1", (*kelvo)->port());
  auto start = [&](const std::string& record_file, const std::string& uri) {
    json body = {{"record_id", record_file}, {"uri", uri}, {"steps", "ALL"}};
    auto r = client.Post("/ai/start_text_recognising_task", body.dump(), "application/json");
    return r ? json::parse(r->body, nullptr, false) : json();
  };

  // The state is asked for by record file, while the URI's directory says where the results go. No
  // WAV was stored for this package: the canned answer does not need one.
  json first = start("file-1", "pkg-1/asr.wav");
  EXPECT_EQ(first["status"], "OK");
  EXPECT_EQ(Settled(client, "file-1")["status"], "COMPLETED");
  EXPECT_EQ(json::parse(Get("pkg-1/asr.json")), (json{{"data", EntriesJson(CannedEntries())}}));
  EXPECT_EQ(json::parse(Get("pkg-1/summary.json"))["protocol"]["type"], 1);
  EXPECT_EQ(start("file-1", "pkg-1/asr.wav")["request_id"], first["request_id"])
      << "the summary's start of the same package reuses the recognition";

  // Recognising for real: a package without its WAV fails, and says why.
  recogniser.SetCanned(false);
  // The start is accepted although the WAV is missing; the failure shows only in the state query.
  EXPECT_EQ(start("file-2", "pkg-2/asr.wav")["status"], "OK");
  json failed = Settled(client, "file-2");
  EXPECT_EQ(failed["status"], "FAILED");
  EXPECT_NE(failed["error"].get<std::string>().find("pkg-2/asr.wav"), std::string::npos) << failed;
  EXPECT_EQ(Get("pkg-2/asr.json"), "");

  EXPECT_EQ(Check(client, "never-started")["status"], "UNKNOWN");
  auto bad = client.Post("/ai/start_text_recognising_task", "{\"uri\": 1}", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(json::parse(bad->body)["status"], "ERROR");
}

TEST_F(RecognitionBackends, KafkaRequestsAreRecognisedAndAnsweredOnTheResultsTopic) {
  ASSERT_FALSE(Clip().path.empty());
  Put("pkg-k/asr.wav", Clip().path);
  auto broker = KafkaBroker::Start();
  ASSERT_TRUE(broker) << broker.error().message();
  RecognitionTopics::Options names{.bootstrap = (*broker)->bootstrap()};
  // CreateTopic returns an error, so false means success. Both topics exist before the service
  // starts, and the single request partition keeps the requests in the order written.
  ASSERT_FALSE((*broker)->CreateTopic(names.requests_topic, 1));
  ASSERT_FALSE((*broker)->CreateTopic(names.results_topic, 1));
  Recogniser recogniser({}, store());
  auto topics = RecognitionTopics::Start(names, &recogniser);
  ASSERT_TRUE(topics) << topics.error().message();

  // The requests as the worker writes them: the archive of the file drop
  // (the WAV lies beside it), a package without a WAV, and one without rqId.
  kafka::ConnSettings conn{.hosts = {(*broker)->bootstrap()}};
  auto queue = kafka::New(conn);
  ASSERT_TRUE(queue);
  auto writer = kafka::Writer::Make(*queue, {.topic = names.requests_topic, .batch_size = 1,
                                             .batch_timeout = 10ms, .write_timeout = 10s});
  ASSERT_TRUE(writer) << writer.error().message();
  auto write = [&](const std::string& rq_id, const std::string& value) {
    kafka::Message m;
    m.key = rq_id;
    m.value = value;
    if (!rq_id.empty()) m.headers.push_back({"rqId", rq_id});
    Error e = (*writer)->Write(Context::Background().WithTimeout(10s), m);
    EXPECT_FALSE(e) << e.message();
  };
  // Written first, so it has been dealt with by the time the two later requests are answered. That
  // is why the last check can look for it at index 0.
  write("", R"({"record_id":"r0","s3_path":"pkg-k/asr.wav"})");
  // Only asr.wav was stored in pkg-k, so an answer with words proves that the WAV beside the named
  // archive was used.
  write("11111111-1111-4111-8111-111111111111", R"({"record_id":"r1","s3_path":"pkg-k/archive.zip"})");
  write("22222222-2222-4222-8222-222222222222", "{\n\t\t\"record_id\":\"r2\",\n\t\t\"s3_path\":\"pkg-none/asr.wav\"\n    }");

  // Each read is a consumer of its own from the topic's start.
  const std::optional<std::vector<kafka::Message>> answered = testing::WaitFor(
      [&]() -> std::optional<std::vector<kafka::Message>> {
        auto got = testing::ReadAll((*broker)->bootstrap(), names.results_topic, 1, 2);
        if (got.size() < 2) return std::nullopt;
        return got;
      },
      120s);
  ASSERT_TRUE(answered) << "fewer than two answers";
  const std::vector<kafka::Message>& answers = *answered;
  ASSERT_EQ(answers.size(), 2u);
  // Keyed by request id, so the checks do not depend on the order of the answers.
  std::map<std::string, json> by_id;
  for (const auto& m : answers) {
    ASSERT_EQ(m.headers.size(), 1u);
    EXPECT_EQ(m.headers[0].key, "rqId");
    EXPECT_EQ(m.key, m.headers[0].value);
    by_id[m.key] = json::parse(m.value, nullptr, false);
  }
  // A missing id inserts a null value, which fails the next check. The reference stays valid
  // through the later lookup, as std::map does not move its elements.
  const json& heard = by_id["11111111-1111-4111-8111-111111111111"];
  ASSERT_TRUE(heard.contains("data")) << heard;
  ExpectSpokenWordsInPlace(heard["data"]);
  EXPECT_EQ(heard["summary"]["protocol"]["type"], 1);
  EXPECT_FALSE(heard.contains("errors"));

  const json& missing = by_id["22222222-2222-4222-8222-222222222222"];
  ASSERT_EQ(missing["errors"].size(), 1u) << missing;
  EXPECT_NE(missing["errors"][0].get<std::string>().find("pkg-none/asr.wav"), std::string::npos);
  EXPECT_EQ((*topics)->Snapshot()["requests"][0]["outcome"], "ignored: no rqId header");
}

}  // namespace
}  // namespace castrel::devstack
