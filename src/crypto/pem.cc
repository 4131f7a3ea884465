/*
 * Reads PEM text through OpenSSL memory buffers to count certificates or to compare one with a
 * private key. Unreadable input shows up as a lower count or as false, not as an error.
 */
#include "crypto/pem.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace castrel {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The BIO reads the string's own memory without copying it, so the text must outlive the returned
// object.
Bio MemBio(const std::string& text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// Passing a null callback instead would let OpenSSL ask for a pass phrase on the terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

}  // namespace

int CountPemCertificates(const std::string& pem) {
  Bio bio = MemBio(pem);
  // Counting stops at the first read that fails, so certificates after a malformed one are not
  // counted.
  int n = 0;
  while (std::unique_ptr<X509, X509Free> x{PEM_read_bio_X509(bio.get(), nullptr, &NoPassphrase, nullptr)}) ++n;
  return n;
}

bool PemKeyPairMatches(const std::string& cert_pem, const std::string& key_pem) {
  Bio cb = MemBio(cert_pem), kb = MemBio(key_pem);
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(cb.get(), nullptr, &NoPassphrase, nullptr));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, &NoPassphrase, nullptr));
  return cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
}

}  // namespace castrel
