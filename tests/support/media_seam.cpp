#include "media_seam.h"

#include "platform/platform.h"

namespace psdtest {
namespace {

int32_t answer = kPlatformMediaFixed;
int32_t queries = 0;
std::u16string lastPath;

}  // namespace

MediaAnswer::MediaAnswer(int32_t chosen) : previous_(answer) {
  answer = chosen;
  queries = 0;
  lastPath.clear();
}

MediaAnswer::~MediaAnswer() { answer = previous_; }

int32_t mediaQueryCount() { return queries; }
std::u16string lastMediaQuery() { return lastPath; }

}  // namespace psdtest

int32_t platformMediaType(const char16_t* path, int32_t units) {
  ++psdtest::queries;
  int32_t length = 0;
  while (length < units && path[length] != 0) ++length;
  psdtest::lastPath.assign(path, size_t(length));
  return psdtest::answer;
}
