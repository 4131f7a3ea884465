// The journal of recognition results taken from Kafka: a message is written
// here before its offset is committed, and removed once its result is
// published or its task is set to error. A worker that dies in between
// finds the message here at its next start and finishes it, so a committed
// result is never lost.
//
// Layout, in <working_directory>/results/ (0700):
//   <id>.msg          the message: one JSON line (topic, partition, offset,
//                     key, headers), then the value's bytes as received;
//                     written aside (<id>.msg.tmp) and renamed, so a crash
//                     never leaves half an entry
//   <id>.done-<step>  an empty marker: the publication step <step> of this
//                     message was done (see ResultsConsumer::Publish)
// <id> is the task id and a random part, so two messages for one task never
// share an entry.
//
// Thread-safety: entries are owned by the thread handling their message;
// Pending runs before any of them starts.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "kafka/kafka.h"
#include "ops/logging/logger.h"

namespace castrel {

class ResultJournal {
 public:
  struct Entry {
    std::string id;
    kafka::Message message;
    // When the message was first journaled (kept across restarts): what
    // bounds the retries of its result.
    std::chrono::system_clock::time_point journaled = std::chrono::system_clock::now();
  };

  explicit ResultJournal(std::string dir) : dir_(std::move(dir)) {}
  // <working_directory>/results.
  static std::string DirOf(const std::string& working_directory);

  // Journals `m` under a new id for `task_id`.
  Result<Entry> Add(const std::string& task_id, const kafka::Message& m);
  // The entries a stopped worker left, oldest first. Half-written entries,
  // markers without their entry and unreadable entries are removed (the
  // last logged).
  std::vector<Entry> Pending(const Logger& log);

  bool Done(const Entry& e, const std::string& step) const;
  // Marks `step` done; a marker that cannot be written only risks the step
  // being done again after a crash, so the failure is logged, not returned.
  void Mark(const Entry& e, const std::string& step, const Logger& log) const;
  // Removes the entry, then its markers; the directory goes when empty.
  void Remove(const Entry& e) const;

 private:
  std::string Path(const std::string& id) const;
  std::string dir_;
};

}  // namespace castrel
