// The recognition back ends' background parts as Components, until each
// back end offers its own: the Kafka results consumer and the kelvo result
// checkers. Both come before the task loop in the list (its subtitle tasks
// hand results to the checkers) and after the shared local records (the
// consumer writes there). Their calls are cut by the runtime's call
// deadlines between Abandon and Stop; they have no Abandon of their own.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "ports/component.h"
#include "speech/result_checker.h"
#include "speech/results_consumer.h"

namespace castrel {

// Start fetches (the consumer's readers and its retries of journaled
// results); Idle: no result is being handled. The consumer is owned by
// the caller and outlives this part.
class ResultsConsumerPart final : public Component {
 public:
  explicit ResultsConsumerPart(ResultsConsumer& consumer) : consumer_(consumer) {}
  std::string_view Name() const override { return "kafka results consumer"; }
  void Start() override { consumer_.Fetch(); }
  void BeginStop() override { consumer_.BeginStop(); }
  bool Idle() const override { return consumer_.Idle(); }
  // Joins the readers, each within its call deadlines.
  bool Stop(std::chrono::steady_clock::time_point) override {
    consumer_.Stop();
    return true;
  }

 private:
  ResultsConsumer& consumer_;
};

// Start resumes the checkers an earlier run journaled; a checker cut short
// by the stop stays journaled for the next start.
class ResultCheckersPart final : public Component {
 public:
  explicit ResultCheckersPart(std::shared_ptr<ResultCheckers> checkers) : checkers_(std::move(checkers)) {}
  std::string_view Name() const override { return "kelvo result checkers"; }
  void Start() override { checkers_->Resume(); }
  void BeginStop() override { checkers_->BeginStop(); }
  // Joins the runners and the DLP submissions, each within its call deadlines.
  bool Stop(std::chrono::steady_clock::time_point) override {
    checkers_->Stop();
    return true;
  }

 private:
  std::shared_ptr<ResultCheckers> checkers_;
};

// The background parts of the back ends start-up built, in the list's order:
// the consumer when the Kafka channel is configured, then the checkers.
inline std::vector<std::unique_ptr<Component>> RecognitionParts(ResultsConsumer* consumer,
                                                                std::shared_ptr<ResultCheckers> checkers) {
  std::vector<std::unique_ptr<Component>> parts;
  if (consumer) parts.push_back(std::make_unique<ResultsConsumerPart>(*consumer));
  parts.push_back(std::make_unique<ResultCheckersPart>(std::move(checkers)));
  return parts;
}

}  // namespace castrel
