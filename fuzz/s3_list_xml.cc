// Bodies an S3-compatible store answers with: list pages and error
// documents, and the url-encoded keys of a page.
#include "fuzz/target.h"
#include "storage/s3_xml.h"

namespace castrel::fuzz {

void Setup() {}

void One(std::string_view data) {
  (void)ParseS3Error(data);
  (void)UrlDecodeKey(data);
  auto page = ParseListPage(data);
  if (!page) return;
  Check(!page->truncated || !page->next_continuation_token.empty(), "a truncated page without a token was accepted");
  for (const auto& o : page->objects) Check(o.size >= 0, "a negative object size was accepted");
}

}  // namespace castrel::fuzz
