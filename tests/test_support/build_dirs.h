// Where this build's trees are: the tests read fixtures and the sample
// configuration from the source tree and start the castrel binary from the
// build tree. The paths are compiled into build_dirs.cc alone, not into every
// test object's flags: the other objects and their shared precompiled header
// then do not depend on the folder a tree was cloned into, and a compiler
// cache serves a fresh clone in another folder.
#pragma once

#include <string>

namespace castrel::testing {

std::string SourceDir();
std::string BinaryDir();

}  // namespace castrel::testing
