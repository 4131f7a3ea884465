/*
 * Runs UploadWithAttempts over a table of attempt limits and failure counts, checking how often
 * the callback ran and which error came back.
 */
#include "ports/upload_attempts.h"

#include <gtest/gtest.h>

namespace castrel {
namespace {

TEST(UploadWithAttempts, StopsAtFirstSuccessAndAlwaysTriesOnce) {
  struct Case {
    const char* name;
    // May be zero or negative; the callback is still expected to run once.
    int attempts;
    int failures;  // calls that fail before one succeeds
    int want_calls;
    std::string want_error;
  };
  const Case cases[] = {
      {"first call succeeds", 3, 0, 1, ""},
      {"last allowed call succeeds", 3, 2, 3, ""},
      {"all fail: the last failure", 3, 5, 3, "failure 3"},
      {"zero still tries once", 0, 0, 1, ""},
      {"zero reports its one failure", 0, 5, 1, "failure 1"},
      {"negative still tries once", -2, 5, 1, "failure 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    Error err = UploadWithAttempts(c.attempts, [&] {
      ++calls;
      // Numbering the messages shows which failure was returned: with 3 attempts and 5 failures,
      // it must be "failure 3", not the first.
      return calls <= c.failures ? Error::Format("failure {}", calls) : Error();
    });
    EXPECT_EQ(calls, c.want_calls);
    EXPECT_EQ(err ? err.message() : "", c.want_error);
  }
}

}  // namespace
}  // namespace castrel
