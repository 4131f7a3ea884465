/*
 * Encrypts and decrypts media files with AES-OFB and writes the key files the HLS encoder reads.
 * Hex keychains become an encrypter through one helper; files are then streamed into a second
 * file, which is uploaded or renamed into place. Conference files take a longer path, where the
 * file key must first be unwrapped with the organisation's master key. Nothing is kept between
 * calls: results travel through files on disk, the record's key fields and the path fields of
 * TaskPaths. A failing step returns its error at once and may leave partial files behind.
 */
#include "media/encryption.h"

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "base/files.h"
#include "base/hex.h"
#include "base/path.h"
#include "crypto/aes.h"
#include "ports/upload_attempts.h"

namespace castrel {
namespace {

constexpr std::size_t kSourceKeyBytes = 32;
// One AES block, 32 digits as hex; used for source keychains and for the HLS IV alike.
constexpr std::size_t kIvBytes = 16;

// Source keychains are AES-OFB; NewEncrypter refuses a key or IV of the wrong
// length that a peer may have delivered.
Result<Encrypter> OfbEncrypter(const std::string& key_hex, const std::string& iv_hex) {
  auto keychain = NewKeychainFromHexStrings(key_hex, iv_hex);
  if (!keychain) return Fail(keychain.error());
  return NewEncrypter("ofb", &*keychain);
}

// The input is opened first, so a missing one returns before the output is created.
Error EncryptInto(const Encrypter& e, const std::string& in, const std::string& out) {
  auto reader = FileReader::Open(in);
  if (!reader) return reader.error();
  auto writer = FileWriter::Create(out);
  if (!writer) return writer.error();
  return e.EncryptReader(**reader, **writer);
}

// Keeps the ciphertext beside the plain result: "<in>" → "<in>.enc", then
// "<x>.dec" → "<x>". A failure is the decryption's: the caller would go on
// with the ciphertext under the plain name.
Error TakePlainName(const std::string& in, const std::string& out) {
  // The ciphertext must move first, because it holds the name the plain file needs. With "a.mp4"
  // and "a.mp4.dec", the first becomes "a.mp4.enc" and the second "a.mp4". If the second rename
  // fails, nothing is left at "a.mp4".
  if (Error e = RenameFile(in, in + ".enc")) return e;
  std::string plain = out;
  if (plain.ends_with(".dec")) plain.resize(plain.size() - 4);
  return RenameFile(out, plain);
}

}  // namespace

// The ports are borrowed as raw pointers, so they must outlive the returned value; only the logger
// is shared.
EncryptionDeps EncryptionDepsFor(const ProcessorPorts& ports) {
  const Application& app = ports.cfg->application;
  return {.orvo = ports.orvo.get(),
          .kms = ports.kms.get(),
          .capi = ports.capi.get(),
          .repo = ports.repo.get(),
          .hls_delivery_domain = app.hls_delivery_domain,
          .save_attempts = app.save_attempts,
          .logger = ports.logger};
}

Error CreateEncryptionKeys(const EncryptionDeps& d, const Context& ctx, Record& record, const Uuid& record_id) {
  auto keychain = NewRandomKeychain(kSourceKeyBytes, kIvBytes);
  if (!keychain) return keychain.error();
  std::string key_hex = keychain->KeyHexString(), iv_hex = keychain->InitVectorHexString();
  // Registered before the record is filled, so the record never carries a keychain the video API
  // failed to take.
  if (Error e = d.orvo->SetRecordSourceCryptoColumns(ctx, record_id, key_hex, iv_hex)) return e;
  record.source_enc_key = std::move(key_hex);
  record.source_enc_iv = std::move(iv_hex);
  return {};
}

Error EncryptFile(const EncryptionDeps& d, const Context& ctx, const std::string& in, const std::string& out,
                  const std::string& object_key, const std::string& key_hex, const std::string& iv_hex) {
  auto encrypter = OfbEncrypter(key_hex, iv_hex);
  if (!encrypter) return encrypter.error();
  if (Error e = EncryptInto(*encrypter, in, out)) return e;
  // Only the upload is handed to the retry helper, so a further attempt sends the same finished
  // ciphertext.
  Error upload = UploadWithAttempts(d.save_attempts, [&] { return d.repo->UploadFileByPath(ctx, object_key, out); });
  if (upload) {
    d.logger->Error(fmt::format("upload of the encrypted source failed: {}", upload.message()));
    // The caller gets this fixed text; the underlying cause is only in the log.
    return Error::New("Failed to upload encrypted file to S3");
  }
  return {};
}

Error EncryptAdditionalFile(const std::string& key_hex, const std::string& iv_hex, const std::string& path) {
  auto encrypter = OfbEncrypter(key_hex, iv_hex);
  if (!encrypter) return encrypter.error();
  // On failure the plain file stays untouched beside a partial ".enc".
  if (Error e = EncryptInto(*encrypter, path, path + ".enc")) return e;
  // Replaces the plain file in one step; a failure leaves it plain, so the
  // caller must not treat it as encrypted.
  return RenameFile(path + ".enc", path);
}

Error DecryptFileWithHexKey(const std::string& key_hex, const std::string& iv_hex, const std::string& in,
                            const std::string& out) {
  // One empty value is enough to return success: `in` keeps its content and name, and `out` is not
  // created.
  if (key_hex.empty() || iv_hex.empty()) return {};
  auto encrypter = OfbEncrypter(key_hex, iv_hex);
  if (!encrypter) return encrypter.error();
  // A failed decryption returns before the renames, so the ciphertext keeps its name.
  if (Error e = DecryptFile(*encrypter, in, out)) return e;
  return TakePlainName(in, out);
}

Error DecryptConferenceFile(const Keychain& keychain, const std::string& in, const std::string& out) {
  auto encrypter = NewEncrypter("ofb", &keychain);
  if (!encrypter) return encrypter.error();
  if (Error e = DecryptFile(*encrypter, in, out)) return e;
  return TakePlainName(in, out);
}

// Two layers of keys are involved: the master key, in CBC mode, unwraps the record's file
// keychain, which then decrypts the media in OFB mode. All keys are obtained before any file is
// touched, so a failure up to there leaves the disk and `p` as they were.
Error DecryptConferenceFileWithOrgID(const EncryptionDeps& d, const Context& ctx, TaskPaths& p,
                                     const Uuid& organization_id, const Uuid& source_record_id) {
  auto log = d.logger->Named("process task");
  // Logs the error and hands the same one back. The text is a parameter, not a compile-time
  // constant, hence fmt::runtime; it needs one placeholder.
  auto fail = [&](std::string_view text, const Error& e) {
    log->Error(fmt::format(fmt::runtime(text), e.message()));
    return e;
  };
  auto master = d.kms->GetRecordsMasterKey(ctx, organization_id.str());
  if (!master) return fail("get records master key with err: {}", master.error());
  auto unwrap = NewEncrypter("cbc", &*master);
  if (!unwrap) return fail("aes new encrypter with err: {}", unwrap.error());
  auto record = d.capi->RecordGetByID(ctx, source_record_id.str());
  if (!record) return fail("capi RecordGetByID with err: {}", record.error());
  auto wrapped = NewKeychainFromHexStrings(record->file_enc_key, record->file_enc_iv);
  if (!wrapped) return fail("NewKeychainFromHexStrings with err: {}", wrapped.error());
  auto file_key = DecryptKeychain(*unwrap, *wrapped);
  if (!file_key) return fail("DecryptKeychain with err: {}", file_key.error());

  // A reference, so assigning to it below changes the field of `p` itself.
  std::string& target = p.audio_local_path.empty() ? p.record_local_path : p.audio_local_path;
  // For "a.mp4.enc", the ciphertext moves to "a.mp4", is decrypted into "a.mp4.dec", and the
  // closing renames put it back at "a.mp4.enc" with the plain media at "a.mp4".
  if (ExtPath(target) == ".enc") {
    std::string plain = target.substr(0, target.size() - 4);
    std::error_code ec;
    std::filesystem::rename(target, plain, ec);
    if (ec) return fail("rename encrypted file with err: {}", Error::New(ec.message()));
    // Set only once the rename succeeded. If decryption then fails, the field names the shortened
    // path, which may still hold ciphertext.
    target = plain;
  }
  if (Error e = DecryptConferenceFile(*file_key, target, target + ".dec"))
    return fail("decrypt conference file with err: {}", e);
  return {};
}

// Either file missing or short makes the encoder fail late, or publish
// segments under a key the playlists do not name: each failure is the step's.
Error CreateSecretKey(const EncryptionDeps& d, const Context&, const std::string& key_hex, const std::string& record_id,
                      TaskPaths& p) {
  const std::string dir = DirPath(p.record_local_path);
  // Both fields are set before anything is written, so after an error they may name files that do
  // not exist.
  p.hls_encryption_key_path = JoinPath({dir, "enc.key"});
  p.hls_encryption_info_path = JoinPath({dir, "enc.key.info"});
  auto info = FileWriter::Create(p.hls_encryption_info_path);
  if (!info) return info.error();
  auto iv = RandBytes(kIvBytes);
  if (!iv) return iv.error();
  auto key = DecodeHex(key_hex);
  if (!key) return key.error();
  // The lines are the key's address for the playlists, the local path the encoder reads the key
  // from, and the IV as hex.
  const std::string lines = fmt::format("{}/{}/enc.key\n{}\n{}\n", d.hls_delivery_domain, record_id,
                                        p.hls_encryption_key_path, EncodeHex(*iv));
  Error written = (*info)->Write(lines);
  // Closing is tried only after a good write, and its error counts too, since buffered data can
  // fail as late as that.
  if (!written) written = (*info)->Close();
  if (written) {
    d.logger->Error(fmt::format("Error writing to file {}: {}", p.hls_encryption_info_path, written.message()));
    return written;
  }
  // The key file holds the decoded bytes, half as many as the hex digits. The explicit size keeps
  // zero bytes from cutting the key short.
  return WriteFile(p.hls_encryption_key_path,
                   std::string_view(reinterpret_cast<const char*>(key->data()), key->size()));
}

}  // namespace castrel
