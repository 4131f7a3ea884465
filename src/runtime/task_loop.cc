// The task loop: polls the task service within the worker limit, runs each
// task on a worker of its own and reports its outcome once.
#include "runtime/task_loop.h"

#include <chrono>
#include <exception>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "ops/metrics/metrics.h"
#include "runtime/service.h"

namespace castrel {

void TaskWorkers::Spawn(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The list entry exists before the thread does, so a started thread always
  // has an owner that joins it.
  std::lock_guard lock(mu_);
  workers_.push_back({std::thread(), done});
  try {
    workers_.back().thread = std::thread([fn = std::move(fn), done] {
      fn();
      done->store(true);
    });
  } catch (...) {
    workers_.pop_back();
    throw;
  }
}

void TaskWorkers::Reap() {
  std::list<Worker> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), workers_, it);
      it = next;
    }
  }
  for (auto& w : finished) w.thread.join();
}

void TaskWorkers::Wait() {
  std::list<Worker> all;
  {
    std::lock_guard lock(mu_);
    all.swap(workers_);
  }
  for (auto& w : all) w.thread.join();
}

std::size_t TaskWorkers::size() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

namespace {

using ProcessorMethod = Error (castrelService::*)(const Context&, const CustomTask&);

struct Route {
  std::string_view type;
  ProcessorMethod processor;
};

constexpr Route kProcessors[] = {
    {"convert_task", &castrelService::processConvertTask},
    {"convert_subtitles_task", &castrelService::processSubtitlesTask},
    {"delete_record_data_task", &castrelService::processDeleteRecordDataTask},
    {"fill_record_organization_task", &castrelService::processFillRecordOrganizationIDTask},
    {"convert_audio_to_speech_to_text_task", &castrelService::processConvertAudioForSpeechToText},
    {"convert_subtitles_summarization_task", &castrelService::processSubtitlesSummarizationTask},
};

constexpr const char* kMethodName = "ConvertRecordToHls";

}  // namespace

bool castrelService::pollOnce(TaskWorkers& workers) {
  auto log = [](const castrelService& s) { return s.logger_->Named("start castrel"); };
  int free = cfg_->application.max_tasks_processing_count - in_flight_.load();
  while (free > 0) {
    auto task = ports_.task_service->FetchCustomTask(Context::Background().WithLogger(logger_));
    if (!task) {
      // "record not found" is the task service's way of saying the queue is empty.
      if (!task.error().Contains("record not found"))
        log(*this)->Error(Error::Wrap("DB error", task.error()).message());
      return true;
    }
    in_flight_.fetch_add(1);
    try {
      workers.Spawn([this, t = *task] { runTask(t); });  // a copy: the fallback below still needs it
    } catch (const std::exception& e) {
      // No thread to be had: the task is already taken from the queue, so it
      // runs here rather than being lost (runTask releases its slot).
      log(*this)->Error(fmt::format("cannot start a task worker: {}", e.what()));
      runTask(*task);
    }
    --free;
  }
  return false;
}

void castrelService::runTask(const CustomTask& task) {
  auto started = tracer_->Start(Context::Background().WithLogger(logger_), "Fetch custom task",
                                SpanKind::kInternal, /*new_trace=*/true);
  const Context& ctx = started.ctx;
  const auto begin = std::chrono::steady_clock::now();
  const std::string id = task.ID.str();
  IncConvertTasksInProgressCount(id);

  Error outcome;
  ProcessorMethod method = nullptr;
  Processor override_fn;
  if (auto it = processor_overrides_.find(task.TaskType); it != processor_overrides_.end()) override_fn = it->second;
  for (const auto& r : kProcessors)
    if (r.type == task.TaskType) method = r.processor;

  auto loop_log = logger_->Named("start castrel");
  if (!method && !override_fn) {
    outcome = Error::Format("Unsupported task type: {}", task.TaskType);
    if (auto err = ports_.task_service->UpdateTaskStatusToError(ctx, task.ID, outcome.message()))
      loop_log->Error(err.message());
  } else {
    // A fault inside a processor stays with its task: it becomes the task's
    // error and the loop and the other tasks go on.
    try {
      outcome = override_fn ? override_fn(ctx, task) : (this->*method)(ctx, task);
    } catch (const std::exception& e) {
      outcome = Error::Format("task processor fault: {}", e.what());
    } catch (...) {
      outcome = Error::New("task processor fault: unknown exception");
    }
    Error report = outcome ? ports_.task_service->UpdateTaskStatusToError(ctx, task.ID, outcome.message())
                           : ports_.task_service->UpdateTaskStatusToSuccess(ctx, task.ID);
    if (report) loop_log->Error(report.message());
  }
  if (outcome) started.span->RecordError(outcome);

  DecConvertTasksInProgressCount(id);
  in_flight_.fetch_sub(1);  // the last use of this object by the worker
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
  SetRequestTime(kMethodName, ms);
  if (outcome)
    PlainLog(PlainLevel::kWarn, fmt::format("Method '{}' error,err='{}', request='{}', response='{}', time='{}' ms",
                                            kMethodName, outcome.message(), id, "<nil>", ms));
  else
    PlainLog(PlainLevel::kInfo, fmt::format("Method '{}' success, request='{}', response='{}', time='{}' ms",
                                            kMethodName, id, "<nil>", ms));
  started.span->End();
}

Error castrelService::Start() {
  // Lives as long as the loop, which is the life of the process.
  TaskWorkers workers;
  const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_->application.scanning_for_new_tasks_time);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    workers.Reap();
    if (pollOnce(workers)) std::this_thread::sleep_for(pause);
  }
}

}  // namespace castrel
