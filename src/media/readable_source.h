// Making a downloaded source readable: a source that the duration probe
// cannot read is taken to be encrypted at rest, decrypted in place (a
// conference recording with its organisation's wrapped file keychain, any
// other source with the video record's own keychain) and probed again.
//
// Shared by the convert task and the speech-to-text preparation, which differ
// only in what a failed decryption with the record's keychain means (see
// RecordKeyFailure). Failures are logged on the caller's logger with the
// caller's texts and returned; key material is never logged.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "media/encryption.h"
#include "media/ffmpeg.h"
#include "domain/records.h"
#include "ops/logging/logger.h"

namespace castrel {

// Whose keys decrypt the source.
struct SourceKeys {
  std::string source;       // the task's "source": "orvo" names a conference recording
  Uuid organization_id;     // the tenant organisation, tried before the nil one
  Uuid source_record_id;    // the conference record holding the wrapped file keychain
  std::string key_hex;      // the video record's source keychain, for any other source
  std::string iv_hex;
};

// What a failed decryption with the record's own keychain does.
enum class RecordKeyFailure {
  kFails,         // the step fails with it ("decrypt file with err: ...")
  kProbeDecides,  // logged as a warning; the second probe decides
};

enum class SourceState { kPlain, kDecrypted };

// Probes record_local_path and decrypts it when it cannot be read. A
// conference decryption may drop a trailing ".enc" from the path in `p`;
// callers go on with `p` as it then stands. `probed`, when given, is a
// probe of that file as it stands, which is then not run again.
Result<SourceState> MakeSourceReadable(const EncryptionDeps& enc, const Context& ctx, TaskPaths& p,
                                       const SourceKeys& keys, RecordKeyFailure on_record_key, const Logger& log,
                                       const Result<SourceProbe>* probed = nullptr);

}  // namespace castrel
