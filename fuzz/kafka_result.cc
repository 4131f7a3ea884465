// A recognition result message read from Kafka, taken through what the
// results consumer does with it short of the network: the error list text,
// the WEBVTT track, the republished document, the summary and the clock
// times of the entries.
#include <nlohmann/json.hpp>

#include "fuzz/target.h"
#include "results/formats.h"
#include "results/results.h"

namespace castrel::fuzz {

void Setup() {}

void One(std::string_view data) {
  auto doc = ParseKafkaJSON(data);
  if (!doc) return;
  if (!doc->errors.empty()) (void)GoValueText(doc->errors);
  (void)VttText(*doc);
  for (const auto& e : doc->data) {
    (void)GetMillisecondsFromSubs(e.start);
    (void)GetMillisecondsFromSubs(e.end);
  }
  // The consumer counts the summary's members with the throwing parser.
  Check(doc->summary.empty() || nlohmann::json::accept(doc->summary), "the kept summary text is not JSON");
  (void)GetProtocolType(doc->summary);
  const std::string document = MarshalKafkaJSON(*doc);
  auto again = ParseKafkaJSON(document);
  Check(again.has_value(), "a republished result does not decode");
  Check(MarshalKafkaJSON(*again) == document, "result encoding is not stable");
}

}  // namespace castrel::fuzz
