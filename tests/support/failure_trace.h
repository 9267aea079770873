// Where the filter's failures come from, as its PSD_FAIL checks report them
// to the tests' psdTraceFailure (support/failure_trace.cpp): the latest ones
// of the calling thread, newest last.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host_status.h"

namespace psdtest {

struct FailureSite {
  StatusCode code = 0;
  std::string file;  // from the project's root: "Common/psd_io.cpp"
  int32_t line = 0;
};

// Forgets what this thread has recorded; every test starts so.
void clearFailures();
// The latest failure with `code` this thread recorded, if any is still kept.
std::optional<FailureSite> latestFailure(StatusCode code);
// The kept failures of this thread, newest first: "Common/psd_map.cpp:40 (-7)".
std::string describeFailures();

}  // namespace psdtest
