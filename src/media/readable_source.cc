/*
 * Lets the duration probe decide whether a source needs decrypting and whether decrypting it
 * helped. A readable file returns at once with no key touched. Otherwise keys.source alone picks
 * the keychain, and the file is probed again under the path `p` then holds, since the conference
 * branch may have changed it. Errors that end the step pass through Logged, which writes them and
 * hands them back unchanged.
 */
#include "media/readable_source.h"

#include <fmt/format.h>

#include "media/ffmpeg.h"

namespace castrel {
namespace {

Error Logged(const Logger& log, std::string_view text, const Error& err) {
  log.Error(fmt::format(fmt::runtime(text), err.message()));
  return err;
}

// Conference keychains are looked up under the tenant organisation first,
// then under the nil organisation, where older recordings keep theirs.
Error DecryptConference(const EncryptionDeps& enc, const Context& ctx, TaskPaths& p, const SourceKeys& keys) {
  Error e = DecryptConferenceFileWithOrgID(enc, ctx, p, keys.organization_id, keys.source_record_id);
  // Any failure of the first try leads here, whatever its cause, and if both fail the caller sees
  // only this second error.
  if (e) e = DecryptConferenceFileWithOrgID(enc, ctx, p, Uuid(), keys.source_record_id);
  return e;
}

}  // namespace

Result<SourceState> MakeSourceReadable(const EncryptionDeps& enc, const Context& ctx, TaskPaths& p,
                                       const SourceKeys& keys, RecordKeyFailure on_record_key, const Logger& log,
                                       const Result<SourceProbe>* known) {
  // A probe handed in counts even when it failed: its error takes the place of a fresh one and
  // leads on to decryption.
  const Result<std::chrono::nanoseconds> probed = !known   ? GetDuration(ctx, p.record_local_path)
                                                  : *known ? WholeSeconds(**known)
                                                           : Result<std::chrono::nanoseconds>(Fail(known->error()));
  if (probed) return SourceState::kPlain;
  if (keys.source == "orvo") {
    if (Error e = DecryptConference(enc, ctx, p, keys)) return Fail(Logged(log, "error decrypting conference file: {}", e));
  } else if (Error e =
                 DecryptFileWithHexKey(keys.key_hex, keys.iv_hex, p.record_local_path, p.record_local_path + ".dec")) {
    if (on_record_key == RecordKeyFailure::kFails) return Fail(Logged(log, "decrypt file with err: {}", e));
    log.Warn(fmt::format("decrypt file with err: {}", e.message()));
  }
  if (auto again = GetDuration(ctx, p.record_local_path); !again)
    return Fail(Logged(log, "get duration after decryption with err: {}", ProbeFailure(probed.error(), again.error())));
  return SourceState::kDecrypted;
}

}  // namespace castrel
