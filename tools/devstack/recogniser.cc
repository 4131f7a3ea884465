/*
 * Turns audio into timed text entries, on a queue or directly, and serves the job list and the
 * canned switch over HTTP. A submitted job waits for the single worker thread, which takes the
 * fixed answer or downloads the object, converts it with ffmpeg, runs the recogniser and parses
 * its word timings into utterances, then entries. JSON helpers render those entries as result
 * documents. One mutex guards the queue, the switch, the stop flag and the job list; it is not
 * held while a job or its callback runs, so a callback may call back into the recogniser.
 */
#include "devstack/recogniser.h"

#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sstream>

#include <fmt/format.h>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "devstack/recognition_topics.h"
#include "storage/s3_client.h"

namespace castrel::devstack {

using nlohmann::json;

namespace {

constexpr std::size_t kKeptJobs = 200;
constexpr std::int64_t kBytesPerSecond = 16000 * 2;  // 16 kHz mono 16-bit, what the recogniser reads

// "read(2)" is the second pronunciation of "read".
std::string WithoutVariant(std::string word) {
  // "read(2)" has its parenthesis at index 4 and is cut to "read". A word that begins with a
  // parenthesis stays whole, as cutting it would leave nothing.
  auto paren = word.find('(');
  if (paren != std::string::npos && paren > 0 && word.back() == ')') word.resize(paren);
  return word;
}

// Sentence markers, silences and noise fillers: <s>, </s>, <sil>, [NOISE], ++UH++.
bool IsFiller(const std::string& word) {
  return word.empty() || word.front() == '<' || word.front() == '[' || word.starts_with("++");
}

// A private directory for one recognition below `parent`.
Result<std::string> MakeJobDir(const std::string& parent) { return MakeTempDirectory(parent, "castrel-recognise-"); }

}  // namespace

std::vector<std::vector<RecognisedWord>> ParseRecognition(std::string_view output) {
  // Each utterance is a line of its words, then one line per word:
  // "word start end confidence", the utterance framed by <s> and </s>.
  std::vector<std::vector<RecognisedWord>> utterances;
  std::vector<RecognisedWord> current;
  std::istringstream in{std::string(output)};
  std::string line;
  auto close = [&] {
    // Runs of fillers alone yield no utterance. The clear() after the move gives the next
    // utterance a known empty vector.
    if (!current.empty()) utterances.push_back(std::move(current));
    current.clear();
  };
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string word, rest;
    double start = 0, end = 0, confidence = 0;
    // Exactly one word and three numbers pass: "hello 0.5 0.9 0.99" is kept, while the text line
    // "hello world" fails at the first number. A fifth field, a negative start or an end before
    // the start also drops the line.
    if (!(fields >> word >> start >> end >> confidence) || (fields >> rest) || end < start || start < 0) continue;
    // Both markers close the utterance, so one that lacks its </s> still ends at the next <s>.
    if (word == "<s>") close();
    if (word == "</s>") close();
    if (IsFiller(word)) continue;
    current.push_back({WithoutVariant(word), start, end});
  }
  close();
  return utterances;
}

std::vector<SpeechEntry> SplitEntries(const std::vector<std::vector<RecognisedWord>>& utterances,
                                      EntryLimits limits) {
  std::vector<SpeechEntry> entries;
  for (const auto& words : utterances) {
    std::size_t first = 0;
    // The index runs one past the last word to flush the final entry, so the size test must come
    // first: the later ones read words[i]. With 13 closely spaced short words and a limit of 12,
    // the cuts fall at i = 12 and i = 13. An entry holds at least one word, even one longer than
    // max_seconds.
    for (std::size_t i = 1; i <= words.size(); ++i) {
      bool cut = i == words.size() || i - first >= limits.max_words ||
                 words[i].end - words[first].start > limits.max_seconds ||
                 words[i].start - words[i - 1].end >= limits.max_gap;
      if (!cut) continue;
      SpeechEntry e;
      e.start_ms = std::llround(words[first].start * 1000);
      e.end_ms = std::llround(words[i - 1].end * 1000);
      for (std::size_t w = first; w < i; ++w) e.text += (w > first ? " " : "") + words[w].text;
      entries.push_back(std::move(e));
      first = i;
    }
  }
  return entries;
}

std::string ClockTime(std::int64_t ms) {
  // Negative times count as zero. 3725900 ms becomes 3725 s and prints as 01:02:05; hours do not
  // wrap at 24.
  const std::int64_t s = ms < 0 ? 0 : ms / 1000;
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

json EntriesJson(const std::vector<SpeechEntry>& entries) {
  json out = json::array();
  for (const auto& e : entries) {
    // Rounds up to a whole second: 2100 gives 3000, while 2000 stays 2000.
    std::int64_t end = (e.end_ms + 999) / 1000 * 1000;
    // A word may start and end at the same instant. With both at 2000 ms the end is moved to 3000,
    // so the cue lasts at least one second.
    if (end / 1000 <= e.start_ms / 1000) end = (e.start_ms / 1000 + 1) * 1000;
    out.push_back({{"dttm_start", ClockTime(e.start_ms)}, {"dttm_end", ClockTime(end)}, {"text", e.text}});
  }
  return out;
}

json SummaryJson(const std::vector<SpeechEntry>& entries) {
  std::string text;
  std::size_t words = 0;
  for (const auto& e : entries) {
    text += (text.empty() ? "" : " ") + e.text;
    // Words within an entry are joined by single spaces, so "hello world", with one space, counts
    // as 2.
    words += 1 + std::count(e.text.begin(), e.text.end(), ' ');
  }
  return {{"protocol", {{"type", 1}}}, {"text", text}, {"words", words}};
}

std::vector<SpeechEntry> CannedEntries() {
  return {{0, 2000, "hello world"}, {2000, 5000, "this is the canned answer of the local recogniser"}};
}

Recogniser::Recogniser(RecogniserOptions options, std::shared_ptr<S3Client> store)
    : options_(std::move(options)), store_(std::move(store)), canned_(options_.canned) {
  // Started in the constructor body, when the members that Run() uses are already initialised.
  thread_ = std::thread([this] { Run(); });
}

Recogniser::~Recogniser() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex so that the worker cannot miss it between testing its wait condition and
    // going to sleep. Jobs cleared here never get their callback.
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  thread_.join();
}

void Recogniser::Submit(std::string source, std::string key, Done done) {
  {
    std::lock_guard lock(mu_);
    const std::uint64_t id = next_id_++;
    // The list entry copies source and key, so it has to be built before they are moved into the
    // queue.
    jobs_.push_back({{"id", id}, {"source", source}, {"key", key}, {"state", "queued"}});
    // The oldest entry goes first, whatever its state. If its job is still queued it runs all the
    // same, and Note() then finds no entry to update.
    if (jobs_.size() > kKeptJobs) jobs_.erase(jobs_.begin());
    queue_.push_back({id, std::move(source), std::move(key), std::move(done)});
  }
  wake_.notify_one();
}

void Recogniser::SetCanned(bool canned) {
  std::lock_guard lock(mu_);
  canned_ = canned;
}

bool Recogniser::canned() {
  std::lock_guard lock(mu_);
  return canned_;
}

json Recogniser::Snapshot() {
  std::lock_guard lock(mu_);
  return {{"canned", canned_},
          {"store", store_ ? store_->Endpoint() + "/" + store_->BucketName() : ""},
          {"recogniser", options_.recogniser},
          {"jobs", jobs_}};
}

void Recogniser::Note(std::uint64_t id, const std::string& state, const RecognitionOutcome* outcome) {
  std::lock_guard lock(mu_);
  for (auto& j : jobs_) {
    if (j["id"] != id) continue;
    j["state"] = state;
    if (outcome && outcome->err) j["error"] = outcome->err.message();
    if (outcome && !outcome->err) j["entries"] = EntriesJson(outcome->entries);
  }
}

void Recogniser::Run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    Note(job.id, "running", nullptr);
    RecognitionOutcome outcome;
    // The switch is read as each job starts, so changing it affects jobs already queued but not
    // the running one.
    if (canned()) {
      outcome.entries = CannedEntries();
    } else {
      if (auto dir = MakeJobDir(options_.work_dir); !dir) {
        outcome.err = dir.error();
      } else {
        // The guard's scope ends before the callback, which therefore gets entries in memory and
        // no files.
        RemoveTreeOnExit remove(*dir);
        outcome = Fetch(job.key, *dir);
      }
    }
    // Noted before the callback, so a snapshot taken from there already shows the final state.
    Note(job.id, outcome.err ? "failed" : "done", &outcome);
    if (job.done) job.done(outcome);
  }
}

RecognitionOutcome Recogniser::Fetch(const std::string& key, const std::string& dir) {
  RecognitionOutcome out;
  if (!store_) {
    out.err = Error::New("no speech store configured");
    return out;
  }
  const std::string local = dir + "/input.wav";
  auto ctx = Context::Background().WithTimeout(options_.max_run);
  auto body = store_->GetObject(ctx, key);
  if (!body) {
    out.err = Error::Wrap(fmt::format("fetching {}", key), body.error());
    return out;
  }
  auto file = FileWriter::Create(local);
  if (!file) {
    out.err = file.error();
    return out;
  }
  auto copied = Copy(**body, **file);
  // Lets go of the writer before ffmpeg opens the same file.
  file->reset();
  if (!copied) {
    out.err = Error::Wrap(fmt::format("fetching {}", key), copied.error());
    return out;
  }
  return Recognise(local, dir);
}

RecognitionOutcome Recogniser::RecogniseFile(const std::string& wav) {
  // This path bypasses the queue and the job list, so it can overlap a queued job; separate
  // directories keep their speech.wav files apart.
  if (canned()) return {CannedEntries(), {}};
  auto dir = MakeJobDir(options_.work_dir);
  if (!dir) return {{}, dir.error()};
  RemoveTreeOnExit remove(*dir);
  return Recognise(wav, *dir);
}

RecognitionOutcome Recogniser::Recognise(const std::string& input, const std::string& dir) {
  RecognitionOutcome out;
  // Whatever the package holds, the recogniser reads 16 kHz mono 16-bit PCM.
  const std::string wav = dir + "/speech.wav";
  CommandOptions quiet;
  quiet.collect_output = false;
  // The length of the audio is measured on this step's output, so ffmpeg itself runs under the
  // whole max_run.
  auto run = RunProgram(Context::Background().WithTimeout(options_.max_run),
                        {options_.ffmpeg, "-nostdin", "-v", "error", "-y", "-i", input, "-vn", "-ar", "16000", "-ac",
                         "1", "-c:a", "pcm_s16le", "-f", "wav", wav},
                        quiet);
  if (run.err) {
    out.err = Error::Wrap("the audio is not readable (ffmpeg)", run.err);
    return out;
  }
  struct stat st {};
  // A 60 s clip is about 1920000 bytes, which allows 30 + 4 * 60 = 270 s. With the default max_run
  // of 600 s the cap takes over from 143 s of audio. If stat fails, the bound is 30 s.
  const std::int64_t seconds = ::stat(wav.c_str(), &st) == 0 ? st.st_size / kBytesPerSecond : 0;
  const auto bound = std::min<std::chrono::seconds>(options_.max_run, std::chrono::seconds(30 + 4 * seconds));
  run = RunProgram(Context::Background().WithTimeout(bound),
                   {options_.recogniser, "-infile", wav, "-time", "yes", "-logfn", "/dev/null"});
  if (run.err) {
    out.err = Error::Wrap(fmt::format("recognising speech ({})", options_.recogniser), run.err);
    return out;
  }
  out.entries = SplitEntries(ParseRecognition(run.output), options_.limits);
  return out;
}

Error PutText(S3Client& store, const std::string& key, const std::string& text) {
  struct TextReader final : Reader {
    std::string_view left;
    Result<size_t> Read(std::span<char> buf) override {
      // Hands out the text piece by piece and returns 0 once nothing is left. The view borrows
      // `text`, which outlives the upload call.
      const size_t n = std::min(buf.size(), left.size());
      std::copy_n(left.data(), n, buf.data());
      left.remove_prefix(n);
      return n;
    }
  } body;
  body.left = text;
  auto put = store.PutObject(Context::Background().WithTimeout(std::chrono::seconds(30)), key, body,
                             static_cast<long long>(text.size()), "application/json");
  return put ? Error() : Error::Wrap(fmt::format("storing {}", key), put.error());
}

void AddRecogniserRoutes(httplib::Server& control, Recogniser* recogniser, RecognitionTopics* topics) {
  auto answer = [](httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(2) + "\n", "application/json");
  };
  // The handlers copy the raw pointers, so the recogniser and the topics must outlive the server's
  // use of these routes.
  control.Get("/recogniser", [=](const httplib::Request&, httplib::Response& res) {
    json snap = recogniser->Snapshot();
    if (topics) snap["kafka"] = topics->Snapshot();
    answer(res, 200, snap);
  });
  control.Post("/recogniser", [=](const httplib::Request& req, httplib::Response& res) {
    // With exceptions off, malformed JSON yields a discarded value, which is not an object and so
    // gets the 400 answer.
    json b = json::parse(req.body, nullptr, false);
    if (!b.is_object() || !b.value("canned", json()).is_boolean())
      return answer(res, 400, {{"error", "want {\"canned\": true|false}"}});
    recogniser->SetCanned(b["canned"].get<bool>());
    answer(res, 200, {{"canned", recogniser->canned()}});
  });
}

}  // namespace castrel::devstack
