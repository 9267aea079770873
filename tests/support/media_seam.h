// The filter's tests link this double in place of the platform's media query,
// so that a document on any kind of media can be loaded from a real file. It
// answers "fixed" unless a test says otherwise; the real query has tests of
// its own.
#pragma once

#include <cstdint>
#include <string>

namespace psdtest {

// Sets the answer for the life of the object; the default comes back after.
class MediaAnswer {
 public:
  explicit MediaAnswer(int32_t answer);
  ~MediaAnswer();
  MediaAnswer(const MediaAnswer&) = delete;
  MediaAnswer& operator=(const MediaAnswer&) = delete;

 private:
  int32_t previous_;
};

// Queries since the last MediaAnswer was made, and the path of the last one.
int32_t mediaQueryCount();
std::u16string lastMediaQuery();

}  // namespace psdtest
