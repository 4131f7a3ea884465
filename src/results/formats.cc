/*
 * Converts recognition results between JSON text, structs and WEBVTT, and reads a few values out
 * of related texts. Both parsers run inside Decode, which turns JSON exceptions into error
 * results; Str and Entries throw on a wrong type and so depend on being called there. Result
 * documents are built with the ordered JSON type, so the order of assignments in the code is the
 * order of fields in the output. The readers of clock times, protocol type and speaker ids are
 * lenient instead: what they cannot read becomes 0 or is skipped.
 */
#include "results/formats.h"

#include <charconv>
#include <limits>
#include <optional>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/path.h"

namespace castrel {
namespace {

using json = nlohmann::json;           // keys in ascending byte order
using ojson = nlohmann::ordered_json;  // keys in insertion order

ojson UserJson(const User& u) {
  return ojson{{"id", u.id.str()}, {"name", u.name}, {"avatar_http_path", u.avatar_http_path},
               {"initials", u.initials}};
}

ojson EntryJson(const RecognitionEntry& e) {
  ojson o{{"dttm_start", e.start}, {"dttm_end", e.end}, {"text", e.text}};
  if (!e.user_ids.empty()) {
    ojson speakers = ojson::array();
    for (const auto& u : e.user_ids) speakers.push_back(UserJson(u));
    o["speakers"] = std::move(speakers);
  }
  if (!e.emotion_id.empty()) o["emotion_id"] = e.emotion_id;
  return o;
}

// A missing key and an explicit null both read as "". Any other type throws the library's own
// exception type, so that the single handler in Decode catches it.
std::string Str(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  if (!it->is_string()) throw json::type_error::create(302, std::string("\"") + key + "\" is not a string", &j);
  return it->get<std::string>();
}

// All or nothing: one malformed entry or speaker rejects the whole list. A null list reads as an
// empty one, which ParseKafkaJSON relies on.
std::vector<RecognitionEntry> Entries(const json& list) {
  std::vector<RecognitionEntry> out;
  if (list.is_null()) return out;
  if (!list.is_array()) throw json::type_error::create(302, "\"data\" is not a list", &list);
  for (const auto& e : list) {
    if (!e.is_object()) throw json::type_error::create(302, "an entry of \"data\" is not an object", &e);
    RecognitionEntry r{Str(e, "dttm_start"), Str(e, "dttm_end"), Str(e, "text"), {}, Str(e, "emotion_id")};
    if (auto s = e.find("speakers"); s != e.end() && !s->is_null()) {
      if (!s->is_array()) throw json::type_error::create(302, "\"speakers\" is not a list", &e);
      for (const auto& sp : *s) {
        if (!sp.is_object()) throw json::type_error::create(302, "a speaker is not an object", &sp);
        User u;
        const std::string id = Str(sp, "id");
        // A speaker without an id keeps the default Uuid; only a non-empty id that does not parse
        // is an error.
        if (!id.empty()) {
          auto parsed = Uuid::Parse(id);
          if (!parsed) throw json::type_error::create(302, "invalid UUID format", &sp);
          u.id = *parsed;
        }
        u.name = Str(sp, "name");
        u.avatar_http_path = Str(sp, "avatar_http_path");
        u.initials = Str(sp, "initials");
        r.user_ids.push_back(std::move(u));
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Runs `f` on the parsed object and wraps what it returns. The decltype only names the callback's
// return type and calls nothing. Exceptions other than the JSON library's pass through.
template <typename F>
auto Decode(std::string_view text, F&& f) -> Result<decltype(f(json()))> {
  auto j = ParseJson(text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Failf("a recognition result is a JSON object");
  try {
    return f(*j);
  } catch (const json::exception& e) {
    return Failf("{}", e.what());
  }
}

}  // namespace

Result<KelvoJSONFormat> ParseKelvoJSON(std::string_view text) {
  return Decode(text, [](const json& j) {
    KelvoJSONFormat doc;
    // A null list leaves the optional unset, just as a missing key does, so MarshalKelvoJSON
    // writes both as null; an empty array sets it to an empty vector.
    if (auto d = j.find("data"); d != j.end() && !d->is_null()) doc.data = Entries(*d);
    return doc;
  });
}

Result<KafkaJSONFormat> ParseKafkaJSON(std::string_view text) {
  return Decode(text, [](const json& j) {
    KafkaJSONFormat doc;
    if (auto d = j.find("data"); d != j.end()) doc.data = Entries(*d);
    if (auto s = j.find("summary"); s != j.end() && !s->is_null()) {
      if (!s->is_object()) throw json::type_error::create(302, "\"summary\" is not an object", &j);
      // An empty object is stored as "", the same as no summary, so MarshalKafkaJSON leaves the
      // key out. An empty error list below is treated alike.
      if (!s->empty()) doc.summary = s->dump();
    }
    if (auto e = j.find("errors"); e != j.end() && !e->is_null()) {
      if (!e->is_array()) throw json::type_error::create(302, "\"errors\" is not a list", &j);
      if (!e->empty()) doc.errors = e->dump();
    }
    return doc;
  });
}

std::string MarshalKelvoJSON(const KelvoJSONFormat& doc) {
  ojson o = ojson::object();
  if (!doc.data) {
    o["data"] = nullptr;
  } else {
    o["data"] = ojson::array();
    for (const auto& e : *doc.data) o["data"].push_back(EntryJson(e));
  }
  // Bytes that are not valid UTF-8 come out as U+FFFD; with the library's default handler dump
  // would throw on them.
  return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string MarshalKafkaJSON(const KafkaJSONFormat& doc) {
  ojson o = ojson::object();
  // Unlike the kelvo form, an empty list leaves the key out, so a result with no content at all is
  // written as {}.
  if (!doc.data.empty()) {
    o["data"] = ojson::array();
    for (const auto& e : doc.data) o["data"].push_back(EntryJson(e));
  }
  // Both were compact JSON of ours; parsed again only to be embedded.
  if (!doc.summary.empty()) o["summary"] = ojson::parse(json::parse(doc.summary).dump());
  // Parsed straight into the ordered type, so keys keep the order of the text, while the summary
  // passes through the sorting type first. Text that is not JSON throws out of this function.
  if (!doc.errors.empty()) o["errors"] = ojson::parse(doc.errors);
  return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// A clock time as a WEBVTT timestamp takes it, in seconds: hours of two
// digits or more (or none), minutes and seconds of two, each below 60;
// absent for any other text (a line break or a second arrow among them too).
std::optional<std::int64_t> CueSeconds(std::string_view t) {
  // "05:07" becomes "00:05:07" and gives 307. The longer text has eight characters, so the call
  // cannot recurse a second time.
  if (t.size() == 5 && t[2] == ':') return CueSeconds("00:" + std::string(t));  // MM:SS
  const auto colon = t.find(':');
  // Fixes the shape around the first colon: "01:02:03" has it at 2 and a length of 2 + 6 = 8.
  // "100:00:00" passes too, while "1:02:03" fails for its single hour digit.
  if (colon == std::string_view::npos || colon < 2 || t.size() != colon + 6 || t[colon + 3] != ':') return {};
  auto digits = [](std::string_view f) -> std::optional<std::int64_t> {
    std::int64_t v = 0;
    // Needed before from_chars, which would accept a leading minus sign.
    if (f.find_first_not_of("0123456789") != std::string_view::npos) return {};
    auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
    if (ec != std::errc() || p != f.data() + f.size()) return {};
    return v;
  };
  const auto h = digits(t.substr(0, colon)), m = digits(t.substr(colon + 1, 2)), s = digits(t.substr(colon + 4, 2));
  // The limit on hours keeps a whole hour in reserve, so adding up to 59 minutes and 59 seconds
  // cannot overflow.
  if (!h || !m || !s || *m > 59 || *s > 59 || *h > std::numeric_limits<std::int64_t>::max() / 3600 - 1) return {};
  return *h * 3600 + *m * 60 + *s;
}

// The text of one cue on one line: each line break (CR LF, CR or LF) a
// blank, and every "-->" broken by its escaped ">" so that no line of the
// text reads as a timing line; the rest, markup included, as recognised.
std::string CueText(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Of a CR LF pair the CR is skipped and the LF then gives the one blank.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    line += text[i] == '\r' || text[i] == '\n' ? ' ' : text[i];
  }
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    // Skips two characters here and the third through the loop's increment: "a-->b" becomes
    // "a--&gt;b".
    if (line.compare(i, 3, "-->") == 0) {
      out += "--&gt;";
      i += 2;
    } else {
      out += line[i];
    }
  }
  return out;
}

}  // namespace

// Cues whose times do not read as timestamps, or end before they start,
// are left out: a player would drop the whole track or show them anywhere.
std::string VttText(const KafkaJSONFormat& doc) {
  std::string out = "WEBVTT\n";
  for (const auto& e : doc.data) {
    const auto start = CueSeconds(e.start), end = CueSeconds(e.end);
    // Equal times are kept as a cue of no length; only an end before the start is dropped.
    if (!start || !end || *end < *start) continue;
    // The times are copied as they stand, which the checks above make possible: "00:00:01" and
    // "00:00:03" give "00:00:01.000 --> 00:00:03.000".
    out += "\n" + e.start + ".000 --> " + e.end + ".000\n" + CueText(e.text) + "\t\n";
  }
  return out;
}

Error Vtt(const KafkaJSONFormat& doc, const std::string& path) {
  if (Error e = MakeDirectories(DirPath(path))) return e;
  return WriteFile(path, VttText(doc));
}

// "01:02:03" gives 3,600,000 + 120,000 + 3,000 = 3,723,000. Fields are not held below 60 as in
// CueSeconds: "00:75:00" gives 4,500,000.
std::int64_t GetMillisecondsFromSubs(std::string_view clock) {
  std::int64_t fields[3] = {0, 0, 0};
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    // `start` passes the end only once the last field has been used. "10:20" therefore gives 0,
    // while "10:20:" still has an empty third field and gives 37,200,000.
    if (start > clock.size()) return 0;  // fewer than three fields
    size_t end = clock.find(':', start);
    if (end == std::string_view::npos) end = clock.size();
    std::string_view f = clock.substr(start, end - start);
    // from_chars does not accept a plus sign, so one is removed first.
    if (!f.empty() && f.front() == '+') f.remove_prefix(1);
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
    fields[i] = (ec == std::errc() && p == f.data() + f.size() && !f.empty()) ? v : 0;
    start = end + 1;
  }
  // A sum past the range of milliseconds has no reading either.
  std::int64_t h = 0, m = 0, sec = 0, total = 0;
  if (__builtin_mul_overflow(fields[0], 3'600'000, &h) || __builtin_mul_overflow(fields[1], 60'000, &m) ||
      __builtin_mul_overflow(fields[2], 1'000, &sec) || __builtin_add_overflow(h, m, &total) ||
      __builtin_add_overflow(total, sec, &total))
    return 0;
  return total;
}

int GetProtocolType(std::string_view summary_json) {
  auto j = ParseJson(summary_json);
  if (!j || !j->is_object()) return 0;
  auto p = j->find("protocol");
  if (p == j->end() || !p->is_object()) return 0;
  auto t = p->find("type");
  // A number written with a fraction, such as 2.0, is not an integer to the library and gives 0.
  if (t == p->end() || !t->is_number_integer()) return 0;
  return t->get<int>();
}

std::vector<std::string> SpeakerUserIDs(std::string_view speakers_file) {
  std::vector<std::string> ids;
  size_t start = 0;
  // The loop ends because a last line without a line feed sets `start` to one past the size. After
  // a final line feed one empty line is tried, which does not parse and is skipped.
  while (start <= speakers_file.size()) {
    size_t end = speakers_file.find('\n', start);
    if (end == std::string_view::npos) end = speakers_file.size();
    auto line = ParseJson(speakers_file.substr(start, end - start));
    start = end + 1;
    if (!line || !line->is_object()) continue;
    auto id = line->find("user_id");
    if (id == line->end() || !id->is_string()) continue;
    const std::string text = id->get<std::string>();
    if (std::find(ids.begin(), ids.end(), text) == ids.end()) ids.push_back(text);
  }
  return ids;
}

std::string MarshalSpeakersMap(const std::map<std::string, std::string>& names) {
  // Made an object explicitly so that an empty map is written as {} and not null.
  json o = json::object();
  for (const auto& [id, name] : names) o[id] = name;
  return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string MarshalUser(const User& u) { return UserJson(u).dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace castrel
