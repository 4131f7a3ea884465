/*
 * Builds the Authorization header value in stages, each function calling the one before it. The
 * request is brought into canonical form, its hash goes into the string to sign, and a key derived
 * from the secret, date, region and service signs that string. No state is kept between calls, so
 * the header list is computed anew wherever it is needed. The same amz_date and scope must go into
 * every stage, because they appear in the signed string, the key and the final header.
 */
#include "storage/sigv4.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "base/hex.h"
#include "base/text.h"
#include "base/time_text.h"

namespace castrel::sigv4 {
namespace {

// Returns the raw digest bytes, not hex, because Signature feeds each result back in as the next
// key.
std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Trims the value and folds inner runs of blanks to one space.
std::string TrimAll(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A blank is only remembered here and written before the next visible character, so leading
      // and trailing blanks vanish: "  a \t b " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Names are compared in lower case and repeated ones joined in the order given: "X-A: 1" and "x-a:
// 2" give "x-a" with "1,2". CanonicalRequest and SignedHeaders both use this list, which keeps
// their names and order in step.
std::vector<std::pair<std::string, std::string>> CanonicalHeaderList(const Request& req) {
  std::vector<std::pair<std::string, std::string>> hs;
  for (const auto& [name, value] : req.headers) {
    auto key = AsciiLower(name);
    auto it = std::find_if(hs.begin(), hs.end(), [&](const auto& h) { return h.first == key; });
    if (it == hs.end())
      hs.emplace_back(key, TrimAll(value));
    else
      it->second += "," + TrimAll(value);
  }
  std::sort(hs.begin(), hs.end());
  return hs;
}

}  // namespace

std::string UriEncode(std::string_view s, bool encode_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  // The bytes are taken as unsigned because a negative char is not valid for isalnum and would
  // give a wrong index in the shift below. A space, 0x20, becomes "%20".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (c == '/' && !encode_slash)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0xf]);
    }
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return EncodeHex(md);
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  return UtcClockText(t, "%Y%m%dT%H%M%SZ");
}

std::string CanonicalQuery(const Request& req) {
  std::vector<std::pair<std::string, std::string>> q;
  q.reserve(req.query.size());
  for (const auto& [k, v] : req.query) q.emplace_back(UriEncode(k, true), UriEncode(v, true));
  // Sorting follows the encoding, since escapes can change the order, and equal keys are then
  // ordered by value.
  std::sort(q.begin(), q.end());
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out.push_back('&');
    out += k;
    // The '=' is written even for an empty value, so a bare "uploads" becomes "uploads=".
    out.push_back('=');
    out += v;
  }
  return out;
}

std::string SignedHeaders(const Request& req) {
  std::string out;
  for (const auto& [k, v] : CanonicalHeaderList(req)) {
    if (!out.empty()) out.push_back(';');
    out += k;
  }
  return out;
}

std::string CanonicalRequest(const Request& req) {
  std::string headers;
  // Each header line ends in its own newline, and the format below adds another, which leaves the
  // blank line required before the signed names.
  for (const auto& [k, v] : CanonicalHeaderList(req)) headers += fmt::format("{}:{}\n", k, v);
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", req.method, req.canonical_uri.empty() ? "/" : req.canonical_uri,
                     CanonicalQuery(req), headers, SignedHeaders(req), req.payload_hash);
}

// The first eight characters of amz_date are the day: 20130524T000000Z gives 20130524.
std::string StringToSign(const Request& req, const Scope& scope, std::string_view amz_date) {
  return fmt::format("AWS4-HMAC-SHA256\n{}\n{}/{}/{}/aws4_request\n{}", amz_date, amz_date.substr(0, 8),
                     scope.region, scope.service, Sha256Hex(CanonicalRequest(req)));
}

std::string Signature(const Request& req, const Credentials& creds, const Scope& scope,
                      std::string_view amz_date) {
  // The order of the four steps is fixed by the scheme and matches the scope text in StringToSign;
  // a change to either alone makes the signature invalid.
  std::string key = Hmac("AWS4" + creds.secret_key, amz_date.substr(0, 8));
  key = Hmac(key, scope.region);
  key = Hmac(key, scope.service);
  key = Hmac(key, "aws4_request");
  auto sig = Hmac(key, StringToSign(req, scope, amz_date));
  return EncodeHex(sig);
}

std::string Authorization(const Request& req, const Credentials& creds, const Scope& scope,
                          std::string_view amz_date) {
  return fmt::format("AWS4-HMAC-SHA256 Credential={}/{}/{}/{}/aws4_request,SignedHeaders={},Signature={}",
                     creds.access_key, amz_date.substr(0, 8), scope.region, scope.service, SignedHeaders(req),
                     Signature(req, creds, scope, amz_date));
}

}  // namespace castrel::sigv4
