#include "storage/s3_xml.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace castrel {
namespace {

TEST(S3Xml, ErrorDocument) {
  auto e = ParseS3Error(
      "<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message>"
      "<Key>a b</Key></Error>");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "NoSuchKey");
  EXPECT_EQ(e->message, "The specified key does not exist.");
  for (const char* not_error : {"", "<html>bad gateway</html>", "<Error><Code>X</Code>", "garbage<<"})
    EXPECT_FALSE(ParseS3Error(not_error)) << not_error;
}

TEST(S3Xml, ListPageDecodesUrlEncodedKeys) {
  auto page = ParseListPage(
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><IsTruncated>true</IsTruncated>"
      "<EncodingType>url</EncodingType><NextContinuationToken>tok/1=</NextContinuationToken>"
      "<Contents><Key>a/b%20c%2Bd%25+%C3%BC</Key><Size>12</Size><ETag>&quot;e&quot;</ETag></Contents>"
      "<Contents><Key>a/dir/</Key><Size>0</Size></Contents></ListBucketResult>");
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_TRUE(page->truncated);
  EXPECT_EQ(page->next_continuation_token, "tok/1=");
  ASSERT_EQ(page->objects.size(), 2u);
  EXPECT_EQ(page->objects[0].key, "a/b c+d% \xc3\xbc");
  EXPECT_EQ(page->objects[0].size, 12);
  EXPECT_EQ(page->objects[0].etag, "\"e\"");
  EXPECT_EQ(page->objects[1].key, "a/dir/");
}

TEST(S3Xml, PlainKeysAreTakenAsTheyAre) {
  auto page = ParseListPage(
      "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>50%+x</Key><Size>1</Size></Contents>"
      "</ListBucketResult>");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->objects.at(0).key, "50%+x");
}

TEST(S3Xml, BrokenListPagesAreErrors) {
  const char* cases[] = {
      "",
      "<ListBucketResult><IsTruncated>false</IsTruncated>",  // cut short
      "<Error><Code>InternalError</Code></Error>",
      "<ListBucketResult><Contents><Key>a</Key><Size>1</Size></Contents></ListBucketResult>",  // no IsTruncated
      "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>",  // no token to go on with
      "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>a</Key><Size>-1</Size></Contents>"
      "</ListBucketResult>",
      "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>a</Key><Size>1x</Size></Contents>"
      "</ListBucketResult>",
      "<ListBucketResult><IsTruncated>false</IsTruncated><EncodingType>url</EncodingType>"
      "<Contents><Key>a%G1</Key><Size>1</Size></Contents></ListBucketResult>",
      "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Size>1</Size></Contents></ListBucketResult>",
  };
  for (const char* body : cases) EXPECT_FALSE(ParseListPage(body)) << body;
}

TEST(S3Xml, MultipartAnswers) {
  auto id = ParseInitiateMultipart(
      "<InitiateMultipartUploadResult><Bucket>b</Bucket><UploadId>up-1</UploadId></InitiateMultipartUploadResult>");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "up-1");
  for (auto root : {"CompleteMultipartUploadResult", "CompleteMultipartUploadResponse"}) {
    auto etag = ParseCompleteMultipart(fmt::format("<{0}><ETag>\"e-2\"</ETag></{0}>", root));
    ASSERT_TRUE(etag) << root << ": " << etag.error().message();
    EXPECT_EQ(*etag, "\"e-2\"");
  }
  struct {
    Result<std::string> got;
    const char* want;
  } failures[] = {
      {ParseInitiateMultipart("<InitiateMultipartUploadResult></InitiateMultipartUploadResult>"),
       "create multipart upload: no UploadId"},
      {ParseInitiateMultipart("<Other><UploadId>x</UploadId></Other>"),
       "create multipart upload: unexpected document <Other>"},
      {ParseCompleteMultipart("<Other/>"), "complete multipart upload: unexpected document <Other>"},
      {ParseCompleteMultipart("<Error><Code>InternalError</Code><Message>try again</Message></Error>"), "try again"},
  };
  for (const auto& f : failures) {
    ASSERT_FALSE(f.got) << f.want;
    EXPECT_EQ(f.got.error().message(), f.want);
  }
  EXPECT_FALSE(ParseInitiateMultipart("<InitiateMultipartUploadResult>"));
}

}  // namespace
}  // namespace castrel
