/*
 * Pins down the JSON text that record files and task metadata are stored as, and the times, UUIDs
 * and errors used along with it. Most checks on encoders compare whole strings, so key order and
 * the leaving out of empty keys are part of what is fixed. Decoding is tested both ways round:
 * documents are read and written back, and malformed ones must be refused or, for a record file's
 * lenient reader, read as far as possible with the error told. The tests share no state, only a
 * helper that wraps a JSON string in a task.
 */
#include "domain/records.h"

#include <gtest/gtest.h>

namespace castrel {
namespace {

CustomTask WithMetadata(std::string json) {
  CustomTask t;
  t.metadata = std::move(json);
  return t;
}

TEST(RecordFileDataTest, EncodersOmitEmptyKeysAndKeepOrder) {
  RecordFileData d;
  EXPECT_EQ(d.Marshal(), "{}");
  EXPECT_EQ(d.MarshalMetadata(), "{}");  // absent metadata
  EXPECT_EQ(d.MarshalResolutions(), "{}");

  // The profile name loses its "p" in the document, and the empty error text is left out.
  d.renditions["360p"] = ResolutionStatus{"in_progress", ""};
  EXPECT_EQ(d.MarshalResolutions(), R"({"360":{"status":"in_progress"}})");

  d.s3_id = "main";
  d.path = "rec/ab";
  d.is_source_encrypted = false;  // false is never written
  // Metadata that is present but empty is written as {}, while absent metadata writes no key at
  // all.
  d.metadata = RecordFileDataMetadata{};
  d.renditions["480p"] = ResolutionStatus{"pending", ""};
  EXPECT_EQ(d.Marshal(),
            R"({"s3_id":"main","path":"rec/ab","metadata":{},"360":{"status":"in_progress"},"480":{"status":"pending"}})");
  d.metadata->duration = 65;
  d.is_source_encrypted = true;
  EXPECT_EQ(d.MarshalMetadata(), R"({"metadata":{"duration":65}})");
  EXPECT_NE(d.Marshal().find(R"("is_source_encrypted":true)"), std::string::npos);
  // Only the renditions appear here, whatever else has been set by now.
  EXPECT_EQ(d.MarshalResolutions(), R"({"360":{"status":"in_progress"},"480":{"status":"pending"}})");

  // The statuses in the ladder's order, whatever order they were set in; a
  // profile without a status key has no place in the document.
  RecordFileData late;
  // Sorting the names as strings would put "1080p" before "360p"; the expected text has 360 first.
  // The 240p entry is the one without a key and vanishes.
  late.renditions["1080p"] = ResolutionStatus{"done", ""};
  late.renditions["240p"] = ResolutionStatus{"done", ""};
  late.renditions["360p"] = ResolutionStatus{"pending", ""};
  EXPECT_EQ(late.MarshalResolutions(), R"({"360":{"status":"pending"},"1080":{"status":"done"}})");
}

TEST(RecordFileDataTest, RoundTripAndLenientFileDecoding) {
  const std::string doc =
      R"({"source_s3_id":"a","source_file_path":"rec/x.mp4","s3_id":"main","path":"rec","sprites":"records/1/sprites/2",)"
      R"("is_source_encrypted":true,"protocol_type":2,"metadata":{"size":10,"duration":7,"file_name":"x.mp4","mime_type":"video/mp4"},)"
      R"("360":{"status":"done"},"480":{"status":"done"},"720":{"status":"done"},"1080":{"status":"done","error":"e"}})";
  auto parsed = ParseRecordFileData(doc);
  ASSERT_TRUE(parsed);
  // Byte equality holds because the document already has its keys in the encoder's order and holds
  // no empty ones.
  EXPECT_EQ(parsed->Marshal(), doc);

  // A document that does not decode says so; an absent one is no error.
  struct Case {
    const char* bytes;
    long long duration;
    bool unreadable;
  } cases[] = {{R"({"metadata":{"duration":42}})", 42, false},
               {R"({"path":"x"})", 0, false},
               {"", 0, false},
               {"null", 0, false},
               {"not json", 0, true},
               {"[1,2]", 0, true},
               {R"({"metadata":{"duration":"42"}})", 0, true}};
  // A duration given as the string "42" is not converted: it reads as 0 and the document counts as
  // unreadable. Empty bytes and "null" also read as 0, but without an error.
  for (const auto& c : cases) {
    RecordFile f;
    f.file_data = c.bytes;
    EXPECT_EQ(f.GetDuration(), c.duration) << c.bytes;
    // Starts out set, so the readable cases pass only if GetFileData clears it.
    Error unread = Error::New("stale");
    f.GetFileData(unread);
    EXPECT_EQ(static_cast<bool>(unread), c.unreadable) << c.bytes << ": " << unread.message();
  }
  // A mistyped key does not lose the others, and is told.
  RecordFile f;
  f.file_data = R"({"path":"rec/ab","metadata":"oops","360":{"status":"done"}})";
  Error unread;
  RecordFileData d = f.GetFileData(unread);
  EXPECT_TRUE(unread.Contains("metadata")) << unread.message();
  EXPECT_EQ(d.path, "rec/ab");
  EXPECT_FALSE(d.metadata);
  ASSERT_TRUE(d.renditions.contains("360p"));
  // The strict parser refuses the very bytes from which the lenient one has just saved the path
  // and a status.
  EXPECT_FALSE(ParseRecordFileData(f.file_data));
}

TEST(MetadataTest, ConvertTaskMetadataDecoding) {
  // The upper-case id comes back in lower case, the unknown "extra" key is passed over, and the
  // absent record_file_id reads as nil. The time is turned to UTC: 05:08:57.25 at +01:00 is
  // 04:08:57.25Z.
  auto m = WithMetadata(R"({"record_id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","source":"orvo",
      "s3_data":{"id":"orvo-conferences","path":"rec/ab/video.mp4"},"extra":{"ignored":true},
      "processing":{"date_start":"2026-12-16T05:08:57.25+01:00"}})")
               .ConvertTaskMetadata();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->record_id.str(), "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  EXPECT_TRUE(m->record_file_id.IsNil());
  EXPECT_EQ(m->s3_data.path, "rec/ab/video.mp4");
  EXPECT_EQ(FormatTime(m->processing.date_start), "2026-12-16T04:08:57.25Z");

  // A missing s3_data is no error and leaves both its strings empty; a mistyped one, below, is
  // refused.
  auto empty = WithMetadata(R"({"source":"upload"})").ConvertTaskMetadata();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->s3_data.id, "");
  EXPECT_EQ(empty->s3_data.path, "");

  for (const char* bad : {"{not json", R"({"s3_data":"x"})", "[1,2]"})
    EXPECT_FALSE(WithMetadata(bad).ConvertTaskMetadata()) << bad;
  // The length is judged before the format: "not-a-uuid" has 10 characters, while the other two
  // have the right 36 and fail on a "g" and on an underscore in a hyphen's place.
  struct {
    const char* doc;
    const char* want;
  } bad_ids[] = {
      {R"({"record_id":"not-a-uuid"})", "invalid UUID length: 10"},
      {R"({"record_file_id":"6f9619ff-8b86-d011-b42d-00c04fc964fg"})", "invalid UUID format"},
      {R"({"source_record_id":"6f9619ff-8b86-d011-b42d_00c04fc964ff"})", "invalid UUID format"},
  };
  for (const auto& c : bad_ids) {
    auto m = WithMetadata(c.doc).ConvertTaskMetadata();
    ASSERT_FALSE(m) << c.doc;
    EXPECT_EQ(m.error().message(), c.want) << c.doc;
  }
}

// Times of any four-digit year read and write back as the same instant;
// a 64-bit nanosecond count would reach only 1678-2261.
TEST(TimeTest, AnyYearReadsAndWritesBack) {
  // The 1677 and 2262 rows lie one nanosecond outside what a signed 64-bit nanosecond count from
  // 1970 can hold, at its lower and upper end. An offset is taken off to reach UTC, so midnight of
  // year 1 at +03:00 falls back into year 0000 and must still be written with four digits.
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"0001-01-01T00:00:00+03:00", "0000-12-31T21:00:00Z"},  // the zero time in a local zone
      {"0001-01-01T00:00:00-05:30", "0001-01-01T05:30:00Z"},
      {"1677-09-21T00:12:43.145224191Z", "1677-09-21T00:12:43.145224191Z"},
      {"2262-04-11T23:47:16.854775808Z", "2262-04-11T23:47:16.854775808Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"9999-12-31T23:59:59+01:00", "9999-12-31T22:59:59Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseTime(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().message();
    EXPECT_EQ(FormatTime(*t), c.out) << c.in;
  }
  EXPECT_EQ(*ParseTime("0001-01-01T00:00:00Z"), ZeroTime());
  EXPECT_EQ(UnixSeconds(ZeroTime()), -62'135'596'800);
  // Seconds are rounded down, not towards zero, so the nanoseconds past them stay positive: 0.75 s
  // before the epoch is second -1 plus 250'000'000 ns.
  auto before_epoch = *ParseTime("1969-12-31T23:59:59.25Z");
  EXPECT_EQ(UnixSeconds(before_epoch), -1);
  EXPECT_EQ(NanosPastSecond(before_epoch), 250'000'000);
  // Refused in turn: a signed year, a space-padded year, a day February does not have, a missing
  // zone, and a space in place of the "T".
  for (const char* bad : {"-001-01-01T00:00:00Z", " 999-01-01T00:00:00Z", "2026-02-30T00:00:00Z",
                          "2026-12-16T05:08:57", "2026-12-16 05:08:57Z"})
    EXPECT_FALSE(ParseTime(bad)) << bad;

  auto m = WithMetadata(R"({"processing":{"date_start":"0001-01-01T00:00:00+03:00","date_end":"9999-01-01T00:00:00Z"}})")
               .ConvertTaskMetadata();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_NE(ToJson(*m).find(R"("date_end":"9999-01-01T00:00:00Z")"), std::string::npos) << ToJson(*m);
}

TEST(MetadataTest, EncodedDocumentsDecodeBack) {
  ConvertSubtitlesTaskMetadata m;
  // Random ids, so that finding them equal after the round trip shows they were carried over and
  // not left at a default.
  m.record_id = Uuid::NewRandom();
  m.sfp_request_id = Uuid::NewRandom();
  m.s3_data = {"main", "rec/a.wav"};
  std::string json = ToJson(m);
  EXPECT_EQ(json.find("file_paths"), std::string::npos);  // omitted when empty
  m.file_paths["vtt"] = "rec/a.vtt";
  auto back = WithMetadata(ToJson(m)).ConvertSubtitlesTaskMetadata();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->record_id, m.record_id);
  EXPECT_EQ(back->sfp_request_id, m.sfp_request_id);
  EXPECT_EQ(back->file_paths.at("vtt"), "rec/a.vtt");
  // The date was never set, so it must come back as the zero time.
  EXPECT_EQ(FormatTime(back->processing.date_start), "0001-01-01T00:00:00Z");

  ConvertAudioToSpeechToTextTaskMetadata a;
  a.source = "orvo";
  a.s3_data = {"main", "k"};
  // Unset ids are written out as nil UUIDs, unlike the empty file_paths above, which is omitted.
  EXPECT_EQ(ToJson(a),
            R"({"record_id":"00000000-0000-0000-0000-000000000000","record_file_id":"00000000-0000-0000-0000-000000000000",)"
            R"("source_record_id":"00000000-0000-0000-0000-000000000000","source":"orvo","s3_data":{"id":"main","path":"k"}})");
}

TEST(UuidTest, ParseAndFormat) {
  auto u = Uuid::Parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->str(), "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  for (const char* bad : {"", "6f9619ff8b86d011b42d00c04fc964ff", "6f9619ff-8b86-d011-b42d-00c04fc964fg",
                          "6f9619ff-8b86-d011-b42d_00c04fc964ff"})
    EXPECT_FALSE(Uuid::Parse(bad)) << bad;
  EXPECT_NE(Uuid::NewRandom(), Uuid::NewRandom());
  // Index 14 follows 8 digits, a hyphen, 4 digits and a hyphen: it is the version digit, 4 for a
  // random UUID.
  EXPECT_EQ(Uuid::NewRandom().str()[14], '4');
}

TEST(ErrorTest, WrappingKeepsTextAndCause) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.message(), "<nil>");
  EXPECT_EQ(fmt::format("{}", none), "<nil>");
  // Wrapping no error gives no error, so a result can be wrapped without testing it first.
  EXPECT_FALSE(Error::Wrap("S3 error", none));

  Error root = Error::New("no such key");
  // The same prefix twice is kept twice in the text, while root() and Is() look through both
  // layers to the innermost error.
  Error twice = Error::Wrap("S3 error", Error::Wrap("S3 error", root));
  EXPECT_EQ(twice.message(), "S3 error: S3 error: no such key");
  EXPECT_EQ(twice.root().message(), "no such key");
  EXPECT_TRUE(twice.Is("no such key"));
  // WithCause takes the whole message as given and adds no prefix, so the cause's text has to be
  // put in by the caller.
  Error w = Error::WithCause("validating config: " + root.message(), root);
  EXPECT_EQ(w.cause().message(), "no such key");
}

}  // namespace
}  // namespace castrel
