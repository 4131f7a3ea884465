// Programs run with their own argument lists: no shell sees the arguments.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <set>
#include <sstream>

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

// A secret given to the worker as a configuration override stays out of the
// tools' environment, read here as the kernel shows it to anyone who may read
// /proc/<pid>/environ, through a shell as the media commands run.
TEST(RunProgram, ChildrenSeeOnlyTheToolVariables) {
  ::setenv("INFRASTRUCTURE_S3_MAIN_SECRETKEY", "castrel-test-secret", 1);
  ::setenv("LANG", "C.UTF-8", 1);
  CommandResult r = RunCommand(Context::Background().WithTimeout(std::chrono::seconds(10)),
                               "tr '\\0' '\\n' < /proc/$$/environ");
  ::unsetenv("INFRASTRUCTURE_S3_MAIN_SECRETKEY");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.output.find("castrel-test-secret"), std::string::npos) << r.output;
  std::set<std::string> names;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) names.insert(line.substr(0, line.find('=')));
  const std::set<std::string> allowed = {"PATH", "LANG", "LC_ALL", "TMPDIR", "HOME"};
  EXPECT_TRUE(std::includes(allowed.begin(), allowed.end(), names.begin(), names.end())) << r.output;
  EXPECT_TRUE(names.count("PATH") && names.count("LANG")) << r.output;  // what the tools need is kept
}

}  // namespace
}  // namespace castrel
