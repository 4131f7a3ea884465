// Start-up checks. A worker that could only fail every task (an unusable
// working directory, a media tool that does not run) or that would send a
// password in the clear refuses to start with a plain message;
// configuration that is probably not what was meant (unknown keys,
// durations without a unit, a task limit below one) or that weakens a
// connection (no TLS beyond loopback, certificates not verified) is warned
// about.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "config/config.h"

namespace castrel {

// One warning text per finding, those of TransportFindings included; empty
// when there is nothing to say.
std::vector<std::string> ConfigurationWarnings(const Config& cfg);

// What the configured connections give away. Only connections the worker
// makes are judged: every store and gRPC peer, the tracing collector when
// tracing is on, the Kafka brokers when speech-to-text goes over Kafka,
// kelvo when it is the back end, the SFP service when it is enabled.
struct TransportFindings {
  // A connection without TLS to a host that is not loopback, a
  // certificate check turned off, SASL over plaintext that was allowed.
  std::vector<std::string> warnings;
  // SASL over plaintext without `sasl.allowPlaintext`: the password would
  // cross the network readable.
  std::vector<std::string> refusals;
};
TransportFindings CheckTransports(const Config& cfg);

// The refusals of CheckTransports as one error; no error when there are none.
Error RefuseWeakTransports(const Config& cfg);

// A speech_to_text_type that names no recognition channel (RecognitionBackends):
// its subtitle tasks could send nothing. Empty is allowed while
// speech_to_text_enabled is off.
Error RefuseUnknownSpeechToTextType(const Config& cfg);

// Creates the working directory ("" is the current one) and writes and
// removes a file in it.
Error CheckWorkingDirectory(const std::string& dir);

// An exclusive lock on the working directory for the life of the worker:
// two workers on one directory would take each other's running tasks for
// the leftovers of a crash. It is a flock on the directory itself (no file
// to leave behind), released by the kernel when the process ends, SIGKILL
// included; the media tools never inherit it. What start-up recovers and
// clears in the directory (task roots, result and checker journals) is
// only ever done under it, or under `exclusive`.
class WorkingDirectoryLock {
 public:
  // The lock on `dir` ("" is the current one). Fails when another process
  // holds it. Where the file system has no such locks (some network file
  // systems) it fails too, unless `exclusive` (the operator's word that no
  // other worker uses the directory): the object then holds none and
  // Unlocked says so, for the log.
  static Result<WorkingDirectoryLock> Take(const std::string& dir, bool exclusive);
  WorkingDirectoryLock(WorkingDirectoryLock&& other) noexcept;
  WorkingDirectoryLock& operator=(WorkingDirectoryLock&&) = delete;
  ~WorkingDirectoryLock();
  const std::string& Unlocked() const { return unlocked_; }

 private:
  WorkingDirectoryLock(int fd, std::string unlocked) : fd_(fd), unlocked_(std::move(unlocked)) {}
  int fd_ = -1;
  std::string unlocked_;
};

// How the media tools are to be confined, from the `media` section: the
// address-space bound, and the sandbox where it works. With `auto` a sandbox
// that does not work here adds a warning and the tools run without; with
// `required` it is an error, as an unknown `media.sandbox` value is.
Result<ChildConfinement> MediaConfinement(const Config& cfg, std::vector<std::string>& warnings);

// Runs "ffmpeg -version", "ffprobe -version" and "montage -version"; the
// first that does not exit 0 fails the check.
Error CheckMediaTools(const Context& ctx);

}  // namespace castrel
