// Metrics of the recognition results that reach the worker outside any task
// (the Kafka results consumer and the kelvo result checkers), so that a
// result that was not published is visible, not only logged:
//
//   castrel_recognition_results_refused_total{channel,reason}  counter; a result
//       for a task it may not touch (reason "unknown task", "task type",
//       "final task", "other record"), consumed and written nowhere
//   castrel_recognition_results_given_up_total{channel}  counter; a result whose
//       task status could not be set within the retry bound
//   castrel_recognition_results_offset_resets_total{topic}  counter; a results
//       reader whose position was out of range and started again from the
//       earliest offset
//   castrel_recognition_results_lost_total{topic}  counter; the results removed
//       from a topic before they were read (counted at such a reset)
//   castrel_recognition_requests_announced_total{channel}  counter; packages
//       handed to a recognition back end (a subtitles or summary task's
//       success)
//   castrel_recognition_results_published_total{channel}  counter; results
//       published with their task set successful; beside the announced
//       count, a gap that does not close shows results that never came
//   castrel_recognition_results_commit_failures_total{topic}  counter;
//       result messages whose commit failed (each is read again)
//
// Labels come from bounded sets: the two channels ("kafka", "kelvo"), the
// reasons above and the configured topics. Thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "ops/metrics/registry.h"

namespace castrel {

metrics::CounterVec& RecognitionResultsRefused();
metrics::CounterVec& RecognitionResultsGivenUp();
metrics::CounterVec& RecognitionOffsetResets();
metrics::CounterVec& RecognitionResultsLost();
metrics::CounterVec& RecognitionRequestsAnnounced();
metrics::CounterVec& RecognitionResultsPublished();
metrics::CounterVec& RecognitionCommitFailures();

void CountResultRefused(std::string_view channel, std::string_view reason);
void CountResultGivenUp(std::string_view channel);
void CountOffsetReset(std::string_view topic, std::int64_t lost);
void CountRequestAnnounced(std::string_view channel);
void CountResultPublished(std::string_view channel);
void CountResultCommitFailure(std::string_view topic);

Error RegisterResultMetrics();

}  // namespace castrel
