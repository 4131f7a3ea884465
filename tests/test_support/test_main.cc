// The tests' main. ctest takes a run whose output shows "[  SKIPPED ]" as
// skipped whatever its exit status, and a fixture whose SetUpTestSuite fails
// makes GoogleTest skip its cases and exit 1: that failure would read as a
// skip. So a run says "skipped" by its exit status instead (kSkipped, only
// when every case it ran was skipped and nothing failed), and output no
// longer decides.
#include <gtest/gtest.h>

namespace {
constexpr int kSkipped = 77;
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  const auto* run = ::testing::UnitTest::GetInstance();
  if (status == 0 && run->test_to_run_count() > 0 && run->skipped_test_count() == run->test_to_run_count())
    return kSkipped;
  return status;
}
