// Steps of the convert task that belong to later work: source and HLS
// encryption, decryption, previews, sprites and the audio-record step.
//
// STAND-INS. Each returns what the convert pipeline relies on (a preview id,
// a sprites key, the HLS key text), and refuses plainly what it cannot do
// yet, so a task that needs it fails with a clear text rather than producing
// an unencrypted or incomplete package. With should_encrypt off and a video
// source the pipeline is complete with them. Replace this file and
// later_steps.cc when the real steps land; the signatures are theirs.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "domain/records.h"

namespace castrel {

class castrelService;

namespace later_steps {

// Audio-only source → object key of the MP4 made from it.
Result<std::string> processCustomAudioTask(castrelService& s, const Context& ctx, const CustomTask& task);
// New source keychain for the record, registered and put into `record`.
Error createEncryptionKeys(castrelService& s, const Context& ctx, Record& record, const Uuid& record_id);
// Encrypts `in` into `out` and uploads `out` under `object_key`.
Error encryptFile(castrelService& s, const Context& ctx, const std::string& in, const std::string& out,
                  const std::string& object_key, const std::string& key_hex, const std::string& iv_hex);
// Decrypts with the record's own source keychain; empty key or IV: no-op.
Error decryptFile(castrelService& s, const std::string& key_hex, const std::string& iv_hex, const std::string& in,
                  const std::string& out);
// Decrypts a conference recording in place (may drop a trailing ".enc" from
// p.recordLocalPath).
Error decryptConferenceFileWithOrgID(castrelService& s, const Context& ctx, paths& p, const Uuid& organization_id,
                                     const Uuid& source_record_id);
// Writes the HLS key and key info files; returns the key text to keep.
Result<std::string> CreateSecretKey(castrelService& s, const Context& ctx, const std::string& key_hex,
                                    const std::string& record_id, paths& p);
// Previews at the given fractions of the duration → the first preview's id.
Result<Uuid> createPreviews(castrelService& s, const Context& ctx, std::chrono::nanoseconds duration,
                            const std::vector<double>& fractions, const paths& p, const Uuid& record_id);
// Sprite sheets and thumbnail track → their object key prefix.
Result<std::string> createSprites(castrelService& s, const Context& ctx, std::chrono::nanoseconds duration,
                                  const paths& p, const Uuid& record_id, const Uuid& record_file_id);

}  // namespace later_steps
}  // namespace castrel
