// STAND-INS; see encryption.h.
#include "conversion/encryption.h"

namespace castrel {

Error createEncryptionKeys(const EncryptionDeps&, const Context&, Record&, const Uuid&) {
  return Error::New("source encryption is not available in this build yet");
}

Error encryptFile(const EncryptionDeps&, const Context&, const std::string&, const std::string&, const std::string&,
                  const std::string&, const std::string&) {
  return Error::New("source encryption is not available in this build yet");
}

Error decryptFile(const EncryptionDeps&, const std::string& key_hex, const std::string& iv_hex, const std::string&,
                  const std::string&) {
  // Without a keychain there is nothing to decrypt: the source stays as it
  // is and the second probe reports why it cannot be read.
  if (key_hex.empty() || iv_hex.empty()) return {};
  return Error::New("source decryption is not available in this build yet");
}

Error decryptConferenceFileWithOrgID(const EncryptionDeps&, const Context&, paths&, const Uuid&, const Uuid&) {
  return Error::New("conference recording decryption is not available in this build yet");
}

Result<std::string> CreateSecretKey(const EncryptionDeps&, const Context&, const std::string&, const std::string&,
                                    paths&) {
  return Failf("HLS encryption is not available in this build yet");
}

}  // namespace castrel
