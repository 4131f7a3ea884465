// Record and rendition encryption steps of the convert, audio and subtitle
// tasks: source keychains, encryption at rest, decryption of stored sources
// (the record's own keychain, or a conference file keychain wrapped under the
// organisation's master key) and the HLS key files.
//
// Keys and IVs travel as hex text and are never logged. Local outputs follow
// one naming rule: an encrypted copy is "<plain>.enc"; a decryption writes
// "<plain>.dec" and then takes the plain name.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "crypto/keychain.h"
#include "domain/records.h"
#include "ops/logging/logger.h"
#include "ports/ports.h"
#include "ports/processor_ports.h"

namespace castrel {

struct EncryptionDeps {
  OrvoAPI* orvo = nullptr;
  KMS* kms = nullptr;
  ApiClientsAPI* capi = nullptr;
  S3Repository* repo = nullptr;
  std::string hls_delivery_domain = {};  // the key URI's prefix in the playlists
  int save_attempts = 1;
  std::shared_ptr<const Logger> logger;  // the service logger
};

// The steps over a processor's ports, with the key URI's prefix and the
// upload attempts of its application settings.
EncryptionDeps EncryptionDepsFor(const ProcessorPorts& ports);

// A fresh AES-256 source keychain, registered with the video API and then put
// into `record` (left unchanged when the registration fails).
Error CreateEncryptionKeys(const EncryptionDeps& d, const Context& ctx, Record& record, const Uuid& record_id);

// Encrypts `in` into `out` (AES-OFB with the hex keychain) and uploads `out`
// under `object_key` in the records store. `out` is left for the task's
// clean-up.
Error EncryptFile(const EncryptionDeps& d, const Context& ctx, const std::string& in, const std::string& out,
                  const std::string& object_key, const std::string& key_hex, const std::string& iv_hex);

// Encrypts `path` in place (through "<path>.enc"). Success means `path`
// holds the ciphertext.
Error EncryptAdditionalFile(const std::string& key_hex, const std::string& iv_hex, const std::string& path);

// Decrypts a source encrypted with the record's own keychain: afterwards the
// plain media is at `in` with its ciphertext at "<in>.enc" (`out` is expected
// to be "<in>.dec"); a rename that fails is the error. An empty key or IV:
// nothing to do.
Error DecryptFileWithHexKey(const std::string& key_hex, const std::string& iv_hex, const std::string& in,
                            const std::string& out);

// OFB decryption of `in` into `out` with a file keychain; then the same
// renames as DecryptFileWithHexKey.
Error DecryptConferenceFile(const Keychain& keychain, const std::string& in, const std::string& out);

// Decrypts a conference recording in place: audio_local_path when set, else
// record_local_path. A trailing ".enc" is dropped from the target first, and the
// chosen field of `p` then names the shortened path.
Error DecryptConferenceFileWithOrgID(const EncryptionDeps& d, const Context& ctx, TaskPaths& p,
                                     const Uuid& organization_id, const Uuid& source_record_id);

// Writes "enc.key" and "enc.key.info" beside record_local_path for the HLS
// encoder (a fresh IV each call) and fills their two fields of `p`. A write
// or close failure of either file is the error (the info file's is logged
// too, as "Error writing to file <path>: <error>").
Error CreateSecretKey(const EncryptionDeps& d, const Context& ctx, const std::string& key_hex,
                      const std::string& record_id, TaskPaths& p);

}  // namespace castrel
