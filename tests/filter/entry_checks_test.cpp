// The checks that fltLoad and fltSave make before any other work.
#include "filter_harness.h"
#include "psd_filter.h"
#include "zvkrn.h"

namespace psdtest {
namespace {

class EntryChecksTest : public FilterTest {};

TEST_F(EntryChecksTest, LoadChecksDepthBeforeFileName) {
  const struct {
    int32_t bitsPerPixel;
    StatusCode status;
  } cases[] = {{2, kStatusBadBitsPerPixel}, {0, kStatusBadBitsPerPixel}, {96, kStatusBadBitsPerPixel},
               {1, kStatusNoFileName},      {4, kStatusNoFileName},      {8, kStatusNoFileName},
               {16, kStatusNoFileName},     {24, kStatusNoFileName},     {32, kStatusNoFileName},
               {48, kStatusNoFileName},     {64, kStatusNoFileName}};
  for (const auto& c : cases) {
    BitmapHandle bitmap{};
    bitmap.bitsPerPixel = c.bitsPerPixel;
    LoadRequest request{};
    request.bitmap = &bitmap;
    EXPECT_EQ(fltLoad(&request), c.status) << c.bitsPerPixel;
  }
}

int startCalls = 0;
int32_t countingStart(BitmapHandle*, BitmapHandle**, int32_t, uint32_t*, uint8_t**, int32_t, void*,
                      void*, SavePaletteRecord**) {
  ++startCalls;
  return 0;
}
int32_t noRows(BitmapHandle*, BitmapHandle*, uint8_t*, int32_t, int32_t, uint32_t, void*, void*,
               SavePaletteRecord*) {
  return 0;
}
int32_t countingEnd(BitmapHandle*, BitmapHandle**, uint32_t*, uint8_t**, SavePaletteRecord**) {
  return 1;
}

TEST_F(EntryChecksTest, SaveRefusesDepthsBeforeAnyCallback) {
  const struct {
    int32_t bitsPerPixel;
    int32_t layerCount;
    bool accepted;
  } cases[] = {{32, 0, false}, {32, -1, false}, {16, 0, false}, {4, 3, false}, {0, 0, false},
               {32, 1, true},  {24, 0, true},   {8, 0, true},   {1, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bitsPerPixel);
    startCalls = 0;
    SaveRequest request{};
    request.bitsPerPixel = c.bitsPerPixel;
    request.layerCount = c.layerCount;
    request.startCallback = countingStart;
    request.rowCallback = noRows;
    request.endCallback = countingEnd;
    StatusCode status = fltSave(&request);
    if (c.accepted) {
      // Past the check the save begins, and the start callback's refusal
      // (0) is its answer.
      EXPECT_EQ(status, 0);
      EXPECT_EQ(startCalls, 1);
    } else {
      EXPECT_EQ(status, kStatusBadBitsPerPixel);
      EXPECT_EQ(startCalls, 0);
    }
  }
}

}  // namespace
}  // namespace psdtest
