// STAND-INS for the later convert steps; see later_steps.h.
#include "conversion/later_steps.h"

#include "runtime/service.h"

namespace castrel::later_steps {

Result<std::string> processCustomAudioTask(castrelService&, const Context&, const CustomTask&) {
  return Failf("audio-only sources are not converted by this build yet");
}

Error createEncryptionKeys(castrelService&, const Context&, Record&, const Uuid&) {
  return Error::New("source encryption is not available in this build yet");
}

Error encryptFile(castrelService&, const Context&, const std::string&, const std::string&, const std::string&,
                  const std::string&, const std::string&) {
  return Error::New("source encryption is not available in this build yet");
}

Error decryptFile(castrelService&, const std::string& key_hex, const std::string& iv_hex, const std::string&,
                  const std::string&) {
  // Without a keychain there is nothing to decrypt: the source stays as it
  // is and the second probe reports why it cannot be read.
  if (key_hex.empty() || iv_hex.empty()) return {};
  return Error::New("source decryption is not available in this build yet");
}

Error decryptConferenceFileWithOrgID(castrelService&, const Context&, paths&, const Uuid&, const Uuid&) {
  return Error::New("conference recording decryption is not available in this build yet");
}

Result<std::string> CreateSecretKey(castrelService&, const Context&, const std::string&, const std::string&,
                                    paths&) {
  return Failf("HLS encryption is not available in this build yet");
}

Result<Uuid> createPreviews(castrelService&, const Context&, std::chrono::nanoseconds, const std::vector<double>&,
                            const paths&, const Uuid&) {
  return Uuid();  // no preview made: the nil id
}

Result<std::string> createSprites(castrelService&, const Context&, std::chrono::nanoseconds, const paths&,
                                  const Uuid&, const Uuid&) {
  return std::string();  // no sprites made: the empty key
}

}  // namespace castrel::later_steps
