/*
 * Plugs kelvo into the recognition back end interface. Request starts the recognition, which
 * journals a checker and holds it; Reported, called later with the same task, releases that
 * checker to poll or ends it. The back end and its background part share one ResultCheckers, and
 * the part drives its life: resume at start, then the two steps of the stop.
 */
#include "recognition/kelvo/kelvo_backend.h"

#include <fmt/format.h>

#include "base/path.h"
#include "http_client/http_call.h"
#include "ops/metrics/result_metrics.h"
#include "recognition/kelvo/kelvo_client.h"

namespace castrel {
namespace {

constexpr const char* kChannel = "kelvo";

// The checkers as a long-lived part of the worker: Start resumes those an
// earlier run journaled; pending ones stay journaled across the stop.
class CheckersPart final : public Component {
 public:
  explicit CheckersPart(std::shared_ptr<ResultCheckers> checkers) : checkers_(std::move(checkers)) {}
  std::string_view Name() const override { return "kelvo result checkers"; }
  void Start() override { checkers_->Resume(); }
  void BeginStop() override { checkers_->BeginStop(); }
  // The time point is not used: the call returns when the checkers' own Stop does, and reports
  // true.
  bool Stop(std::chrono::steady_clock::time_point) override {
    checkers_->Stop();
    return true;
  }

 private:
  std::shared_ptr<ResultCheckers> checkers_;
};

class KelvoBackend final : public RecognitionBackend {
 public:
  // part_ is built from the member because the parameter has been moved from by then. This needs
  // checkers_ to stay declared before part_.
  explicit KelvoBackend(std::shared_ptr<ResultCheckers> checkers)
      : checkers_(std::move(checkers)), part_(std::make_shared<CheckersPart>(checkers_)) {}

  Error Request(const Context& ctx, const RecognitionRequest& r) override {
    if (Error e = checkers_->kelvo().Start(ctx, DirPath(r.meta.s3_data.path), r.summary ? "SUMMARY" : "S2T", r.task)) {
      r.log.Error(fmt::format("Error converting kelvo subtitles: {}", e.message()));
      return e;
    }
    return {};
  }

  // The start left its checker held: it starts now that the task's own
  // status is reported.
  void Reported(const CustomTask& task, const Error& outcome, const Logger&) override {
    // An outcome without an error schedules the checker at once; an error removes it with its
    // journal entry, so a restart does not resume it. Nothing happens when no checker is held for
    // the task.
    checkers_->Release(task.id, !outcome);
    if (!outcome) CountRequestAnnounced(kChannel);
  }

  std::shared_ptr<Component> Background() override { return part_; }

 private:
  std::shared_ptr<ResultCheckers> checkers_;
  std::shared_ptr<Component> part_;
};

}  // namespace

std::shared_ptr<RecognitionBackend> NewKelvoBackend(std::shared_ptr<ResultCheckers> checkers) {
  return std::make_shared<KelvoBackend>(std::move(checkers));
}

Result<std::shared_ptr<RecognitionBackend>> MakeKelvoBackend(const BackendDeps& deps) {
  const Application& app = deps.cfg->application;
  // The abort hook keeps its own shared pointer to the deadlines and calls it unchecked, so
  // deps.deadlines must be set.
  auto kelvo = NewKelvoClient({.address = app.kelvo_address,
                               .limits = HttpLimitsOf(app),
                               .abort = [d = deps.deadlines] { return d->StopPassed(); }});
  // Make and not Start, so journaled checkers are not resumed until the background part is
  // started.
  auto checkers = ResultCheckers::Make({deps, std::move(kelvo)});
  if (!checkers) return Fail(Error::Wrap("app - Run - can't start the subtitle result checkers", checkers.error()));
  return NewKelvoBackend(*checkers);
}

}  // namespace castrel
