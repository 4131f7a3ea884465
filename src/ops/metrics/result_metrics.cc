/*
 * Keeps process-wide counters for recognition results, reached either through functions that add
 * to them or through accessors that return the counter itself. Each counter lives in a
 * function-local static built on first use, so counting does not depend on registration having
 * happened. Registration hands the default registry those same objects, so amounts counted earlier
 * are part of what it receives.
 */
#include "ops/metrics/result_metrics.h"

#include <memory>
#include <string>
#include <vector>

namespace castrel {
namespace {

using Labels = std::vector<std::string>;

// C++ initialises a local static once even when threads race to the first call. The returned
// pointer shares ownership with the static; the other getters rely on the same pattern.
std::shared_ptr<metrics::CounterVec> Refused() {
  static auto v = std::make_shared<metrics::CounterVec>(
      "castrel_recognition_results_refused_total",
      "Recognition results refused because they named a task they may not touch, by channel and reason.",
      Labels{"channel", "reason"});
  return v;
}

std::shared_ptr<metrics::CounterVec> GivenUp() {
  static auto v = std::make_shared<metrics::CounterVec>(
      "castrel_recognition_results_given_up_total",
      "Recognition results whose task status could not be set within the retry bound, by channel.",
      Labels{"channel"});
  return v;
}

std::shared_ptr<metrics::CounterVec> Resets() {
  static auto v = std::make_shared<metrics::CounterVec>(
      "castrel_recognition_results_offset_resets_total",
      "Results readers whose position was out of range and went back to the earliest offset, by topic.",
      Labels{"topic"});
  return v;
}

std::shared_ptr<metrics::CounterVec> Lost() {
  static auto v = std::make_shared<metrics::CounterVec>(
      "castrel_recognition_results_lost_total",
      "Results removed from their topic before they were read, by topic.", Labels{"topic"});
  return v;
}

std::shared_ptr<metrics::CounterVec> Announced() {
  static auto v = std::make_shared<metrics::CounterVec>(
      "castrel_recognition_requests_announced_total",
      "Recognition packages handed to a recognition back end, by channel.", Labels{"channel"});
  return v;
}

std::shared_ptr<metrics::CounterVec> Published() {
  static auto v = std::make_shared<metrics::CounterVec>(
      "castrel_recognition_results_published_total",
      "Recognition results published with their task set successful, by channel.", Labels{"channel"});
  return v;
}

std::shared_ptr<metrics::CounterVec> CommitFailures() {
  static auto v = std::make_shared<metrics::CounterVec>(
      "castrel_recognition_results_commit_failures_total",
      "Result messages whose commit failed and that are read again, by topic.", Labels{"topic"});
  return v;
}

}  // namespace

// The reference outlives the temporary pointer, since the getter's static holds its own share
// until static destruction.
metrics::CounterVec& RecognitionResultsRefused() { return *Refused(); }
metrics::CounterVec& RecognitionResultsGivenUp() { return *GivenUp(); }
metrics::CounterVec& RecognitionOffsetResets() { return *Resets(); }
metrics::CounterVec& RecognitionResultsLost() { return *Lost(); }
metrics::CounterVec& RecognitionRequestsAnnounced() { return *Announced(); }
metrics::CounterVec& RecognitionResultsPublished() { return *Published(); }
metrics::CounterVec& RecognitionCommitFailures() { return *CommitFailures(); }

// Values go in the order of the labels declared in Refused(): channel first, then reason.
void CountResultRefused(std::string_view channel, std::string_view reason) {
  Refused()->Add({std::string(channel), std::string(reason)}, 1);
}

void CountResultGivenUp(std::string_view channel) { GivenUp()->Add({std::string(channel)}, 1); }

// One call is one reset, however much was lost: `lost` = 120 adds 1 to the resets and 120 to the
// losses.
void CountOffsetReset(std::string_view topic, std::int64_t lost) {
  Resets()->Add({std::string(topic)}, 1);
  // A counter must not go down, so a negative `lost` is taken as 0: -5 counts the reset but no
  // loss.
  Lost()->Add({std::string(topic)}, static_cast<double>(lost > 0 ? lost : 0));
}

void CountRequestAnnounced(std::string_view channel) { Announced()->Add({std::string(channel)}, 1); }
void CountResultPublished(std::string_view channel) { Published()->Add({std::string(channel)}, 1); }
void CountResultCommitFailure(std::string_view topic) { CommitFailures()->Add({std::string(topic)}, 1); }

// Stops at the first counter the registry refuses and returns that error; earlier ones in the list
// are registered by then, later ones are not tried.
Error RegisterResultMetrics() {
  for (const auto& v : {Refused(), GivenUp(), Resets(), Lost(), Announced(), Published(), CommitFailures()})
    if (auto err = metrics::DefaultRegistry().Register(v)) return err;
  return {};
}

}  // namespace castrel
