// Tests of psdfilter run as a person runs it, on corpus files whose reading
// by psd-tools is the expectation: the tool's exit status, standard output
// and standard error of one run.
#pragma once

#include <filesystem>
#include <string>

#include "filter_harness.h"

namespace psdtest {

class ToolTest : public FilterTest {
 protected:
  // Skips without the corpus or psd-tools, and fails under CI.
  void SetUp() override;
  struct Run {
    int status = -1;
    std::string out, err;
  };
  Run tool(const std::string& arguments);
  // With the system's separators throughout, as corpusFiles() names them.
  static std::string corpus(const char* name) { return (corpusDir() / name).make_preferred().string(); }
};

}  // namespace psdtest
