// A test that crashes on purpose, kept disabled: the Wine runner's own test
// (crash_is_a_failure.sh) runs it to show that a crash fails the run instead
// of ending in Wine's crash debugger with status 0.
#include <gtest/gtest.h>

namespace {

TEST(WineRunnerTest, DISABLED_CrashFailsTheRun) {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}

}  // namespace
