#include "tool_harness.h"

#include <fstream>
#include <iterator>

#include "oracle.h"
#include "system.h"

namespace psdtest {

void ToolTest::SetUp() {
  FilterTest::SetUp();
  REQUIRE_AVAILABLE(corpusAvailable() && oracleAvailable(), "corpus or psd-tools");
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
