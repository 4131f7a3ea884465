// The signer pinned by AWS's published Signature Version 4 examples.
#include "storage/sigv4.h"

#include <gtest/gtest.h>

namespace castrel::sigv4 {
namespace {

constexpr char kDate[] = "20130524T000000Z";
const Credentials kS3Creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
const Scope kS3Scope{"us-east-1", "s3"};

struct S3Example {
  const char* name;
  Request req;
  const char* signature;
};

// The four worked S3 examples ("examplebucket", 2013-05-24).
std::vector<S3Example> S3Examples() {
  const std::vector<std::pair<std::string, std::string>> base = {
      {"Host", "examplebucket.s3.amazonaws.com"},
      {"x-amz-date", kDate},
      {"x-amz-content-sha256", std::string(kEmptyPayloadHash)}};
  auto with = [&](std::vector<std::pair<std::string, std::string>> extra) {
    auto h = base;
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };
  const std::string put_hash = Sha256Hex("Welcome to Amazon S3.");
  return {
      {"GetObject", {"GET", "/test.txt", {}, with({{"Range", "bytes=0-9"}}), std::string(kEmptyPayloadHash)},
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PutObject",
       {"PUT", "/" + UriEncode("test$file.text", false), {},
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"x-amz-date", kDate},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
         {"x-amz-content-sha256", put_hash}},
        put_hash},
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GetBucketLifecycle", {"GET", "/", {{"lifecycle", ""}}, base, std::string(kEmptyPayloadHash)},
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"ListObjects", {"GET", "/", {{"prefix", "J"}, {"max-keys", "2"}}, base, std::string(kEmptyPayloadHash)},
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
}

TEST(SigV4, S3WorkedExamples) {
  for (const auto& ex : S3Examples()) {
    SCOPED_TRACE(ex.name);
    EXPECT_EQ(Signature(ex.req, kS3Creds, kS3Scope, kDate), ex.signature);
  }
}

TEST(SigV4, GetObjectExampleCanonicalFormsAndHeader) {
  const auto ex = S3Examples().front();
  EXPECT_EQ(CanonicalRequest(ex.req),
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(StringToSign(ex.req, kS3Scope, kDate),
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  EXPECT_EQ(Authorization(ex.req, kS3Creds, kS3Scope, kDate),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

// The general example (IAM ListUsers, 2015-08-30).
TEST(SigV4, GeneralWorkedExample) {
  Request req{"GET", "/", {{"Action", "ListUsers"}, {"Version", "2010-05-08"}},
              {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
               {"Host", "iam.amazonaws.com"},
               {"X-Amz-Date", "20150830T123600Z"}},
              std::string(kEmptyPayloadHash)};
  EXPECT_EQ(Signature(req, {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"}, {"us-east-1", "iam"},
                      "20150830T123600Z"),
            "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

TEST(SigV4, EncodingAndCanonicalQuery) {
  struct Case {
    std::string in;
    bool encode_slash;
    std::string out;
  } cases[] = {
      {"a b+c%d?e#f", false, "a%20b%2Bc%25d%3Fe%23f"},
      {"dir/sub/file.ts", false, "dir/sub/file.ts"},
      {"dir/sub", true, "dir%2Fsub"},
      {"A-Z_a.z~09", true, "A-Z_a.z~09"},
      {"\xc3\xbc=&*", true, "%C3%BC%3D%26%2A"},
  };
  for (const auto& c : cases) EXPECT_EQ(UriEncode(c.in, c.encode_slash), c.out) << c.in;

  Request req{"GET", "/b", {{"prefix", "a/ b"}, {"list-type", "2"}, {"continuation-token", "x+y="}}, {}, ""};
  EXPECT_EQ(CanonicalQuery(req), "continuation-token=x%2By%3D&list-type=2&prefix=a%2F%20b");
}

TEST(SigV4, HeaderValuesAreTrimmedAndRepeatsJoined) {
  Request req{"GET", "/", {}, {{"X-Custom", "  a   b  "}, {"x-custom", "c"}, {"Host", "h"}}, "p"};
  EXPECT_EQ(CanonicalRequest(req), "GET\n/\n\nhost:h\nx-custom:a b,c\n\nhost;x-custom\np");
}

}  // namespace
}  // namespace castrel::sigv4
