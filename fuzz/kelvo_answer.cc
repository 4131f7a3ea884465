// What the kelvo service sends back: the answers to a start request and a
// state query, and the result document the checker republishes.
#include "fuzz/target.h"
#include "recognition/kelvo/kelvo_client.h"
#include "results/formats.h"

namespace castrel::fuzz {

void Setup() {}

void One(std::string_view data) {
  const std::string body(data);
  (void)DecodeKelvoAnswer(body, {"request_id", "status", "detail"});
  (void)DecodeKelvoAnswer(body, {"request_id", "status", "error"});
  auto doc = ParseKelvoJSON(data);
  if (!doc) return;
  const std::string document = MarshalKelvoJSON(*doc);
  auto again = ParseKelvoJSON(document);
  Check(again.has_value(), "a republished kelvo result does not decode");
  Check(MarshalKelvoJSON(*again) == document, "kelvo result encoding is not stable");
}

}  // namespace castrel::fuzz
