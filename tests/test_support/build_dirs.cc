#include "test_support/build_dirs.h"

namespace castrel::testing {

std::string SourceDir() { return CASTREL_SOURCE_DIR; }
std::string BinaryDir() { return CASTREL_BINARY_DIR; }

}  // namespace castrel::testing
