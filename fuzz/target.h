// What each fuzz target defines: a one-time setup and the handling of one
// input. A target aborts (Check) when a parser breaks a promise of its own,
// so afl-fuzz records the input as a crash; every other outcome, errors
// included, is a pass.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace castrel::fuzz {

void Setup();
void One(std::string_view data);

inline void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace castrel::fuzz
