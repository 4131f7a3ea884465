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
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "test_support/media_fixtures.h"
#include "test_support/fleet.h"
#include "test_support/wait.h"
#include "test_support/kafka_reader.h"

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

  // Fills the queue with `n` tasks of the three kinds before any worker
  // starts, so that the workers race for it, and makes workers a, b and c
  // (not started) that let a stopped task finish, as an operator's fleet
  // does.
  void Fill(int n, const std::string& clip) {
    for (int i = 0; i < n; ++i) {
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
      env["APPLICATION_DRAIN_TIMEOUT"] = "60s";
      workers_.push_back(std::make_unique<FleetWorker>(name, work, env));
    }
  }

  // The tasks worker start `start` ("a#1") began and did not see to their
  // end.
  std::set<std::string> Unfinished(const std::string& start) {
    std::set<std::string> out;
    for (const auto& r : Runs())
      if (r.worker == start)
        std::set_difference(r.begun.begin(), r.begun.end(), r.ended.begin(), r.ended.end(),
                            std::inserter(out, out.end()));
    return out;
  }

  // Kills `w` outright and adds the tasks its start left unfinished to
  // `interrupted`; the worker is not started again.
  void Kill(FleetWorker& w, std::set<std::string>& interrupted) {
    const int pid = w.pid();
    const std::string start = fmt::format("{}#{}", w.name(), w.starts());
    w.Kill();
    EXPECT_EQ(testing::Survivors(pid, w.work()), std::vector<std::string>{}) << "children of killed " << start;
    const auto left = Unfinished(start);
    interrupted.insert(left.begin(), left.end());
  }

  // SIGTERM, and the checks of a clean exit.
  void Stop(FleetWorker& w) {
    const int pid = w.pid();
    auto s = w.Stop(120s);  // the drain, then the stop's own bound
    ASSERT_TRUE(s) << w.name() << " did not exit after SIGTERM";
    EXPECT_EQ(*s, 0) << w.name() << "\n" << Tail(w.Outputs().back());
    EXPECT_EQ(testing::Survivors(pid, w.work()), std::vector<std::string>{}) << "children of stopped " << w.name();
  }

  // Subtitle publications in all.
  int PublishedCount() {
    int published = 0;
    for (const auto& [file, n] : Publications()) published += n;
    return published;
  }

  // Every result the back end answered has been published.
  bool PublishedAll() { return PublishedCount() >= stack_->topics().Snapshot()["answers"].get<int>(); }

  // Whether every task has ended, or every one but `except`.
  bool Ended(const std::set<std::string>& except = {}) {
    for (const auto& id : ids_)
      if (!except.count(id) && !Final(stack_->state().Get("tasks", id))) return false;
    return true;
  }

  // What a task may end as besides success.
  struct Allowed {
    // Begun by a start that was killed before it ended them: reported
    // failed with kWorkerRestarted by the next start ...
    std::set<std::string> interrupted;
    // ... or with their real outcome, when it was kept before the kill.
    bool interrupted_may_succeed = false;
    // The start whose stop may fail its task with kWorkerStopped ("" none),
    // and a task it took from the queue as the stop began, before it was
    // begun.
    std::string stopped = "";
  };

  // Checks every task's end and answers the table of tasks by outcome and
  // by the worker start that ran them.
  std::string CheckTasks(const Allowed& allowed) {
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
      // Handed out once, begun by one worker start only, and ended once.
      // (An announced Kafka subtitle task reads "job_processing" again after
      // its announcement's success: that is no second hand-out.)
      int handed = 0, ends = 0;
      std::string before;
      for (const auto& h : task["status_history"]) {
        handed += h["status"] == "job_processing" && before != "job_success";
        ends += Final(h);
        before = h["status"];
      }
      // A subtitles task is reported successful at its announcement and
      // again once its result is published.
      const int reports = type_of_[id] == "subtitles" && status == "job_success" ? 2 : 1;
      EXPECT_EQ(handed, 1) << task.dump();
      EXPECT_EQ(ends, reports) << "reported once: " << task.dump();
      const bool taken_at_stop = !allowed.stopped.empty() && ran.empty() && error == kWorkerStopped;
      EXPECT_EQ(ran.size(), taken_at_stop ? 0u : 1u) << fmt::format("begun by {}", fmt::join(ran, ", "));

      if (allowed.interrupted.count(id)) {
        if (!(allowed.interrupted_may_succeed && status == "job_success")) {
          EXPECT_EQ(status, "job_error") << task.dump();
          EXPECT_EQ(error, kWorkerRestarted);
        }
      } else if (status == "job_error") {
        EXPECT_EQ(error, kWorkerStopped) << "only a stop may fail a task: " << task.dump();
        EXPECT_TRUE(taken_at_stop || (!allowed.stopped.empty() && !ran.empty() && ran.front() == allowed.stopped))
            << "failed by a stop, yet run by " << (ran.empty() ? "none" : ran.front());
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
    std::string out = fmt::format("\ntasks by outcome and the worker start that ran them\n{:<58}", "outcome");
    for (const auto& s : starts) out += fmt::format(" {:>6}", s);
    out += "\n";
    for (const auto& [outcome, by] : table) {
      out += fmt::format("{:<58}", outcome);
      for (const auto& s : starts) out += fmt::format(" {:>6}", by.count(s) ? std::to_string(by.at(s)) : "-");
      out += "\n";
    }
    return out;
  }

  // Every recognition answer on the results topic (`written` of them, or
  // as many as the back end answered) is published exactly once, whichever
  // member of the group held its partition; answers the line for the table.
  std::string CheckResults(std::optional<int> written = std::nullopt) {
    const int answers = written ? *written : stack_->topics().Snapshot()["answers"].get<int>();
    const auto messages = testing::ReadAll(stack_->broker().bootstrap(), testing::kFleetResultsTopic, kPartitions,
                                           static_cast<size_t>(answers));
    EXPECT_EQ(messages.size(), static_cast<size_t>(answers));
    const auto published = Publications();
    std::map<int, int> per_partition;
    int once = 0, never = 0;
    for (const auto& m : messages) {
      ++per_partition[m.partition];
      const json task = stack_->state().Get("tasks", m.key);
      const std::string file = task["metadata"].value("record_file_id", "");
      const auto n = published.find(file);
      const int times = n == published.end() ? 0 : n->second;
      EXPECT_EQ(times, 1) << "result of task " << m.key << " at partition " << m.partition << " offset " << m.offset
                          << " published";
      once += times == 1;
      never += times == 0;
    }
    std::string out = fmt::format("recognition results: {} answered, {} published once, {} never; on partitions",
                                  answers, once, never);
    for (const auto& [p, n] : per_partition) out += fmt::format(" {}:{}", p, n);
    return out;
  }

  void CheckNothingLeft() {
    for (auto& w : workers_)
      EXPECT_EQ(testing::FilesBelow(w->work()), std::vector<std::string>{}) << "left in " << w->name() << "'s directory";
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
  Fill(60, clip);
  ASSERT_FALSE(HasFatalFailure());
  for (auto& w : workers_) ASSERT_FALSE(w->Start()) << w->name();
  FleetWorker &a = *workers_[0], &b = *workers_[1], &c = *workers_[2];

  // a is killed in the middle of a convert, once the run is well under way,
  // and started again on the same working directory.
  ASSERT_TRUE(WaitFor([&] { return FinalCount() >= 12 && Converting(a); }, 300s))
      << "a never took a convert; " << FinalCount() << " tasks ended";
  std::set<std::string> interrupted;
  Kill(a, interrupted);
  EXPECT_FALSE(interrupted.empty());
  ASSERT_FALSE(a.Start());

  // b is stopped in the middle of a convert and stays stopped.
  ASSERT_TRUE(WaitFor([&] { return FinalCount() >= 30 && Converting(b); }, 300s))
      << "b never took a convert; " << FinalCount() << " tasks ended";
  Stop(b);
  ASSERT_FALSE(HasFatalFailure());

  // Everything ends: every task, and every result the back end answered
  // published (a killed member's partitions move once its session ends).
  // The tasks the kill interrupted are reported by the restart, long before
  // the others end; they get a short wait of their own so that a restart
  // that does not report them fails the test without holding it up.
  EXPECT_TRUE(WaitFor([&] { return Ended(interrupted) && PublishedAll(); }, 600s))
      << FinalCount() << " of " << ids_.size() << " tasks ended";
  EXPECT_TRUE(WaitFor([&] { return Ended(); }, 10s)) << "the tasks the kill interrupted did not end";
  for (FleetWorker* w : {&a, &c}) Stop(*w);

  // Every task ends in a status that says what happened: success, or the
  // stop or the restart that interrupted it.
  std::string out = CheckTasks({.interrupted = interrupted, .stopped = "b#1"});
  out += CheckResults();
  CheckNothingLeft();
  out += fmt::format("; interrupted by the kill: {}\n", fmt::join(interrupted, ", "));
  std::cout << out << std::flush;
}

// A soak of the fleet through every fault its peers and its operator bring:
// seventy-two tasks (converts, deletes and subtitle tasks answered through
// Kafka) on three workers while a worker is killed in the middle of a
// convert and started again, the store is down for 10 s, a worker is
// stopped in the middle of a convert and started again, the task service
// answers nothing for a while and the worker holding a report it did not
// take is killed meanwhile, and a last worker is killed and started again.
// Each fault is set off by the run's progress, never by the clock. Nothing
// may be lost (every task ends, every result is published), stuck, run or
// reported twice, or failed for any reason but a kill in its middle (or, the
// one thing a stop may fail, a task it took from the queue as it began). The
// table of outcomes by worker start and the faults' order are printed.
TEST_F(FleetTest, SoakThroughKillsStopsAndPeerOutages) {
  testing::MakeClip(dir_.path() + "/clip.mp4", testing::Seconds(2, 320, 180));
  const std::string clip = testing::ReadFile(dir_.path() + "/clip.mp4");
  ASSERT_FALSE(clip.empty());
  stack_ = std::make_unique<testing::FleetStack>(kPartitions);
  ASSERT_TRUE(stack_->ok()) << stack_->error().message();
  Fill(72, clip);
  ASSERT_FALSE(HasFatalFailure());
  for (auto& w : workers_) ASSERT_FALSE(w->Start()) << w->name();
  FleetWorker &a = *workers_[0], &b = *workers_[1], &c = *workers_[2];
  std::set<std::string> interrupted;
  std::vector<std::string> faults;  // what happened, in order, for the table
  auto converting = [&]() -> FleetWorker* {
    for (auto& w : workers_)
      if (w->Running() && Converting(*w)) return w.get();
    return nullptr;
  };
  auto output_has = [&](const std::string& text) {
    for (auto& w : workers_)
      for (const auto& out : w->Outputs())
        if (out.find(text) != std::string::npos) return true;
    return false;
  };

  // 1. a is killed in the middle of a convert and started again.
  ASSERT_TRUE(WaitFor([&] { return FinalCount() >= 6 && Converting(a); }, 300s))
      << "a never took a convert; " << FinalCount() << " tasks ended";
  Kill(a, interrupted);
  ASSERT_FALSE(a.Start());
  faults.push_back(fmt::format("kill a#1 at {} ended", FinalCount()));

  // 2. The store is down for 10 s while a convert runs: the fleet holds the
  // queue and rides out the calls under way.
  ASSERT_TRUE(WaitFor([&] { return FinalCount() >= 12 && converting(); }, 300s)) << FinalCount() << " tasks ended";
  faults.push_back(fmt::format("store outage 10 s at {} ended", FinalCount()));
  ASSERT_FALSE(stack_->s3().BeginOutage());
  std::this_thread::sleep_for(10s);
  ASSERT_FALSE(stack_->s3().EndOutage());
  EXPECT_TRUE(output_has("store call failed, trying again") ||
              output_has("an object store is unreachable: no task is taken"))
      << "the store outage met no worker";

  // 3. b is stopped in the middle of a convert, which the drain lets
  // finish, and started again.
  ASSERT_TRUE(WaitFor([&] { return FinalCount() >= 24 && Converting(b); }, 300s))
      << "b never took a convert; " << FinalCount() << " tasks ended";
  const std::string stopped = fmt::format("b#{}", b.starts());
  faults.push_back(fmt::format("stop {} at {} ended", stopped, FinalCount()));
  Stop(b);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(Unfinished(stopped), std::set<std::string>{}) << "the drain did not let the stopped task finish";
  ASSERT_FALSE(b.Start());

  // 4. The task service answers neither fetches nor status reports. Once a
  // worker holds a report it did not take, that worker is killed; the
  // service comes back and the worker is started again, and sends it.
  ASSERT_TRUE(WaitFor([&] { return FinalCount() >= 32 && converting(); }, 300s)) << FinalCount() << " tasks ended";
  faults.push_back(fmt::format("task service outage at {} ended", FinalCount()));
  for (const char* method : {"FetchCustomTask", "UpdateTaskStatusSuccess", "UpdateTaskStatusError"})
    ASSERT_TRUE(stack_->state().AddFault({{"method", method}, {"code", "Unavailable"}, {"times", 0}}));
  // "status report of task <id> not taken, outcome ..., kept to be sent
  // again", written by a start after the outage began.
  const std::regex kept_line("status report of task ([0-9a-f-]{36}) not taken, outcome");
  std::map<FleetWorker*, size_t> before;
  for (auto& w : workers_) before[w.get()] = w->Outputs().back().size();
  FleetWorker* holder = nullptr;
  std::string kept;  // the task whose report the holder kept
  ASSERT_TRUE(WaitFor(
      [&] {
        for (auto& w : workers_) {
          const std::string out = w->Outputs().back().substr(before[w.get()]);
          std::smatch m;
          if (!std::regex_search(out, m, kept_line)) continue;
          holder = w.get();
          kept = m[1];
          return true;
        }
        return false;
      },
      300s))
      << "no report was kept while the task service was down";
  const std::string killed = fmt::format("{}#{}", holder->name(), holder->starts());
  Kill(*holder, interrupted);
  faults.push_back(fmt::format("kill {} holding the report of {}", killed, kept));
  std::this_thread::sleep_for(5s);  // the outage outlasts the kill
  EXPECT_EQ(stack_->state().Get("tasks", kept)["status"], "job_processing");
  stack_->state().ClearFaults();
  ASSERT_FALSE(holder->Start());
  // The kept report says what really happened, not the kill.
  ASSERT_TRUE(WaitFor([&] { return Final(stack_->state().Get("tasks", kept)); }, 120s)) << "the kept report never landed";
  EXPECT_EQ(stack_->state().Get("tasks", kept)["status"], "job_success") << stack_->state().Get("tasks", kept).dump();

  // 5. One more kill in the middle of a convert, and a start again.
  FleetWorker* last = nullptr;
  ASSERT_TRUE(WaitFor([&] { return FinalCount() >= 42 && (last = converting()) != nullptr; }, 300s))
      << FinalCount() << " tasks ended";
  faults.push_back(fmt::format("kill {}#{} at {} ended", last->name(), last->starts(), FinalCount()));
  Kill(*last, interrupted);
  ASSERT_FALSE(last->Start());

  // Everything ends, and every answered result is published.
  EXPECT_TRUE(WaitFor([&] { return Ended() && PublishedAll(); }, 600s))
      << FinalCount() << " of " << ids_.size() << " tasks ended";
  for (FleetWorker* w : {&a, &b, &c}) Stop(*w);

  // The drain let the stopped start finish every task it had begun; only a
  // task it took as the stop began (never begun) may read "worker stopped".
  std::string out = CheckTasks({.interrupted = interrupted, .interrupted_may_succeed = true, .stopped = stopped});
  for (const auto& r : Runs())
    if (r.worker == stopped)
      for (const auto& id : r.begun)
        EXPECT_EQ(stack_->state().Get("tasks", id)["status"], "job_success") << "drained task " << id;
  out += CheckResults();
  CheckNothingLeft();
  int restarted = 0;
  for (const auto& id : interrupted) restarted += stack_->state().Get("tasks", id).value("error", "") == kWorkerRestarted;
  EXPECT_GE(restarted, 1) << "the kills in the middle of a convert interrupted nothing";
  out += fmt::format("\nfaults: {}\ninterrupted by kills: {}, of which reported \"{}\": {}\n", fmt::join(faults, "; "),
                     interrupted.size(), kWorkerRestarted, restarted);
  std::cout << out << std::flush;
}

// A burst of recognition results read by a consumer group that has never
// committed an offset, through a kill. Two workers of a new group announce
// twenty-four subtitle tasks; the test, as the recognition back end, then
// writes their results, spread evenly over the partitions. Half the burst
// is on the topic when one worker is killed, as soon as a few results are
// published, so that it leaves results unread on a partition it may never
// have committed on; the other half is written while it is dead, and it is
// started again. Whoever reads such a partition next must start from its
// earliest offset, not its end: every result is published exactly once and
// every subtitles task reaches its final status.
TEST_F(FleetTest, BurstOfResultsInANewGroupThroughAKill) {
  constexpr int kTasks = 24;
  stack_ = std::make_unique<testing::FleetStack>(testing::FleetOptions{
      .result_partitions = kPartitions, .commit_group_start = false, .answer_requests = false});
  ASSERT_TRUE(stack_->ok()) << stack_->error().message();
  for (const char* name : {"a", "b"}) {
    const std::string work = dir_.path() + "/work-" + name;
    workers_.push_back(std::make_unique<FleetWorker>(name, work, stack_->WorkerEnv(work)));
  }
  for (auto& w : workers_) ASSERT_FALSE(w->Start()) << w->name();
  FleetWorker &a = *workers_[0], &b = *workers_[1];
  for (int i = 0; i < kTasks; ++i) {
    const std::string id = stack_->Enqueue(stack_->Prepare("subtitles", fmt::format("s{}", i), ""));
    ASSERT_TRUE(stack_->ok()) << stack_->error().message();
    ids_.push_back(id);
    type_of_[id] = "subtitles";
  }
  // Announced: reported successful, then processing until the result.
  auto announced = [&] {
    int n = 0;
    for (const auto& id : ids_) {
      const json t = stack_->state().Get("tasks", id);
      bool succeeded = false;
      for (const auto& h : t["status_history"]) succeeded |= h["status"] == "job_success";
      n += succeeded && t["status"] == "job_processing";
    }
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return announced() == kTasks; }, 120s)) << announced() << " of " << kTasks << " announced";
  EXPECT_EQ(PublishedCount(), 0);

  std::vector<testing::Message> burst;
  for (int i = 0; i < kTasks; ++i)
    burst.push_back({testing::kFleetResultsTopic, i % kPartitions, -1, ids_[i],
                     json{{"data", {{{"dttm_start", "00:00:01"}, {"dttm_end", "00:00:02"},
                                     {"text", fmt::format("result {}", i)}}}},
                          {"summary", {{"text", "a burst"}}}}
                         .dump(),
                     {{"rqId", ids_[i]}}});
  const std::string bootstrap = stack_->broker().bootstrap();
  ASSERT_FALSE(testing::WriteAll(bootstrap, {burst.begin(), burst.begin() + kTasks / 2}));
  // (Should the first half go unread, the kill comes all the same, and the
  // checks below say what was lost.)
  EXPECT_TRUE(WaitFor([&] { return PublishedCount() >= kTasks / 8; }, 30s))
      << PublishedCount() << " results published of the burst's first half";
  const int at_kill = PublishedCount();
  std::set<std::string> interrupted;
  Kill(a, interrupted);
  EXPECT_EQ(interrupted, std::set<std::string>{}) << "every task was announced before the kill";
  ASSERT_FALSE(testing::WriteAll(bootstrap, {burst.begin() + kTasks / 2, burst.end()}));
  ASSERT_FALSE(a.Start());

  // The killed member's partitions move once its session ends (10 s).
  EXPECT_TRUE(WaitFor([&] { return PublishedCount() >= kTasks && Ended(); }, 60s))
      << PublishedCount() << " of " << kTasks << " results published, " << FinalCount() << " tasks final";
  // A result the killed member had journaled and the other has published
  // meanwhile is read again at the restart; its task is final, so it waits
  // out its grace (60 s from its journaling) and is then refused and leaves
  // the journal. A stop before that keeps it for the next start.
  EXPECT_TRUE(WaitFor(
      [&] {
        for (auto& w : workers_)
          if (!testing::FilesBelow(w->work() + "/results").empty()) return false;
        return true;
      },
      120s))
      << "results still journaled";
  for (FleetWorker* w : {&a, &b}) Stop(*w);

  std::string out = CheckTasks({});
  out += CheckResults(kTasks);
  CheckNothingLeft();
  out += fmt::format("; a#1 killed at {} published\n", at_kill);
  std::cout << out << std::flush;
}

// The broker goes for 10 s while three workers announce subtitle tasks, on
// the sample configuration, whose write bound (30 s) is meant to ride out
// such an outage: once with its connections closed and new ones refused (a
// broker restarted), once with its connections left open but answered no
// more (its host lost, no reset sent). Most tasks are queued once the
// broker has gone, so their announcements wait for it. Every task is announced, none
// fails, and each one's request is on the requests topic. (Nobody answers
// the requests, so only the announcements meet the outage.)
TEST_F(FleetTest, BrokerOutageWhileTasksAreAnnouncedFailsNoTask) {
  constexpr int kTasks = 12;
  const std::pair<const char*, std::function<Error(devstack::KafkaBroker&)>> outages[] = {
      {"closed", [](devstack::KafkaBroker& b) { return b.SetDown(true); }},
      {"silent", [](devstack::KafkaBroker& b) { return b.GoSilent(); }},
  };
  for (const auto& [name, begin] : outages) {
    SCOPED_TRACE(std::string("connections ") + name);
    ids_.clear();
    workers_.clear();
    stack_ = std::make_unique<testing::FleetStack>(testing::FleetOptions{.answer_requests = false});
    ASSERT_TRUE(stack_->ok()) << stack_->error().message();
    for (const char* worker : {"a", "b", "c"}) {
      const std::string work = dir_.path() + "/" + name + "-" + worker;
      workers_.push_back(std::make_unique<FleetWorker>(worker, work, stack_->WorkerEnv(work)));
      ASSERT_FALSE(workers_.back()->Start());
    }
    auto enqueue = [&](int from, int to) {
      for (int i = from; i < to; ++i) {
        ids_.push_back(stack_->Enqueue(stack_->Prepare("subtitles", fmt::format("{}{}", name, i), "")));
        ASSERT_TRUE(stack_->ok()) << stack_->error().message();
      }
    };
    // Announced: reported successful, then processing until its result.
    auto settled = [&](const json& task) {
      return task["status"] == "job_error" || (task["status"] == "job_processing" && task["status_history"].size() > 2);
    };
    auto all_settled = [&] {
      for (const auto& id : ids_)
        if (!settled(stack_->state().Get("tasks", id))) return false;
      return true;
    };
    // A few announcements first, so the writers hold open connections when
    // the broker goes; the rest are queued during the outage, so the
    // workers announce them into it, whatever the machine's speed.
    enqueue(0, 3);
    ASSERT_TRUE(WaitFor(all_settled, 60s)) << "the first announcements did not settle";
    ASSERT_FALSE(begin(stack_->broker()));
    enqueue(3, kTasks);
    std::this_thread::sleep_for(10s);
    ASSERT_FALSE(stack_->broker().SetDown(false));

    EXPECT_TRUE(WaitFor(all_settled, 120s));
    for (auto& w : workers_) Stop(*w);
    std::map<std::string, int> outcomes;
    for (const auto& id : ids_) {
      const json task = stack_->state().Get("tasks", id);
      std::vector<std::string> history;
      for (const auto& h : task["status_history"]) history.push_back(h["status"]);
      EXPECT_EQ(history, (std::vector<std::string>{"job_ready", "job_processing", "job_success", "job_processing"}))
          << task.dump();
      ++outcomes[task.value("error", "").empty() ? task["status"].get<std::string>() : task["error"].get<std::string>()];
    }
    std::set<std::string> requested;
    for (const auto& m : testing::ReadAll(stack_->broker().bootstrap(), testing::kFleetRequestsTopic, 1, kTasks))
      for (const auto& h : m.headers)
        if (h.key == "rqId") requested.insert(h.value);
    EXPECT_EQ(requested, std::set<std::string>(ids_.begin(), ids_.end())) << "tasks whose request is on the topic";
    CheckNothingLeft();
    std::string line = fmt::format("connections {} for 10 s: {} tasks,", name, ids_.size());
    for (const auto& [outcome, n] : outcomes) line += fmt::format(" {} {}", n, outcome);
    std::cout << line << fmt::format("; requests of {} on the topic\n", requested.size()) << std::flush;
  }
}

}  // namespace
}  // namespace castrel
