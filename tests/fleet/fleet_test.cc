// Several real workers on one queue: three castrel processes share the task
// service's queue, one store and the results topic (four partitions, one
// consumer group). Sixty tasks (converts of a tiny clip, deletes, and
// subtitle tasks whose results come back through Kafka) run while one worker
// is killed outright and started again, and another is stopped. Every task
// must end in a status that says what happened, none may be run twice, every
// recognition result must be published once across the group, and no worker
// may leave files or processes behind. The tasks are printed by outcome and
// by the worker start that ran them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "conversion/media_fixtures.h"
#include "support/fleet.h"
#include "support/wait.h"
#include "support/kafka_reader.h"

namespace castrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FleetWorker;

constexpr int kPartitions = 4;
constexpr char kWorkerStopped[] = "worker stopped";
constexpr char kWorkerRestarted[] = "worker restarted: the task was interrupted";

std::string Tail(const std::string& text) { return text.substr(text.size() - std::min<size_t>(text.size(), 3000)); }

bool Final(const json& task) {
  const std::string s = task.value("status", "");
  return s == "job_success" || s == "job_error";
}

class FleetTest : public ::testing::Test {
 protected:
  // The tasks each worker start began ("Start to process ... task with id
  // <id>"), and of those the ones it saw to their end (its closing line
  // "request='<id>'").
  struct Run {
    std::string worker;  // "a#1": the first start of worker a
    std::set<std::string> begun = {}, ended = {};
  };
  std::vector<Run> Runs() {
    std::vector<Run> runs;
    for (auto& w : workers_) {
      const auto outputs = w->Outputs();
      for (size_t i = 0; i < outputs.size(); ++i) {
        Run r{fmt::format("{}#{}", w->name(), i + 1)};
        for (const auto& id : ids_) {
          if (outputs[i].find("task with id " + id) != std::string::npos) r.begun.insert(id);
          if (outputs[i].find("request='" + id + "'") != std::string::npos) r.ended.insert(id);
        }
        runs.push_back(std::move(r));
      }
    }
    return runs;
  }

  // Whether the worker's current start is in the middle of a convert.
  bool Converting(FleetWorker& w) {
    const std::string out = w.Outputs().back();
    for (const auto& id : converts_)
      if (out.find("task with id " + id) != std::string::npos && out.find("request='" + id + "'") == std::string::npos)
        return true;
    return false;
  }

  size_t FinalCount() {
    size_t n = 0;
    for (const auto& id : ids_) n += Final(stack_->state().Get("tasks", id));
    return n;
  }

  // Waits for `done`, up to `limit`.
  template <class F>
  bool WaitFor(F done, std::chrono::seconds limit) {
    return testing::WaitUntil(done, limit, 50ms);
  }

  // Subtitle publications per record file: the video API writes whose
  // document names the subtitles track.
  std::map<std::string, int> Publications() {
    std::map<std::string, int> out;
    for (const auto& c : stack_->state().Calls("UpdateRecordFileData", 0)) {
      const json doc = json::parse(c["request"]["filedata"].get<std::string>(), nullptr, false);
      if (doc.is_object() && doc.contains("subtitles")) ++out[c["request"]["record_file_id"].get<std::string>()];
    }
    return out;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::FleetStack> stack_;
  std::vector<std::unique_ptr<FleetWorker>> workers_;
  std::vector<std::string> ids_, converts_;
  std::map<std::string, std::string> type_of_;
};

TEST_F(FleetTest, SixtyTasksOnThreeWorkersThroughAKillAndAStop) {
  testing::MakeClip(dir_.path() + "/clip.mp4", testing::Seconds(2, 320, 180));
  const std::string clip = testing::ReadFile(dir_.path() + "/clip.mp4");
  ASSERT_FALSE(clip.empty());
  stack_ = std::make_unique<testing::FleetStack>(kPartitions);
  ASSERT_TRUE(stack_->ok()) << stack_->error().message();

  // The queue is full before the first worker starts, so they race for it.
  for (int i = 0; i < 60; ++i) {
    const std::string type = testing::FleetStack::KindOf(i);
    const std::string id = stack_->Enqueue(stack_->Prepare(type, fmt::format("t{}", i), clip));
    ASSERT_TRUE(stack_->ok()) << stack_->error().message();
    ids_.push_back(id);
    type_of_[id] = type;
    if (type == "convert") converts_.push_back(id);
  }
  for (const char* name : {"a", "b", "c"}) {
    const std::string work = dir_.path() + "/work-" + name;
    auto env = stack_->WorkerEnv(work);
    env["APPLICATION_DRAIN_TIMEOUT"] = "60s";  // as an operator's fleet runs: a stop lets the task finish
    workers_.push_back(std::make_unique<FleetWorker>(name, work, env));
  }
  for (auto& w : workers_) ASSERT_FALSE(w->Start()) << w->name();
  FleetWorker &a = *workers_[0], &b = *workers_[1], &c = *workers_[2];

  // a is killed in the middle of a convert, once the run is well under way,
  // and started again on the same working directory.
  ASSERT_TRUE(WaitFor([&] { return FinalCount() >= 12 && Converting(a); }, 300s))
      << "a never took a convert; " << FinalCount() << " tasks ended";
  const int killed_pid = a.pid();
  a.Kill();
  EXPECT_EQ(testing::Survivors(killed_pid, a.work()), std::vector<std::string>{}) << "children of the killed worker";
  const std::set<std::string> interrupted = [&] {
    const Run first = Runs().front();
    std::set<std::string> out;
    std::set_difference(first.begun.begin(), first.begun.end(), first.ended.begin(), first.ended.end(),
                        std::inserter(out, out.end()));
    return out;
  }();
  EXPECT_FALSE(interrupted.empty());
  ASSERT_FALSE(a.Start());

  // b is stopped in the middle of a convert and stays stopped.
  ASSERT_TRUE(WaitFor([&] { return FinalCount() >= 30 && Converting(b); }, 300s))
      << "b never took a convert; " << FinalCount() << " tasks ended";
  const int stopped_pid = b.pid();
  auto status = b.Stop(120s);  // the drain, then the stop's own bound
  ASSERT_TRUE(status) << "b did not exit after SIGTERM";
  EXPECT_EQ(*status, 0) << Tail(b.Outputs().back());
  EXPECT_EQ(testing::Survivors(stopped_pid, b.work()), std::vector<std::string>{}) << "children of the stopped worker";

  // Everything ends: every task, and every result the back end answered
  // published (a killed member's partitions move once its session ends).
  // The tasks the kill interrupted are reported by the restart, long before
  // the others end; they get a short wait of their own so that a restart
  // that does not report them fails the test without holding it up.
  auto published_all = [&] {
    const int answers = stack_->topics().Snapshot()["answers"].get<int>();
    int published = 0;
    for (const auto& [file, n] : Publications()) published += n;
    return published >= answers;
  };
  auto ended = [&](bool interrupted_too) {
    for (const auto& id : ids_)
      if ((interrupted_too || !interrupted.count(id)) && !Final(stack_->state().Get("tasks", id))) return false;
    return true;
  };
  EXPECT_TRUE(WaitFor([&] { return ended(false) && published_all(); }, 600s))
      << FinalCount() << " of " << ids_.size() << " tasks ended";
  EXPECT_TRUE(WaitFor([&] { return ended(true); }, 10s)) << "the tasks the kill interrupted did not end";
  for (FleetWorker* w : {&a, &c}) {
    const int pid = w->pid();
    auto s = w->Stop(120s);
    ASSERT_TRUE(s) << w->name() << " did not exit after SIGTERM";
    EXPECT_EQ(*s, 0) << w->name() << "\n" << Tail(w->Outputs().back());
    EXPECT_EQ(testing::Survivors(pid, w->work()), std::vector<std::string>{}) << w->name();
  }

  // Every task ends in a status that says what happened: success, or the
  // stop or the restart that interrupted it.
  const auto runs = Runs();
  std::map<std::string, std::map<std::string, int>> table;  // outcome → worker start → tasks
  std::set<std::string> starts;
  for (size_t i = 0; i < ids_.size(); ++i) {
    const std::string& id = ids_[i];
    SCOPED_TRACE(type_of_[id] + " task " + id);
    const json task = stack_->state().Get("tasks", id);
    const std::string status = task.value("status", "?"), error = task.value("error", "");
    std::vector<std::string> ran;
    for (const auto& r : runs)
      if (r.begun.count(id)) ran.push_back(r.worker);
    // Handed out once, and begun by one worker start only.
    // (An announced Kafka subtitle task reads "job_processing" again after
    // its announcement's success: that is no second hand-out.)
    int handed = 0;
    std::string before;
    for (const auto& h : task["status_history"]) {
      handed += h["status"] == "job_processing" && before != "job_success";
      before = h["status"];
    }
    EXPECT_EQ(handed, 1) << task.dump();
    EXPECT_EQ(ran.size(), 1u) << fmt::format("begun by {}", fmt::join(ran, ", "));

    if (interrupted.count(id)) {
      EXPECT_EQ(status, "job_error") << task.dump();
      EXPECT_EQ(error, kWorkerRestarted);
      int reported = 0;
      for (const auto& h : task["status_history"]) reported += h["error"] == kWorkerRestarted;
      EXPECT_EQ(reported, 1) << "reported once: " << task.dump();
    } else if (status == "job_error") {
      EXPECT_EQ(error, kWorkerStopped) << "only the stop may fail a task";
      EXPECT_TRUE(!ran.empty() && ran.front() == "b#1") << "failed by the stop, yet run by " << ran.front();
    } else {
      EXPECT_EQ(status, "job_success") << task.dump();
    }
    if (type_of_[id] == "delete" && status == "job_success") {
      EXPECT_EQ(stack_->Keys(fmt::format("fleet/t{}/", i)), std::vector<std::string>{});
    }
    const std::string by = ran.empty() ? "none" : ran.front();
    starts.insert(by);
    ++table[fmt::format("{} {}{}", type_of_[id], status, error.empty() ? "" : ": " + error)][by];
  }

  // Every recognition answer on the results topic is published exactly
  // once, whichever member of the group held its partition.
  const int answers = stack_->topics().Snapshot()["answers"].get<int>();
  const auto messages = testing::ReadAll(stack_->broker().bootstrap(), testing::kFleetResultsTopic, kPartitions,
                                         static_cast<size_t>(answers));
  EXPECT_EQ(messages.size(), static_cast<size_t>(answers));
  const auto published = Publications();
  std::map<int, int> per_partition;
  for (const auto& m : messages) {
    ++per_partition[m.partition];
    const json task = stack_->state().Get("tasks", m.key);
    const std::string file = task["metadata"].value("record_file_id", "");
    const auto n = published.find(file);
    EXPECT_EQ(n == published.end() ? 0 : n->second, 1) << "result of task " << m.key << " published";
  }

  for (auto& w : workers_)
    EXPECT_EQ(testing::FilesBelow(w->work()), std::vector<std::string>{}) << "left in " << w->name() << "'s directory";

  std::string out = fmt::format("\ntasks by outcome and the worker start that ran them\n{:<58}", "outcome");
  for (const auto& s : starts) out += fmt::format(" {:>6}", s);
  out += "\n";
  for (const auto& [outcome, by] : table) {
    out += fmt::format("{:<58}", outcome);
    for (const auto& s : starts) out += fmt::format(" {:>6}", by.count(s) ? std::to_string(by.at(s)) : "-");
    out += "\n";
  }
  out += fmt::format("recognition results: {} answered, on partitions", answers);
  for (const auto& [p, n] : per_partition) out += fmt::format(" {}:{}", p, n);
  out += fmt::format("; interrupted by the kill: {}\n", fmt::join(interrupted, ", "));
  std::cout << out << std::flush;
}

}  // namespace
}  // namespace castrel
