// The filter's tests link this in place of the library's psd_trace.cpp: every
// failure a check of the filter finds is kept, per thread, so that a test can
// ask which check a status came from, and a test that fails prints where
// the filter's latest failures came from.
#include "failure_trace.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "psd.h"

namespace psdtest {
namespace {

// A ring of the latest sites; a load that fails once records a handful.
constexpr uint32_t kKept = 64;

struct Site {
  StatusCode code;
  const char* file;
  int32_t line;
};

struct Trace {
  Site sites[kKept];
  uint32_t count;  // recorded since the last clear
};

thread_local Trace trace = {};

const Site& keptAt(uint32_t newest) { return trace.sites[(trace.count - 1 - newest) % kKept]; }
uint32_t keptCount() { return trace.count < kKept ? trace.count : kKept; }

class FailurePrinter : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override { clearFailures(); }
  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (!result.failed() || keptCount() == 0) return;
    std::printf("Where the filter's latest failures came from, newest first: %s\n",
                describeFailures().c_str());
  }
};

const bool kPrinterInstalled = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new FailurePrinter);
  return true;
}();

}  // namespace

void clearFailures() { trace.count = 0; }

std::optional<FailureSite> latestFailure(StatusCode code) {
  for (uint32_t i = 0; i < keptCount(); ++i) {
    const Site& site = keptAt(i);
    if (site.code == code) return FailureSite{site.code, site.file, site.line};
  }
  return std::nullopt;
}

std::string describeFailures() {
  std::string text;
  for (uint32_t i = 0; i < keptCount(); ++i) {
    const Site& site = keptAt(i);
    if (!text.empty()) text += ", ";
    text += std::string(site.file) + ":" + std::to_string(site.line) + " (" +
            std::to_string(site.code) + ")";
  }
  return text;
}

}  // namespace psdtest

StatusCode psdTraceFailure(StatusCode code, const char* file, int32_t line) {
  psdtest::Trace& t = psdtest::trace;
  t.sites[t.count % psdtest::kKept] = {code, file, line};
  ++t.count;
  return code;
}
