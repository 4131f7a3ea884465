// The order in which the runtime starts and stops its long-lived parts,
// with in-process parts that write down what is asked of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/component_list.h"
#include "test_support/log_capture.h"

namespace castrel {
namespace {

using Events = std::vector<std::string>;

class RecordingPart final : public Component {
 public:
  RecordingPart(std::string name, Events& events, bool stops = true)
      : name_(std::move(name)), events_(events), stops_(stops) {}
  ~RecordingPart() override { events_.push_back(name_ + " destroyed"); }

  std::string_view Name() const override { return name_; }
  void Start() override { events_.push_back(name_ + " Start"); }
  void BeginStop() override { events_.push_back(name_ + " BeginStop"); }
  bool Idle() const override { return idle; }
  void Abandon() override { events_.push_back(name_ + " Abandon"); }
  bool Stop(std::chrono::steady_clock::time_point) override {
    events_.push_back(name_ + " Stop");
    return stops_;
  }

  bool idle = true;

 private:
  std::string name_;
  Events& events_;
  bool stops_;
};

class ComponentListTest : public ::testing::Test {
 protected:
  // Appends parts a, b, c; `stuck` names one whose Stop finds a thread past the bound.
  void AddParts(const std::string& stuck = "") {
    for (const char* name : {"a", "b", "c"}) {
      auto part = std::make_unique<RecordingPart>(name, events_, name != stuck);
      parts_.push_back(part.get());
      list_.Add(std::move(part));
    }
  }
  // The events since the last call.
  Events Take() { return std::exchange(events_, {}); }

  Events events_;  // outlives list_, whose parts write here as they go
  std::shared_ptr<testing::CaptureSink> sink_ = std::make_shared<testing::CaptureSink>();
  std::vector<RecordingPart*> parts_;
  ComponentList list_{Logger::Create({}, sink_, {})};
  const std::chrono::steady_clock::time_point bound_ = std::chrono::steady_clock::now();
};

TEST_F(ComponentListTest, StartsInOrderAndStopsInReverseEachPhaseOnce) {
  AddParts();
  list_.Start();
  EXPECT_EQ(Take(), (Events{"a Start", "b Start", "c Start"}));
  list_.BeginStop();
  list_.BeginStop();
  EXPECT_EQ(Take(), (Events{"c BeginStop", "b BeginStop", "a BeginStop"}));
  list_.Abandon();
  list_.Abandon();
  EXPECT_EQ(Take(), (Events{"c Abandon", "b Abandon", "a Abandon"}));
  EXPECT_TRUE(list_.Stop(bound_));
  EXPECT_TRUE(list_.Stop(bound_));
  EXPECT_EQ(Take(), (Events{"c Stop", "b Stop", "a Stop"}));
}

// The destructor's way: a Stop alone begins the stop and abandons first.
TEST_F(ComponentListTest, StopAloneRunsTheEarlierPhasesFirst) {
  AddParts();
  list_.Start();
  (void)Take();
  EXPECT_TRUE(list_.Stop(bound_));
  EXPECT_EQ(Take(), (Events{"c BeginStop", "b BeginStop", "a BeginStop", "c Abandon", "b Abandon", "a Abandon",
                            "c Stop", "b Stop", "a Stop"}));
}

TEST_F(ComponentListTest, NothingStartedIsNothingToStop) {
  AddParts();
  list_.BeginStop();
  list_.Abandon();
  EXPECT_TRUE(list_.Stop(bound_));
  EXPECT_FALSE(list_.Started());
  EXPECT_EQ(Take(), Events{});
}

// The drain waits for this: every part idle, not any one; and names those
// that are not when its time is over.
TEST_F(ComponentListTest, IdleOnlyOnceEveryPartIs) {
  AddParts();
  list_.Start();
  list_.BeginStop();
  for (RecordingPart* busy : parts_) {
    busy->idle = false;
    EXPECT_FALSE(list_.Idle()) << busy->Name() << " busy";
    EXPECT_EQ(list_.Busy(), busy->Name());
    busy->idle = true;
  }
  EXPECT_TRUE(list_.Idle());
  parts_[0]->idle = parts_[2]->idle = false;
  EXPECT_EQ(list_.Busy(), "a, c");
}

// A part past the bound may still use the parts before it: those are not
// stopped under it, the stop says so, and a second Stop does not go on.
TEST_F(ComponentListTest, APartPastTheBoundLeavesThePartsBeforeItRunning) {
  AddParts("b");
  list_.Start();
  list_.Abandon();
  (void)Take();
  EXPECT_FALSE(list_.Stop(bound_));
  EXPECT_FALSE(list_.Stop(bound_));
  EXPECT_EQ(Take(), (Events{"c Stop", "b Stop"}));
  ASSERT_EQ(sink_->Count("past the shutdown's bound"), 1) << ::testing::PrintToString(sink_->lines());
  EXPECT_TRUE(sink_->Has("\"part\":\"b\"")) << ::testing::PrintToString(sink_->lines());
}

TEST(ComponentListDestruction, DestroysThePartsInReverseOrder) {
  Events events;
  {
    ComponentList list(Logger::Create({}, nullptr, {}));
    for (const char* name : {"a", "b", "c"}) list.Add(std::make_unique<RecordingPart>(name, events));
  }
  EXPECT_EQ(events, (Events{"c destroyed", "b destroyed", "a destroyed"}));
}

}  // namespace
}  // namespace castrel
