// The speech documents byte for byte: WEBVTT cues, subtitles JSON of both
// paths, clock times, protocol type, speakers file and map, DLP header lines,
// and the package archive as the unzip tool reads it.
#include <gtest/gtest.h>

#include "base/process.h"
#include "results/dlp.h"
#include "results/formats.h"
#include "speech/preparation.h"
#include "results/results.h"
#include "test_support/fake_orvo_api.h"
#include "test_support/subprocess.h"

namespace castrel {
namespace {

using testing::ReadFile;
using testing::TempDir;

TEST(SpeechFormats, ClockTimes) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {"01:02:03", 3'723'000}, {"00:00:07", 7'000},   {"00:00:07.5", 0},     {"10:00:00", 36'000'000},
      {"00:01:xx", 60'000},    {"00:00:05:99", 5'000}, {"00:07", 0},        {"", 0},
      {"+1:00:00", 3'600'000}, {"::", 0},              {"100:00:00", 360'000'000},
      // Past the range of milliseconds: a field's product, then the sum (both overflowed).
      {"9223372036854775807:00:00", 0}, {"0:0:-9223372036854775807", 0}, {"2562047788015:00:00", 9'223'372'036'854'000'000},
      {"2562047788015:13:00", 0},
  };
  for (const auto& [text, ms] : cases) EXPECT_EQ(GetMillisecondsFromSubs(text), ms) << text;
}

// A start far past the task's creation (a hostile result, here in the year
// 230,000) is logged and not reported.
TEST(SpeechFormats, EmotionAtAnOutOfRangeStartIsNotReported) {
  testing::FakeOrvoAPI orvo;
  const User ann{*Uuid::Parse("6f1c1a64-8e5e-4b8e-9d7e-2f1c5a1b2c3d"), "Ann", "", "", ""};
  const std::vector<RecognitionEntry> entries = {
      {"2000000000:00:00", "2000000000:00:01", "late", {ann}, "7"},
      {"00:00:01", "00:00:02", "hi", {ann}, "8"},
  };
  std::vector<std::string> logged;
  ReportEmotions(orvo, CallDeadlines(Config{}), entries, {"r", Time(std::chrono::hours(24 * 365 * 56)), true},
                 [&](const std::string& l) { logged.push_back(l); });
  const auto calls = orvo.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].arg, "8");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("out of range"), std::string::npos) << logged[0];
}

TEST(SpeechFormats, VttCues) {
  auto doc = ParseKafkaJSON(R"({"data":[{"dttm_start":"00:01:05","dttm_end":"00:01:09","text":"Good morning"},
                                        {"dttm_start":"00:01:10","dttm_end":"00:01:11","text":""}]})");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(VttText(*doc),
            "WEBVTT\n\n00:01:05.000 --> 00:01:09.000\nGood morning\t\n\n00:01:10.000 --> 00:01:11.000\n\t\n");
  EXPECT_EQ(VttText(KafkaJSONFormat{}), "WEBVTT\n");
  TempDir dir;
  ASSERT_FALSE(Vtt(*doc, dir.path() + "/a/b/asr.wav.vtt"));
  EXPECT_EQ(ReadFile(dir.path() + "/a/b/asr.wav.vtt"), VttText(*doc));
}

// Recognised text and times cannot forge cues: a text's line breaks and
// arrows stay inside its own cue line, and an entry whose times do not read
// as a timestamp or run backwards gives no cue. The JSON document keeps the
// text as received.
TEST(SpeechFormats, VttCuesCannotBeForged) {
  const auto cue = [](const std::string& start, const std::string& end, const std::string& text) {
    return "\n" + start + ".000 --> " + end + ".000\n" + text + "\t\n";
  };
  const struct {
    std::string name, start, end, text, cue;  // cue: "" when the entry gives none
  } cases[] = {
      {"plain", "00:00:01", "00:00:02", "hi <b>there</b> & co", cue("00:00:01", "00:00:02", "hi <b>there</b> & co")},
      {"line breaks", "00:00:01", "00:00:02", "a\n\nb\r\nc\rd", cue("00:00:01", "00:00:02", "a  b c d")},
      {"a forged cue in the text", "00:00:01", "00:00:02", "x\n\n00:00:00.000 --> 99:00:00.000 line:0\n<c.evil>y",
       cue("00:00:01", "00:00:02", "x  00:00:00.000 --&gt; 99:00:00.000 line:0 <c.evil>y")},
      {"arrows", "00:00:01", "00:00:02", "--->-->", cue("00:00:01", "00:00:02", "---&gt;--&gt;")},
      {"an arrow across a break", "00:00:01", "00:00:02", "--\n>", cue("00:00:01", "00:00:02", "-- >")},
      {"equal times", "00:00:03", "00:00:03", "t", cue("00:00:03", "00:00:03", "t")},
      {"long hours", "100:00:00", "100:59:59", "t", cue("100:00:00", "100:59:59", "t")},
      {"no hours", "00:06", "01:00:00", "t", cue("00:06", "01:00:00", "t")},
      {"no hours, backwards", "59:59", "00:59:58", "t", ""},
      {"no hours, minutes past 59", "60:00", "01:00:01", "t", ""},
      {"backwards", "00:00:05", "00:00:04", "t", ""},
      {"a break in a time", "00:00:01", "00:00:02.000 line:0\n\n00:00:00", "t", ""},
      {"an arrow in a time", "00:00:01 --> 00:00:09", "00:00:02", "t", ""},
      {"one-digit hours", "0:00:01", "00:00:02", "t", ""},
      {"minutes past 59", "00:60:00", "01:00:00", "t", ""},
      {"seconds past 59", "00:00:01", "00:00:60", "t", ""},
      {"a fraction", "00:00:01.5", "00:00:02", "t", ""},
      {"empty", "", "00:00:02", "t", ""},
      {"a sign", "+0:00:01", "00:00:02", "t", ""},
      {"hours past the range", "9223372036854775807:00:00", "9223372036854775807:00:01", "t", ""},
  };
  for (const auto& c : cases) {
    KafkaJSONFormat doc;
    doc.data.push_back({c.start, c.end, c.text, {}, ""});
    doc.data.push_back({"00:10:00", "00:10:01", "next", {}, ""});
    EXPECT_EQ(VttText(doc), "WEBVTT\n" + c.cue + cue("00:10:00", "00:10:01", "next")) << c.name;
    EXPECT_NE(MarshalKafkaJSON(doc).find(nlohmann::json(c.text).dump()), std::string::npos) << c.name;
  }
}

TEST(SpeechFormats, SubtitlesDocuments) {
  // Kelvo: an absent list stays null, an empty one empty; speakers come out
  // as full user records in field order, empty lists and emotions left out.
  const std::pair<std::string, std::string> kelvo[] = {
      {R"({})", R"({"data":null})"},
      {R"({"data":null})", R"({"data":null})"},
      {R"({"data":[]})", R"({"data":[]})"},
      {R"({"data":[{"text":"hi","dttm_end":"00:00:02","dttm_start":"00:00:01","speakers":[],"emotion_id":""}]})",
       R"({"data":[{"dttm_start":"00:00:01","dttm_end":"00:00:02","text":"hi"}]})"},
      {R"({"data":[{"dttm_start":"a","dttm_end":"b","text":"t","emotion_id":"3",
                    "speakers":[{"id":"6f1c1a64-8e5e-4b8e-9d7e-2f1c5a1b2c3d"}]}]})",
       R"({"data":[{"dttm_start":"a","dttm_end":"b","text":"t","speakers":[{"id":"6f1c1a64-8e5e-4b8e-9d7e-2f1c5a1b2c3d","name":"","avatar_http_path":"","initials":""}],"emotion_id":"3"}]})"},
  };
  for (const auto& [in, out] : kelvo) {
    auto doc = ParseKelvoJSON(in);
    ASSERT_TRUE(doc) << in << ": " << doc.error().message();
    EXPECT_EQ(MarshalKelvoJSON(*doc), out) << in;
  }
  // Kafka: summary keys sorted, empty parts left out.
  auto doc = ParseKafkaJSON(R"({"data":[],"summary":{"z":1,"protocol":{"type":2},"a":{"y":0,"b":1}},"errors":[]})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(MarshalKafkaJSON(*doc), R"({"summary":{"a":{"b":1,"y":0},"protocol":{"type":2},"z":1}})");
  EXPECT_EQ(GetProtocolType(doc->summary), 2);
  for (const char* bad : {"", "{}", R"({"protocol":2})", R"({"protocol":{"type":"2"}})", "not json"})
    EXPECT_EQ(GetProtocolType(bad), 0) << bad;
  for (const char* bad : {"[]", R"({"data":{}})", R"({"data":[1]})", R"({"data":[{"speakers":[{"id":"nope"}]}]})",
                          R"({"data":[{"text":5}]})"})
    EXPECT_FALSE(ParseKelvoJSON(bad)) << bad;
}

TEST(SpeechFormats, SpeakersFileAndMap) {
  const std::string file =
      "{\"track_id\":1,\"user_id\":\"u2\",\"start_ms\":0}\n"
      "garbage\n"
      "{\"user_id\":\"u1\"}\n"
      "{\"user_id\":7}\n"
      "[\"u9\"]\n"
      "{\"user_id\":\"u2\"}\n";
  EXPECT_EQ(SpeakerUserIDs(file), (std::vector<std::string>{"u2", "u1"}));
  EXPECT_EQ(SpeakerUserIDs(""), std::vector<std::string>{});
  EXPECT_EQ(MarshalSpeakersMap({{"u2", "Bea"}, {"u1", ""}, {"U0", "Al"}}), R"({"U0":"Al","u1":"","u2":"Bea"})");
}

TEST(SpeechFormats, DlpEventHeaderLines) {
  Record r;
  r.record_start_at = Time(std::chrono::seconds(1'700'000'000)) + std::chrono::milliseconds(250);
  r.record_end_at = Time(std::chrono::seconds(1'700'003'600));
  Event e;
  e.slug = "weekly-sync";
  const std::vector<std::pair<std::string, std::string>> users = {{"a@x.org", "Ann"}, {"b@x.org", "Bob"}};
  EXPECT_EQ(EventHeaderLines(e, r, users),
            "X-Event-Slug: weekly-sync\nX-Event-Start-Date: 2023-11-14T22:13:20Z\n"
            "X-Event-End-Date: 2023-11-14T23:13:20Z\nX-Event-Users: a@x.org:Ann;b@x.org:Bob");
  EXPECT_EQ(EventHeaderLines(std::nullopt, r, users), "X-Event-Users: a@x.org:Ann;b@x.org:Bob");
  EXPECT_EQ(EventHeaderLines(std::nullopt, r, {}), "");

  // User-written text cannot add a line of its own: CR, LF and the other
  // control characters go, a tab stays.
  e.slug = "sync\r\nX-Injected: 1";
  EXPECT_EQ(EventHeaderLines(e, r, {{"a@x.org\r\nX-Mail: 2", "Ann\n\x01\x7f\tSmith\r"}}),
            "X-Event-Slug: syncX-Injected: 1\nX-Event-Start-Date: 2023-11-14T22:13:20Z\n"
            "X-Event-End-Date: 2023-11-14T23:13:20Z\nX-Event-Users: a@x.orgX-Mail: 2:Ann\tSmith");
  const std::string now = LocalRfc3339(std::chrono::system_clock::now());
  EXPECT_EQ(now.find('.'), std::string::npos) << now;
  EXPECT_TRUE(now.ends_with("Z") || now[now.size() - 3] == ':') << now;
}

// The archive as the unzip tool sees it: entries in order, named by the last
// element of their keys, deflated, with the files' bytes; an unreadable file
// gives an empty entry.
TEST(SpeechFormats, ArchiveEntries) {
  TempDir dir;
  std::string big(300000, 'a');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  const std::vector<ZipFileStruct> entries = {
      {"id/asr.wav", dir.Write("asr.wav", big)},
      {"id/metadata.json", dir.Write("metadata.json", "{\"x\":1}")},
      {"id/asr.webm", dir.path() + "/missing.webm"},
  };
  const std::string zip = dir.path() + "/archive.zip";
  ASSERT_FALSE(WriteArchive(entries, zip));
  CommandResult list = RunCommand(Context::Background(), "unzip -v " + ShellQuote(zip));
  ASSERT_FALSE(list.err) << list.output;
  std::vector<std::string> names;
  size_t deflated = 0;
  std::istringstream lines(list.output);
  for (std::string line; std::getline(lines, line);) {
    for (const char* n : {"asr.wav", "metadata.json", "asr.webm"})
      if (line.ends_with(std::string(" ") + n)) names.push_back(n);
    deflated += line.find("Defl:") != std::string::npos;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"asr.wav", "metadata.json", "asr.webm"})) << list.output;
  EXPECT_EQ(deflated, 3u) << list.output;
  CommandResult wav = RunCommand(Context::Background(), "unzip -p " + ShellQuote(zip) + " asr.wav");
  EXPECT_EQ(wav.output, big);
  CommandResult webm = RunCommand(Context::Background(), "unzip -p " + ShellQuote(zip) + " asr.webm");
  EXPECT_EQ(webm.output, "");

  EXPECT_TRUE(WriteArchive(entries, dir.path() + "/no/such/dir/archive.zip"));
}

}  // namespace
}  // namespace castrel
