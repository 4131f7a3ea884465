// The speech recogniser behind the local stack's recognition back ends: it
// fetches a package's WAV from the speech store (signed S3 requests, as the
// real back end does), normalises it with ffmpeg, recognises it with CMU
// PocketSphinx and splits the words into timed entries. Both programs run as
// children with their own arguments, each bounded in time.
//
// Work is queued to one thread (recognition takes a core); a finished job
// calls back on that thread. A canned switch answers a fixed result instead,
// without fetching or recognising anything, for fast tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace httplib {
class Server;
}

namespace castrel {
class S3Client;
}

namespace castrel::devstack {

struct RecognisedWord {
  std::string text;
  double start = 0, end = 0;  // seconds from the beginning of the clip
};

// One result entry: whole-second clock times as the result documents carry them.
struct SpeechEntry {
  std::int64_t start_ms = 0, end_ms = 0;
  std::string text;
};

// The utterances of a recogniser run (its word-timing output), fillers,
// silences and pronunciation variants ("read(2)") left out.
std::vector<std::vector<RecognisedWord>> ParseRecognition(std::string_view output);

// Entries of at most `max_words` words and `max_seconds` each; a pause of
// `max_gap` seconds or more between words also starts a new entry.
struct EntryLimits {
  std::size_t max_words = 12;
  double max_seconds = 7;
  double max_gap = 0.8;
};
std::vector<SpeechEntry> SplitEntries(const std::vector<std::vector<RecognisedWord>>& utterances,
                                      EntryLimits limits = {});

// HH:MM:SS of a time in milliseconds, cut down to the second.
std::string ClockTime(std::int64_t ms);
// [{"dttm_start", "dttm_end", "text"}...]: the start cut down to the second,
// the end rounded up (and after the start), so every word stays inside its cue.
nlohmann::json EntriesJson(const std::vector<SpeechEntry>& entries);
// A summary of the recognised text: its words and a fixed protocol type, as
// the local stack has no classifier of its own.
nlohmann::json SummaryJson(const std::vector<SpeechEntry>& entries);
// The fixed result of the canned switch.
std::vector<SpeechEntry> CannedEntries();

struct RecogniserOptions {
  bool canned = false;
  std::string recogniser = "pocketsphinx_continuous";
  std::string ffmpeg = "ffmpeg";
  std::string work_dir = "/tmp";  // each job works in a fresh directory below, removed afterwards
  // Each child is bounded by 30 s plus 4 s a second of audio, and never
  // longer than this.
  std::chrono::seconds max_run{600};
  EntryLimits limits = {};
};

struct RecognitionOutcome {
  std::vector<SpeechEntry> entries;
  Error err;
};

class Recogniser {
 public:
  using Done = std::function<void(const RecognitionOutcome&)>;

  // `store` is where package keys are read from (may be null: then only the
  // canned answer and local files can be recognised).
  Recogniser(RecogniserOptions options, std::shared_ptr<S3Client> store);
  ~Recogniser();  // drops queued jobs, waits for the running one (bounded by its deadline)
  Recogniser(const Recogniser&) = delete;
  Recogniser& operator=(const Recogniser&) = delete;

  // Queues the recognition of the WAV stored under `key`; `done` runs on the
  // recogniser's thread. `source` names the requester in the job list.
  void Submit(std::string source, std::string key, Done done);
  // Recognises a local WAV now, on the calling thread (canned switch applies).
  RecognitionOutcome RecogniseFile(const std::string& wav);

  void SetCanned(bool canned);
  bool canned();
  const std::shared_ptr<S3Client>& store() const { return store_; }
  // The mode and the recent jobs (queued, running, done or failed).
  nlohmann::json Snapshot();

 private:
  struct Job {
    std::uint64_t id;
    std::string source, key;
    Done done;
  };
  void Run();
  RecognitionOutcome Fetch(const std::string& key, const std::string& dir);
  RecognitionOutcome Recognise(const std::string& input, const std::string& dir);
  void Note(std::uint64_t id, const std::string& state, const RecognitionOutcome* outcome);

  const RecogniserOptions options_;
  const std::shared_ptr<S3Client> store_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> queue_;         // guarded by mu_
  bool canned_;                   // guarded by mu_
  bool stopping_ = false;         // guarded by mu_
  std::uint64_t next_id_ = 1;     // guarded by mu_
  nlohmann::json jobs_ = nlohmann::json::array();  // guarded by mu_; the most recent ones
  std::thread thread_;
};

// Lets a recogniser callback reach its back end only while that lives: the
// back end's destructor calls Close(), which waits for a running callback.
class Lifeline {
 public:
  // Runs fn() unless closed; returns whether it ran.
  template <class F>
  bool Run(F&& fn) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    fn();
    return true;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
};

// Stores a small text object (a result document).
Error PutText(S3Client& store, const std::string& key, const std::string& text);

class RecognitionTopics;

// GET /recogniser (mode, jobs and, with topics, the Kafka requests and
// answers) and POST /recogniser {"canned": bool}.
void AddRecogniserRoutes(httplib::Server& control, Recogniser* recogniser, RecognitionTopics* topics);

}  // namespace castrel::devstack
