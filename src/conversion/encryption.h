// Record and rendition encryption steps of the convert and audio tasks:
// source keys, encryption at rest, decryption of stored sources and the HLS
// key files.
//
// STAND-INS until the AES streams land: each refuses plainly what it cannot
// do yet, so a task that needs it fails with a clear text rather than
// producing an unencrypted or incomplete package. The signatures are the
// real steps'.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "domain/records.h"
#include "ops/logging/logger.h"
#include "ports/ports.h"

namespace castrel {

struct EncryptionDeps {
  OrvoAPI* orvo = nullptr;
  KMS* kms = nullptr;
  ApiClientsAPI* capi = nullptr;
  S3Repository* repo = nullptr;
  int save_attempts = 1;
  std::shared_ptr<const Logger> logger;  // the service logger
};

// New source keychain for the record, registered and put into `record`.
Error createEncryptionKeys(const EncryptionDeps& d, const Context& ctx, Record& record, const Uuid& record_id);
// Encrypts `in` into `out` and uploads `out` under `object_key`.
Error encryptFile(const EncryptionDeps& d, const Context& ctx, const std::string& in, const std::string& out,
                  const std::string& object_key, const std::string& key_hex, const std::string& iv_hex);
// Decrypts with the record's own source keychain; empty key or IV: no-op.
Error decryptFile(const EncryptionDeps& d, const std::string& key_hex, const std::string& iv_hex,
                  const std::string& in, const std::string& out);
// Decrypts a conference recording in place (may drop a trailing ".enc" from
// p.recordLocalPath).
Error decryptConferenceFileWithOrgID(const EncryptionDeps& d, const Context& ctx, paths& p,
                                     const Uuid& organization_id, const Uuid& source_record_id);
// Writes the HLS key and key info files; returns the key text to keep.
Result<std::string> CreateSecretKey(const EncryptionDeps& d, const Context& ctx, const std::string& key_hex,
                                    const std::string& record_id, paths& p);

}  // namespace castrel
