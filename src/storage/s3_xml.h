// Parsing of the S3 XML documents castrel reads: error bodies and
// ListObjectsV2 pages. Bodies are bounded by the caller (one page holds at
// most 1,000 keys), so each is parsed whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace castrel {

struct S3ObjectInfo {
  std::string key;
  long long size = 0;
  std::string etag;
  std::string last_modified;
  std::string content_type;  // HeadObject only
};

struct S3ErrorBody {
  std::string code;
  std::string message;
};

// The <Error> document of a failed request, or nothing when the body is not one.
std::optional<S3ErrorBody> ParseS3Error(std::string_view body);

struct ListPage {
  std::vector<S3ObjectInfo> objects;
  bool truncated = false;
  std::string next_continuation_token;
};

// A ListBucketResult page; keys are decoded when the page says EncodingType url.
// Malformed XML, a wrong root element, a bad size or a truncated page without a
// continuation token are errors.
Result<ListPage> ParseListPage(std::string_view body);

// The UploadId of an InitiateMultipartUploadResult; anything else is an error.
Result<std::string> ParseInitiateMultipart(std::string_view body);

// The ETag of a CompleteMultipartUploadResult. A store may answer 200 and
// still fail the completion with an <Error> document: that is an error
// carrying the store's code as its cause.
Result<std::string> ParseCompleteMultipart(std::string_view body);

struct MultipartUploadEntry {
  std::string key;
  std::string upload_id;
};

// The uploads of a ListMultipartUploadsResult page and whether it is truncated.
struct MultipartUploadsPage {
  std::vector<MultipartUploadEntry> uploads;
  bool truncated = false;
  std::string next_key_marker;
  std::string next_upload_id_marker;
};
Result<MultipartUploadsPage> ParseMultipartUploads(std::string_view body);

// Decodes a key of a listing with EncodingType url: %XX escapes, and '+' as a
// space (a literal '+' arrives as %2B).
Result<std::string> UrlDecodeKey(std::string_view s);

}  // namespace castrel
