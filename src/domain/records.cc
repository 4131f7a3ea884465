/*
 * Converts task metadata and file-data documents between C++ values and JSON text, and moments
 * between a 128-bit nanosecond count and RFC 3339 text. Reading goes from the parsed text to small
 * getters, one per value type, that write into the struct being filled. The metadata decoders give
 * up the whole result on an error, while the file-data decoder reads on and keeps what it could.
 * Writing builds ordered objects, so keys come out in the order the code inserts them, and ends in
 * one shared Dump. Apart from constants, the functions share no state.
 */
#include "domain/records.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/time_text.h"

namespace castrel {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Decoding helpers: absent or null keys leave the zero value; a value of the
// wrong type is an error, as a strict JSON decoder reports it.
Error TypeError(std::string_view key, std::string_view want) {
  return Error::Format("json: cannot unmarshal into field \"{}\" of type {}", key, want);
}

Error GetString(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return TypeError(key, "string");
  out = it->get<std::string>();
  return {};
}

Error GetBool(const json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean()) return TypeError(key, "bool");
  out = it->get<bool>();
  return {};
}

Error GetInt(const json& j, const char* key, long long& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // The JSON library stores 5.0 or 5e3 as floating point, so such a value is refused even though
  // it is a whole number.
  if (!it->is_number_integer()) return TypeError(key, "int64");
  out = it->get<long long>();
  return {};
}

Error GetUuid(const json& j, const char* key, Uuid& out) {
  std::string s;
  if (auto err = GetString(j, key, s)) return err;
  // GetString succeeds with s empty both for an absent key and for "", so presence is tested
  // again: an absent or null key leaves `out` alone, while "" goes on to the parser. The find must
  // come first, since operator[] on a const object requires the key to exist.
  if (j.find(key) == j.end() || j[key].is_null()) return {};
  auto u = Uuid::Parse(s);
  // The wording depends on the length: a text of 36 characters has the wrong format, and for any
  // other the length itself is reported.
  if (!u) return s.size() == 36 ? Error::New("invalid UUID format") : Error::Format("invalid UUID length: {}", s.size());
  out = *u;
  return {};
}

Error GetTime(const json& j, const char* key, Time& out) {
  std::string s;
  if (auto err = GetString(j, key, s)) return err;
  // As in GetUuid, only an absent or null key is skipped. A present "" reaches ParseTime and fails
  // there, being shorter than a date and time.
  if (j.find(key) == j.end() || j[key].is_null()) return {};
  auto t = ParseTime(s);
  if (!t) return t.error();
  out = *t;
  return {};
}

Error GetS3Data(const json& j, const char* key, S3Data& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_object()) return TypeError(key, "S3Data");
  // `id` is already stored when `path` turns out to be mistyped, so `out` may be half filled on
  // error.
  if (auto err = GetString(*it, "id", out.id)) return err;
  return GetString(*it, "path", out.path);
}

Error GetProcessing(const json& j, const char* key, Processing& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_object()) return TypeError(key, "Processing");
  // The braced list is evaluated in full, left to right, before the loop starts. All four getters
  // therefore run even if the first fails, and the error returned is the first in list order, not
  // the only one there may be.
  for (Error e : {GetTime(*it, "date_start", out.date_start), GetTime(*it, "date_end", out.date_end),
                  GetString(*it, "node_ip", out.node_ip), GetTime(*it, "source_created_at", out.source_created_at)})
    if (e) return e;
  return {};
}

// The keys every task metadata document shares.
Error GetCommon(const json& j, Uuid& record_id, Uuid& record_file_id, Uuid& source_record_id, std::string& source,
                S3Data& s3_data) {
  // As in GetProcessing, every getter runs before the first error is picked, so a bad record_id
  // does not stop the later fields from being filled.
  for (Error e : {GetUuid(j, "record_id", record_id), GetUuid(j, "record_file_id", record_file_id),
                  GetUuid(j, "source_record_id", source_record_id), GetString(j, "source", source),
                  GetS3Data(j, "s3_data", s3_data)})
    if (e) return e;
  return {};
}

template <typename Fn>
Error DecodeDocument(std::string_view text, Fn decode) {
  auto j = ParseJson(text);
  if (!j) return j.error();
  // Looking up a key in an array or a number just finds nothing, so without this test such a text
  // would decode as a document with every key absent. JSON null is refused here as well.
  if (!j->is_object()) return Error::New("json: cannot unmarshal non-object into metadata document");
  return decode(*j);
}

// The JSON library turns a braced list into an object when each element is a pair starting with a
// string; any other element would make the whole list an array.
ojson S3DataJson(const S3Data& d) { return ojson{{"id", d.id}, {"path", d.path}}; }
ojson ProcessingJson(const Processing& p) {
  return ojson{{"date_start", FormatTime(p.date_start)},
               {"date_end", FormatTime(p.date_end)},
               {"node_ip", p.node_ip},
               {"source_created_at", FormatTime(p.source_created_at)}};
}

std::string Dump(const ojson& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

ojson ResolutionJson(const ResolutionStatus& r) {
  // Started as an object, so a status with both fields empty is written as {} and not as null.
  ojson o = ojson::object();
  if (!r.status.empty()) o["status"] = r.status;
  if (!r.error.empty()) o["error"] = r.error;
  return o;
}

ojson MetadataJson(const RecordFileDataMetadata& m) {
  ojson o = ojson::object();
  // Zero is left out like an empty string. The decoder gives an absent number the value 0, so the
  // value survives the round trip.
  if (m.size) o["size"] = m.size;
  if (m.duration) o["duration"] = m.duration;
  if (!m.file_name.empty()) o["file_name"] = m.file_name;
  if (!m.mime_type.empty()) o["mime_type"] = m.mime_type;
  return o;
}

// In the list's order, whatever order the statuses were set in.
void AddResolutions(ojson& o, const RecordFileData& d) {
  for (const auto& [profile, key] : kRenditionStatusKeys)
    if (auto it = d.renditions.find(profile); it != d.renditions.end()) o[std::string(key)] = ResolutionJson(it->second);
}

// Decodes what it can; returns the first type error met (a strict decoder
// would report it) while keeping the other keys.
Error DecodeFileData(const json& j, RecordFileData& d) {
  Error first;
  // The getter runs before `keep` is called, so each key is tried whatever failed earlier. If
  // "path" is a number and "protocol_type" a string, the error about "path" is returned and the
  // remaining keys are still decoded.
  auto keep = [&](Error e) {
    if (e && !first) first = e;
  };
  keep(GetString(j, "source_s3_id", d.source_s3_id));
  keep(GetString(j, "source_file_path", d.source_file_path));
  keep(GetString(j, "s3_id", d.s3_id));
  keep(GetString(j, "path", d.path));
  keep(GetString(j, "m3u8_path", d.m3u8_path));
  keep(GetString(j, "subtitles", d.subtitles));
  keep(GetString(j, "subtitles_json", d.subtitles_json));
  keep(GetString(j, "summary", d.summary));
  keep(GetString(j, "sprites", d.sprites));
  keep(GetString(j, "hls_status", d.hls_status));
  keep(GetBool(j, "is_source_encrypted", d.is_source_encrypted));
  keep(GetInt(j, "protocol_type", d.protocol_type));
  if (auto it = j.find("metadata"); it != j.end() && !it->is_null()) {
    if (it->is_object()) {
      RecordFileDataMetadata m;
      keep(GetInt(*it, "size", m.size));
      keep(GetInt(*it, "duration", m.duration));
      keep(GetString(*it, "file_name", m.file_name));
      keep(GetString(*it, "mime_type", m.mime_type));
      // Set even when one of its fields was mistyped, with that field at its zero value.
      // "metadata": {} thus gives a present but empty metadata, unlike an absent key, which leaves
      // the optional unset.
      d.metadata = m;
    } else {
      keep(TypeError("metadata", "RecordFileDataMetadata"));
    }
  }
  // Looks up only the listed keys; a status under any other key is dropped and will be missing
  // when the document is written again.
  for (const auto& [profile, key] : kRenditionStatusKeys) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_object()) {
      keep(TypeError(key, "Resolution"));
      continue;
    }
    ResolutionStatus r;
    keep(GetString(*it, "status", r.status));
    keep(GetString(*it, "error", r.error));
    // The entry is stored even if its status or error was mistyped, and under the profile name
    // ("360p"), not the document key ("360").
    d.renditions.insert_or_assign(std::string(profile), r);
  }
  return first;
}

}  // namespace

// 719,162 days lie between 0001-01-01 and 1970-01-01; times 86,400 seconds that gives this count.
Time ZeroTime() { return TimeFromUnix(-62'135'596'800, 0); }

std::int64_t UnixSeconds(Time t) {
  // Floor, not a plain cast, which would round toward zero: half a second before the epoch is
  // second -1 with 500,000,000 nanoseconds past it.
  return static_cast<std::int64_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

int NanosPastSecond(Time t) {
  // Subtracting the same floor keeps the result within 0 to 999,999,999 for moments before the
  // epoch too, so it always fits UnixSeconds.
  return static_cast<int>((t - std::chrono::floor<std::chrono::seconds>(t)).count());
}

Time TimeFromUnix(std::int64_t unix_seconds, std::int64_t nanos) {
  // The cast must come before the multiplication. For the zero time the product is about -6.2e19,
  // beyond the 64-bit limit of about 9.2e18.
  return Time(Time::duration(static_cast<TimeTicks>(unix_seconds) * 1'000'000'000 + nanos));
}

std::string FormatTime(Time t) { return Rfc3339NanoText(UnixSeconds(t), NanosPastSecond(t)); }

Result<Time> ParseTime(std::string_view text) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  char tail[64] = {0};
  // Fixed digit fields: sscanf alone would take signs and blanks ("-001", " 12").
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  bool shaped = text.size() >= kShape.size();
  for (size_t k = 0; shaped && k < kShape.size(); ++k)
    shaped = kShape[k] == 'd' ? std::isdigit(static_cast<unsigned char>(text[k])) != 0 : text[k] == kShape[k];
  std::string s(text);
  // Six conversions are enough because the tail may be missing; that case is refused further down
  // as a missing zone. The width 63 leaves room in `tail` for the terminating zero.
  if (!shaped || std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%63s", &y, &mo, &d, &h, &mi, &sec, tail) < 6)
    return Failf("parsing time \"{}\" as RFC 3339: cannot parse", text);
  std::string rest = tail;
  long long nanos = 0;
  size_t i = 0;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    int digits = 0;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) {
      // Digits past the ninth are stepped over and so cut off, not rounded: ".1234567899" gives
      // 123,456,789.
      if (digits < 9) {
        nanos = nanos * 10 + (rest[i] - '0');
        ++digits;
      }
      ++i;
    }
    // Pads the fraction to nine digits: ".5" is read as 5 and becomes 500,000,000 after eight more
    // multiplications.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  long long offset = 0;
  if (i < rest.size() && (rest[i] == 'Z' || rest[i] == 'z')) {
    ++i;
  } else if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) {
    int oh = 0, om = 0;
    if (std::sscanf(rest.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2)
      return Failf("parsing time \"{}\" as RFC 3339: bad zone", text);
    offset = (oh * 3600LL + om * 60LL) * (rest[i] == '+' ? 1 : -1);
    // Skips the sign and the five characters of "hh:mm". A shorter zone such as "+3:00" also
    // scans, but leaves i past the end, and the length test below refuses it.
    i += 6;
  } else {
    return Failf("parsing time \"{}\" as RFC 3339: missing zone", text);
  }
  if (i != rest.size()) return Failf("parsing time \"{}\" as RFC 3339: extra text", text);
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() knows the month lengths and leap years, so 31 April fails. Second 60 is let through for
  // leap seconds, and the sum below carries it into the next minute: 23:59:60 becomes 00:00:00 of
  // the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return Failf("parsing time \"{}\": out of range", text);
  const std::int64_t unix_seconds = sys_days{ymd}.time_since_epoch().count() * 86'400LL + h * 3'600LL + mi * 60LL + sec;
  // Local time minus its offset is UTC: 12:00:00+03:00 becomes 09:00:00.
  return TimeFromUnix(unix_seconds - offset, nanos);
}

std::string ToJson(const ConvertTaskMetadata& m) {
  // Made an array explicitly, so that a task without qualities is written with [] and not null.
  ojson q = ojson::array();
  for (const auto& x : m.qualities) q.push_back(ojson{{"status", x.status}, {"quality", x.quality}, {"error", x.error}});
  return Dump(ojson{{"record_id", m.record_id.str()},
                    {"record_file_id", m.record_file_id.str()},
                    {"source_record_id", m.source_record_id.str()},
                    {"source", m.source},
                    {"s3_data", S3DataJson(m.s3_data)},
                    {"qualities", q},
                    {"processing", ProcessingJson(m.processing)}});
}

std::string ToJson(const ConvertAudioToSpeechToTextTaskMetadata& m) {
  return Dump(ojson{{"record_id", m.record_id.str()},
                    {"record_file_id", m.record_file_id.str()},
                    {"source_record_id", m.source_record_id.str()},
                    {"source", m.source},
                    {"s3_data", S3DataJson(m.s3_data)}});
}

std::string ToJson(const ConvertSubtitlesTaskMetadata& m) {
  ojson o{{"record_id", m.record_id.str()},
          {"source_record_id", m.source_record_id.str()},
          {"record_file_id", m.record_file_id.str()},
          {"source", m.source},
          {"s3_data", S3DataJson(m.s3_data)},
          {"processing", ProcessingJson(m.processing)}};
  // Added after the initial keys and before sfp_request_id, because insertion order is output
  // order. Moving sfp_request_id into the list above would change the document's key order.
  if (!m.file_paths.empty()) o["file_paths"] = m.file_paths;
  o["sfp_request_id"] = m.sfp_request_id.str();
  return Dump(o);
}

std::string ToJson(const ConvertSubtitlesSummarizationTaskMetadata& m) {
  return Dump(ojson{{"record_id", m.record_id.str()},
                    {"source_record_id", m.source_record_id.str()},
                    {"record_file_id", m.record_file_id.str()},
                    {"source", m.source},
                    {"s3_data", S3DataJson(m.s3_data)},
                    {"processing", ProcessingJson(m.processing)},
                    {"sfp_request_id", m.sfp_request_id.str()}});
}

namespace {

// Decodes a metadata document: the shared keys, then the document's own.
template <typename M, typename Extra>
Result<M> DecodeMetadata(std::string_view text, Extra extra) {
  // Filled in place but returned only if both the shared and the document's own keys decode, so a
  // caller gets no half-read document.
  M m;
  Error err = DecodeDocument(text, [&](const json& j) -> Error {
    // The shared keys go first, so when both groups hold an error the shared one is reported.
    if (Error e = GetCommon(j, m.record_id, m.record_file_id, m.source_record_id, m.source, m.s3_data)) return e;
    return extra(j, m);
  });
  if (err) return Fail(err);
  return m;
}

// The processing record and the SFP request id of the subtitle documents.
template <typename M>
Error GetSubtitleKeys(const json& j, M& m) {
  if (Error e = GetProcessing(j, "processing", m.processing)) return e;
  return GetUuid(j, "sfp_request_id", m.sfp_request_id);
}

}  // namespace

Result<ConvertTaskMetadata> CustomTask::ConvertTaskMetadata() const {
  // Inside the member function its own name hides the struct of the same name, so the struct has
  // to be written with castrel::. The return type comes before the class scope is entered and
  // needs no prefix.
  return DecodeMetadata<castrel::ConvertTaskMetadata>(metadata, [](const json& j, auto& m) -> castrel::Error {
    if (castrel::Error e = GetProcessing(j, "processing", m.processing)) return e;
    auto it = j.find("qualities");
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_array()) return TypeError("qualities", "[]Quality");
    for (const auto& q : *it) {
      // A null list means no qualities, but a null element inside the list is not an object and
      // fails the whole document.
      if (!q.is_object()) return TypeError("qualities", "Quality");
      Quality x;
      for (castrel::Error e :
           {GetString(q, "status", x.status), GetString(q, "quality", x.quality), GetString(q, "error", x.error)})
        if (e) return e;
      m.qualities.push_back(x);
    }
    return {};
  });
}

Result<ConvertAudioToSpeechToTextTaskMetadata> CustomTask::ConvertAudioToSpeechToTextTaskMetadata() const {
  // This document has no keys beyond the shared ones, so the extra step has nothing to read.
  return DecodeMetadata<castrel::ConvertAudioToSpeechToTextTaskMetadata>(
      metadata, [](const json&, auto&) -> castrel::Error { return {}; });
}

Result<ConvertSubtitlesTaskMetadata> CustomTask::ConvertSubtitlesTaskMetadata() const {
  return DecodeMetadata<castrel::ConvertSubtitlesTaskMetadata>(metadata, [](const json& j, auto& m) -> castrel::Error {
    if (castrel::Error e = GetSubtitleKeys(j, m)) return e;
    auto it = j.find("file_paths");
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_object()) return TypeError("file_paths", "map[string]string");
    for (const auto& [k, v] : it->items()) {
      // Null is refused as a path value, although a null file_paths as a whole counts as absent.
      if (!v.is_string()) return TypeError("file_paths", "string");
      m.file_paths[k] = v.template get<std::string>();
    }
    return {};
  });
}

Result<ConvertSubtitlesSummarizationTaskMetadata> CustomTask::ConvertSubtitlesSummarizationTaskMetadata() const {
  return DecodeMetadata<castrel::ConvertSubtitlesSummarizationTaskMetadata>(
      metadata, [](const json& j, auto& m) -> castrel::Error { return GetSubtitleKeys(j, m); });
}

std::string RecordFileData::Marshal() const {
  ojson o = ojson::object();
  // An empty string gets no key, and the decoder leaves an absent key empty, so leaving it out
  // loses nothing.
  auto str = [&](const char* k, const std::string& v) {
    if (!v.empty()) o[k] = v;
  };
  str("source_s3_id", source_s3_id);
  str("source_file_path", source_file_path);
  str("s3_id", s3_id);
  str("path", path);
  str("m3u8_path", m3u8_path);
  str("subtitles", subtitles);
  str("subtitles_json", subtitles_json);
  str("summary", summary);
  str("sprites", sprites);
  str("hls_status", hls_status);
  if (is_source_encrypted) o["is_source_encrypted"] = true;
  if (protocol_type) o["protocol_type"] = protocol_type;
  // Tests whether metadata is set, not whether it holds anything: set but all empty, it is written
  // as {}.
  if (metadata) o["metadata"] = MetadataJson(*metadata);
  AddResolutions(o, *this);
  return Dump(o);
}

std::string RecordFileData::MarshalMetadata() const {
  ojson o = ojson::object();
  // Without metadata the result is "{}", still a valid document.
  if (metadata) o["metadata"] = MetadataJson(*metadata);
  return Dump(o);
}

std::string RecordFileData::MarshalSourceEncryption() const {
  ojson o = ojson::object();
  // A false flag produces no key, so this text cannot tell "not encrypted" from "not stated".
  if (is_source_encrypted) o["is_source_encrypted"] = true;
  if (metadata) o["metadata"] = MetadataJson(*metadata);
  return Dump(o);
}

std::string RecordFileData::MarshalResolutions() const {
  ojson o = ojson::object();
  AddResolutions(o, *this);
  return Dump(o);
}

Result<RecordFileData> ParseRecordFileData(std::string_view text) {
  RecordFileData d;
  Error err = DecodeDocument(text, [&](const json& j) { return DecodeFileData(j, d); });
  // DecodeFileData may have filled much of d, but a single mistyped key discards it all here.
  // GetFileData is the variant that returns the partial result.
  if (err) return Fail(err);
  return d;
}

RecordFileData RecordFile::GetFileData(Error& error) const {
  RecordFileData d;
  // Cleared first, so an error left in the caller's variable by an earlier call does not survive a
  // successful one.
  error = {};
  if (file_data.empty()) return d;  // a record file without a document yet
  // Does not go through DecodeDocument, which refuses JSON null; here null counts as an empty
  // document without error. In each failing case d is still returned with whatever was decoded.
  auto j = ParseJson(file_data);
  if (!j)
    error = j.error();
  else if (j->is_object())
    error = DecodeFileData(*j, d);
  else if (!j->is_null())
    error = Error::New("json: cannot unmarshal non-object into record file data");
  return d;
}

long long RecordFile::GetDuration() const {
  Error unread;  // an unreadable duration reads as none
  auto d = GetFileData(unread);
  // The error is dropped, so a mistyped key elsewhere in the document does not hide a readable
  // duration. Broken JSON or absent metadata gives 0, the same as a stored duration of 0.
  return d.metadata ? d.metadata->duration : 0;
}

}  // namespace castrel
