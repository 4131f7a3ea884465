// The record file-data document the video API stores: decoded, encoded
// (whole and in the partial forms the worker sends) and decoded again.
#include "domain/records.h"
#include "fuzz/target.h"

namespace castrel::fuzz {

void Setup() {}

void One(std::string_view data) {
  auto doc = ParseRecordFileData(data);
  if (!doc) return;
  const std::string whole = doc->Marshal();
  auto again = ParseRecordFileData(whole);
  Check(again.has_value(), "an encoded file-data document does not decode");
  Check(again->Marshal() == whole, "file-data encoding is not stable");
  for (const std::string& part : {doc->MarshalMetadata(), doc->MarshalSourceEncryption(), doc->MarshalResolutions()})
    Check(ParseRecordFileData(part).has_value(), "a partial file-data document does not decode");
}

}  // namespace castrel::fuzz
