// AWS Signature Version 4 for S3 requests (header-based authorisation).
//
// Pure functions over a request description, so the signer can be pinned by
// AWS's published examples without any network. The caller encodes the path
// (UriEncode with slashes kept); query keys and values are passed decoded and
// encoded here, sorted as the canonical form requires.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace castrel::sigv4 {

inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct Request {
  std::string method;
  std::string canonical_uri;  // already encoded, e.g. "/bucket/a%20b"
  std::vector<std::pair<std::string, std::string>> query;    // decoded
  std::vector<std::pair<std::string, std::string>> headers;  // the headers to sign
  std::string payload_hash;  // hex SHA-256 of the body or kUnsignedPayload
};

struct Credentials {
  std::string access_key;
  std::string secret_key;
};

struct Scope {
  std::string region;
  std::string service;
};

// RFC 3986 encoding as SigV4 defines it: unreserved A-Z a-z 0-9 - . _ ~ kept,
// every other byte as %XX upper-case; '/' kept only when encode_slash is false.
std::string UriEncode(std::string_view s, bool encode_slash);

std::string Sha256Hex(std::string_view data);

// The ISO 8601 basic form used by x-amz-date, e.g. 20130524T000000Z.
std::string AmzDate(std::chrono::system_clock::time_point t);

std::string CanonicalQuery(const Request& req);
std::string CanonicalRequest(const Request& req);
std::string SignedHeaders(const Request& req);
std::string StringToSign(const Request& req, const Scope& scope, std::string_view amz_date);
std::string Signature(const Request& req, const Credentials& creds, const Scope& scope,
                      std::string_view amz_date);
// The full Authorization header value.
std::string Authorization(const Request& req, const Credentials& creds, const Scope& scope,
                          std::string_view amz_date);

}  // namespace castrel::sigv4
