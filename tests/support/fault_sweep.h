// Fault sweeps over the kernel's budgets: an operation run once for each
// place in turn where an allocation (a seek, a write, a system call) fails,
// so that every exit after a failure runs for real.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "host_status.h"
#include "krn_host.h"

namespace psdtest {

// Failed checks recorded so far in the running test.
inline int failedChecks() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  int failed = 0;
  for (int i = 0; test && i < test->result()->total_part_count(); ++i) {
    if (test->result()->GetTestPartResult(i).failed()) ++failed;
  }
  return failed;
}

// What one run of a seek sweep saw: a failed seek need not fail the call.
struct SeekRun {
  StatusCode status = 0;
  bool seekFailed = false;  // the seek the fault was set for was made, and failed
};

inline StatusCode statusOf(StatusCode status) { return status; }
inline StatusCode statusOf(const SeekRun& run) { return run.status; }

// Runs `step(k)` for k = 0, 1, 2, ...: the step sets the kernel's budget of
// `kind` to k (directly, or through a harness's option), runs the operation,
// checks what it left and returns what it saw; `stillFailing(seen)` says
// whether the fault took effect. The sweep ends at the first run where it
// did not: the budget then covers every call of the kind. Every check a step
// makes names `kind` and k. The first step with a failed check ends the
// sweep, as does a run k >= `bound` in which the fault still takes effect.
// The budgets are reset after each step. Returns the number of runs in which
// the fault took effect.
template <typename Step, typename StillFailing>
int64_t sweepFaults(const char* kind, int64_t bound, Step step, StillFailing stillFailing) {
  int64_t failures = 0;
  for (int64_t k = 0;; ++k) {
    SCOPED_TRACE(std::string(kind) + " " + std::to_string(k));
    const int checksBefore = failedChecks();
    const auto seen = step(k);
    const bool failing = stillFailing(seen);
    krnFaultReset();
    if (failedChecks() != checksBefore || !failing) return failures;
    ++failures;
    if (k >= bound) {
      ADD_FAILURE() << kind << " " << k << " still fails (status " << statusOf(seen) << ") after "
                    << bound << " runs";
      return failures;
    }
  }
}

// A sweep that ends with the first run whose status is success: a budget of
// k lets k calls through and fails every later one.
template <typename Step>
int64_t sweepFaults(const char* kind, int64_t bound, Step step) {
  return sweepFaults(kind, bound, step, [](StatusCode status) { return status != kStatusSuccess; });
}

// Each allocation failing in turn (krnFaultSetAllocBudget).
template <typename Step>
int64_t forEachAllocationFailure(int64_t bound, Step step) {
  return sweepFaults("allocation", bound, step);
}

// Each seek failing in turn (krnFaultSetSeekFailure), only that one: the
// step returns a SeekRun, and the sweep ends with the first run that made
// fewer than k + 1 seeks.
template <typename Step>
int64_t forEachSeekFailure(int64_t bound, Step step) {
  return sweepFaults("seek", bound, step, [](const SeekRun& run) { return run.seekFailed; });
}

}  // namespace psdtest
