#include "tool_harness.h"

#include <fstream>
#include <iterator>

#include "oracle.h"
#include "system.h"

namespace psdtest {

void ToolTest::SetUp() {
  FilterTest::SetUp();
  if (!corpusAvailable() || !oracleAvailable()) {
    if (isCi()) FAIL() << "corpus or psd-tools missing under CI";
    GTEST_SKIP() << "corpus or psd-tools not available";
  }
}

ToolTest::Run ToolTest::tool(const std::string& arguments) {
  Run run;
  std::string errors = (dir_ / "stderr.txt").string();
  run.out = runCommand(toolCommand() + " " + arguments + " 2>" + shellQuote(nativePath(errors)), &run.status);
  std::ifstream in(errors);
  run.err.assign(std::istreambuf_iterator<char>(in), {});
  return run;
}

}  // namespace psdtest
