// Layer lists and the borrowed views that krnLayerListGet hands out.

#include <memory>

#include "kernel_test_support.h"

namespace kt {
namespace {

using LayerTest = KernelTest;

struct ListDeleter {
  void operator()(LayerList* list) const { krnLayerListDestroy(list); }
};
using List = std::unique_ptr<LayerList, ListDeleter>;

// Two layers: 3 x 2 grey with a palette and an alpha plane, and 2 x 1 32-bit.
List twoLayers() {
  List list(krnLayerListCreate());
  Bitmap grey, colour;
  make(grey, 3, 2, 8, {{1, 2, 3}, {4, 5, 6}});
  krnBitmapGrayPalette(grey.get());
  setAlpha(grey.get(), {9, 9, 9, 8, 8, 8});
  make(colour, 2, 1, 32, {{1, 2, 3, 4, 5, 6, 7, 8}});
  EXPECT_EQ(krnLayerListAppend(list.get(), grey.get()), kStatusSuccess);
  EXPECT_EQ(krnLayerListAppend(list.get(), colour.get()), kStatusSuccess);
  EXPECT_EQ(grey->flags, 0u) << "moved into the list";
  EXPECT_EQ(grey->palette, nullptr);
  return list;
}

TEST_F(LayerTest, ViewsShareTheListAndReleaseNothing) {
  List list = twoLayers();
  const int64_t blocks = liveBlocks();
  EXPECT_EQ(blocks, 4);
  int32_t count = 0;
  ASSERT_EQ(krnLayerListCount(list.get(), &count), kStatusSuccess);
  EXPECT_EQ(count, 2);

  for (int pass = 0; pass < 2; ++pass) {
    BitmapHandle view{};
    ASSERT_EQ(krnLayerListGet(list.get(), 0, &view, kBitmapHandleSize), kStatusSuccess);
    EXPECT_EQ(view.flags & kBitmapHasStorage, kBitmapHasStorage);
    EXPECT_EQ(view.width, 3);
    EXPECT_EQ(view.paletteCount, 256);
    EXPECT_EQ(row(&view, 1, 3), (Bytes{4, 5, 6}));
    EXPECT_EQ(alphaOf(&view), (Bytes{9, 9, 9, 8, 8, 8}));
    EXPECT_EQ(liveBlocks(), blocks);

    // What the filter does with a layer: copy it, then change the copy.
    Bitmap copy;
    ASSERT_EQ(krnBitmapCopy(copy.get(), &view, kBitmapHandleSize), kStatusSuccess);
    EXPECT_EQ(liveBlocks(), blocks + 3);
    ASSERT_EQ(krnBitmapFill(copy.get(), 0x777777), kStatusSuccess);
    copy->orientation = 6;
    ASSERT_EQ(krnBitmapReorient(copy.get(), copy.get(), kBitmapHandleSize, 1), kStatusSuccess);

    Bitmap plane;
    BitmapHandle colour{};
    ASSERT_EQ(krnLayerListGet(list.get(), 1, &colour, kBitmapHandleSize), kStatusSuccess);
    ASSERT_EQ(krnBitmapGetAlpha(&colour, plane.get(), kBitmapHandleSize), kStatusSuccess);
    EXPECT_EQ(row(plane.get(), 0, 2), (Bytes{4, 8}));

    EXPECT_EQ(krnBitmapReleaseAccess(&view), kStatusSuccess);
    EXPECT_EQ(krnBitmapFree(&view), kStatusSuccess);
    EXPECT_EQ(krnBitmapFree(&view), kStatusSuccess);
    EXPECT_EQ(krnBitmapFree(&colour), kStatusSuccess);
    EXPECT_EQ(view.flags & kBitmapHasStorage, 0u);
  }
  EXPECT_EQ(liveBlocks(), blocks) << "the list is intact";
  list.reset();
  EXPECT_EQ(liveBlocks(), 0) << "Destroy frees every layer";
}

TEST_F(LayerTest, ViewsRefuseChangesToSharedPixels) {
  List list = twoLayers();
  BitmapHandle view{};
  ASSERT_EQ(krnLayerListGet(list.get(), 0, &view, kBitmapHandleSize), kStatusSuccess);
  Bitmap alpha;
  make(alpha, 3, 2, 8);
  const uint8_t bytes[3] = {0, 0, 0};
  BitmapHandle turned = view;
  turned.orientation = 6;

  EXPECT_EQ(krnBitmapFill(&view, 0), kKrnStatusBadArgument);
  EXPECT_EQ(krnBitmapPutRowAt(&view, bytes, 0, 0, 3), kKrnStatusBadArgument);
  EXPECT_EQ(krnBitmapAllocate(&view, 1), kKrnStatusBadArgument);
  EXPECT_EQ(krnBitmapSetAlpha(&view, alpha.get()), kKrnStatusBadArgument);
  EXPECT_EQ(krnBitmapConvertDepth(&view, &view, kBitmapHandleSize, 24, 6, nullptr, nullptr, 0,
                                  nullptr, nullptr),
            kKrnStatusBadArgument);
  EXPECT_EQ(krnBitmapReorient(&turned, &turned, kBitmapHandleSize, 1), kKrnStatusBadArgument);
  EXPECT_EQ(krnLayerListAppend(list.get(), &view), kKrnStatusBadArgument);
  EXPECT_EQ(row(&view, 0, 3), (Bytes{1, 2, 3}));

  // Into another record, a view's pixels come out as an owned bitmap.
  Bitmap converted;
  ASSERT_EQ(krnBitmapConvertDepth(converted.get(), &view, kBitmapHandleSize, 32, 6, nullptr,
                                  nullptr, 0, nullptr, nullptr),
            kStatusSuccess);
  EXPECT_EQ(row(converted.get(), 0, 4), (Bytes{1, 1, 1, 9}));

  // A palette of the view's own is the view's to release.
  ASSERT_EQ(krnBitmapGrayPalette(&view), kStatusSuccess);
  EXPECT_EQ(krnBitmapFree(&view), kStatusSuccess);
  BitmapHandle again{};
  ASSERT_EQ(krnLayerListGet(list.get(), 0, &again, kBitmapHandleSize), kStatusSuccess);
  EXPECT_EQ(again.paletteCount, 256);
  EXPECT_EQ(again.palette[4 * 200], 200);
}

TEST_F(LayerTest, BadArguments) {
  List list = twoLayers();
  BitmapHandle view{};
  int32_t count = 0;
  for (int32_t index : {-1, 2, INT32_MAX})
    EXPECT_EQ(krnLayerListGet(list.get(), index, &view, kBitmapHandleSize), kKrnStatusBadArgument)
        << index;
  EXPECT_EQ(krnLayerListGet(list.get(), 0, &view, 211), kKrnStatusBadArgument);
  EXPECT_EQ(krnLayerListGet(nullptr, 0, &view, kBitmapHandleSize), kKrnStatusBadArgument);
  EXPECT_EQ(krnLayerListCount(nullptr, &count), kKrnStatusBadArgument);
  EXPECT_EQ(krnLayerListCount(list.get(), nullptr), kKrnStatusBadArgument);
  EXPECT_EQ(krnLayerListAppend(nullptr, &view), kKrnStatusBadArgument);
  krnLayerListDestroy(nullptr);

  // An empty list, and a layer without storage.
  List empty(krnLayerListCreate());
  ASSERT_EQ(krnLayerListCount(empty.get(), &count), kStatusSuccess);
  EXPECT_EQ(count, 0);
  BitmapHandle bare{};
  ASSERT_EQ(krnBitmapInit(&bare, kBitmapHandleSize, 0, 0, 24), kStatusSuccess);
  ASSERT_EQ(krnLayerListAppend(empty.get(), &bare), kStatusSuccess);
  ASSERT_EQ(krnLayerListGet(empty.get(), 0, &view, kBitmapHandleSize), kStatusSuccess);
  EXPECT_EQ(view.flags & kBitmapHasStorage, 0u);
}

}  // namespace
}  // namespace kt
