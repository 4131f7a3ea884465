// Checks on PEM texts: certificate bundles and certificate/key pairs.
#pragma once

#include <string>

namespace castrel {

// How many X.509 certificates the PEM text holds.
int CountPemCertificates(const std::string& pem);

// Whether the text's first certificate and the private key form a pair.
// An encrypted key counts as no key: nothing prompts for a pass phrase.
bool PemKeyPairMatches(const std::string& cert_pem, const std::string& key_pem);

}  // namespace castrel
