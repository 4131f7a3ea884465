// Programs run with their own argument lists: no shell sees the arguments.
#include <gtest/gtest.h>

#include "base/process.h"

namespace castrel {
namespace {

TEST(RunProgram, ArgumentsReachTheProgramUnchanged) {
  CommandResult r = RunProgram(Context::Background().WithTimeout(std::chrono::seconds(10)),
                               {"printf", "%s|", "two words", "$(echo no)", "'quoted'", "*", "a;b", ""});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.output, "two words|$(echo no)|'quoted'|*|a;b||");
}

TEST(RunProgram, AProgramMissingFromPathIsAnErrorBeforeAnyChild) {
  CommandResult r = RunProgram(Context::Background(), {"castrel-no-such-program"});
  EXPECT_EQ(r.err.message(), "fork/exec castrel-no-such-program: executable file not found in $PATH");
  EXPECT_TRUE(RunProgram(Context::Background(), {}).err);
}

}  // namespace
}  // namespace castrel
