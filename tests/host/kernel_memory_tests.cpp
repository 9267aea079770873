// The allocator, its account and the allocation budget, including the
// kernel's own allocations on the failure paths of bitmap operations.

#include <cstring>
#include <functional>
#include <string>

#include "fault_sweep.h"
#include "kernel_test_support.h"

namespace kt {
namespace {

using MemoryTest = KernelTest;

TEST_F(MemoryTest, BlocksAreZeroFilledAndAccounted) {
  const KrnAccount before = krnAccountGet();
  auto* block = static_cast<uint8_t*>(krnAlloc(3, 5, 42, ".\\Common\\psd"));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(Bytes(block, block + 15), Bytes(15, 0));

  const KrnAccount during = krnAccountGet();
  EXPECT_EQ(during.liveBlocks, 1);
  EXPECT_EQ(during.liveBytes, 15);
  EXPECT_GE(during.peakBytes, 15);
  EXPECT_EQ(during.allocations, before.allocations + 1);

  // A leak names its tag.
  testing::internal::CaptureStderr();
  EXPECT_EQ(krnAccountReport(), 1);
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find(".\\Common\\psd:42"), std::string::npos) << report;
  EXPECT_NE(report.find("15 bytes"), std::string::npos) << report;

  krnFree(block, 43, ".\\Common\\psd");
  krnFree(nullptr, 44, ".\\Common\\psd");
  EXPECT_EQ(krnAccountGet().liveBytes, 0);
  EXPECT_EQ(krnAccountGet().peakBytes, during.peakBytes);
  krnAccountResetPeak();
  EXPECT_EQ(krnAccountGet().peakBytes, 0);
}

// The largest block since the peak was reset names where it came from.
TEST_F(MemoryTest, LargestBlockSinceTheReset) {
  krnAccountResetPeak();
  EXPECT_EQ(krnAccountGet().largestBytes, 0);
  void* small = krnAlloc(1, 8, 10, ".\\Common\\psd");
  void* large = krnAlloc(4, 100, 20, ".\\Common\\Layer");
  void* middle = krnAlloc(1, 50, 30, ".\\Common\\psd");
  krnFree(large, 21, ".\\Common\\Layer");
  const KrnAccount account = krnAccountGet();
  EXPECT_EQ(account.largestBytes, 400);
  EXPECT_EQ(account.largestLine, 20);
  EXPECT_STREQ(account.largestTag, ".\\Common\\Layer");
  krnFree(small, 11, ".\\Common\\psd");
  krnFree(middle, 31, ".\\Common\\psd");
  krnAccountResetPeak();
  EXPECT_EQ(krnAccountGet().largestBytes, 0);
}

TEST_F(MemoryTest, RefusesOverflowingAndAbsurdSizes) {
  struct Case {
    uint64_t count, size;
  } const cases[] = {
      {UINT64_MAX, 2},                  // the product wraps
      {uint64_t{1} << 33, uint64_t{1} << 33},
      {1, (uint64_t{16} << 30) + 1},    // over the kernel's bound
  };
  for (const Case& c : cases) {
    EXPECT_EQ(krnAlloc(c.count, c.size, 1, "t"), nullptr) << c.count << " x " << c.size;
  }
  EXPECT_EQ(liveBlocks(), 0);

  // Zero bytes is still a block of its own.
  void* first = krnAlloc(0, 8, 1, "t");
  void* second = krnAlloc(8, 0, 1, "t");
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(liveBlocks(), 2);
  krnFree(first, 1, "t");
  krnFree(second, 1, "t");
}

TEST_F(MemoryTest, AllocationBudgetFailsEveryAllocationOnceSpent) {
  krnFaultSetAllocBudget(2);
  void* a = krnAlloc(1, 1, 1, "t");
  void* b = krnAlloc(1, 1, 1, "t");
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(krnAlloc(1, 1, 1, "t"), nullptr);
  krnFree(a, 1, "t");
  EXPECT_EQ(krnAlloc(1, 1, 1, "t"), nullptr) << "freeing does not refill the budget";

  // The kernel's own storage draws on the same budget.
  Bitmap bitmap;
  ASSERT_EQ(krnBitmapInit(bitmap.get(), kBitmapHandleSize, 4, 4, 8), kStatusSuccess);
  EXPECT_EQ(krnBitmapAllocate(bitmap.get(), 1), kStatusNoMemory);
  EXPECT_EQ(bitmap->flags & kBitmapHasStorage, 0u);

  krnFaultReset();
  EXPECT_EQ(krnBitmapAllocate(bitmap.get(), 1), kStatusSuccess);
  krnFree(b, 1, "t");
}

TEST_F(MemoryTest, MemoryHelpers) {
  uint8_t a[4] = {1, 2, 3, 4}, b[4] = {};
  krnMemCopy(b, a, 4);
  EXPECT_EQ(krnMemCompare(a, b, 4), 0);
  krnMemSet(b + 2, 0x7F, 2);
  EXPECT_EQ(Bytes(b, b + 4), (Bytes{1, 2, 0x7F, 0x7F}));
  EXPECT_NE(krnMemCompare(a, b, 4), 0);
  EXPECT_EQ(krnMemCompare(a, b, 2), 0);
}

TEST(MemoryDeathTest, ReleasingAnUnknownBlockAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int local = 0;
  EXPECT_DEATH(krnFree(&local, 7, "t"), "unknown block");
  EXPECT_DEATH(
      {
        void* block = krnAlloc(1, 1, 1, "t");
        krnFree(block, 1, "t");
        krnFree(block, 2, "t");
      },
      "unknown block");
}

// Each operation runs with budgets 0, 1, 2, ... until it succeeds. Every
// refused run must report no memory and, once the records are freed, leave
// nothing behind; the record must still be usable.
TEST_F(MemoryTest, EveryAllocationFailureIsCleanUp) {
  struct Case {
    const char* what;
    std::function<void(Bitmap& subject, Bitmap& other)> prepare;
    std::function<StatusCode(Bitmap& subject, Bitmap& other)> run;
  };
  const auto grey8 = [](Bitmap& s, Bitmap&) {
    make(s, 3, 2, 8, {{1, 2, 3}, {4, 5, 6}});
    krnBitmapGrayPalette(s.get());
    setAlpha(s.get(), {9, 8, 7, 6, 5, 4});
  };
  const Case cases[] = {
      {"create with palette", grey8,
       [](Bitmap& s, Bitmap& o) {
         return krnBitmapCreate(o.get(), kBitmapHandleSize, 1, 3, 2, 8, kColorOrderBgr,
                                s->palette, 1, nullptr, 0);
       }},
      {"copy over a bitmap", [&](Bitmap& s, Bitmap& o) { grey8(s, o); make(o, 5, 5, 24); },
       [](Bitmap& s, Bitmap& o) { return krnBitmapCopy(o.get(), s.get(), kBitmapHandleSize); }},
      {"8 with plane to 32 in place", grey8,
       [](Bitmap& s, Bitmap&) {
         return krnBitmapConvertDepth(s.get(), s.get(), kBitmapHandleSize, 32, 6, nullptr,
                                      nullptr, 0, nullptr, nullptr);
       }},
      {"8 with plane to 1 into another", grey8,
       [](Bitmap& s, Bitmap& o) {
         return krnBitmapConvertDepth(o.get(), s.get(), kBitmapHandleSize, 1, 6, nullptr,
                                      nullptr, 0, nullptr, nullptr);
       }},
      {"reorient with plane",
       [&](Bitmap& s, Bitmap& o) {
         grey8(s, o);
         s->orientation = 6;
       },
       [](Bitmap& s, Bitmap&) {
         return krnBitmapReorient(s.get(), s.get(), kBitmapHandleSize, 1);
       }},
      {"get alpha into a new bitmap", grey8,
       [](Bitmap& s, Bitmap& o) { return krnBitmapGetAlpha(s.get(), o.get(), kBitmapHandleSize); }},
      {"set alpha on 24",
       [](Bitmap& s, Bitmap& o) {
         make(s, 3, 2, 24);
         make(o, 3, 2, 8);
       },
       [](Bitmap& s, Bitmap& o) { return krnBitmapSetAlpha(s.get(), o.get()); }},
      {"grey palette", grey8, [](Bitmap& s, Bitmap&) { return krnBitmapGrayPalette(s.get()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    psdtest::forEachAllocationFailure(20, [&](int64_t budget) {
      StatusCode status;
      {
        Bitmap subject, other;
        c.prepare(subject, other);
        const Bytes before = row(subject.get(), 0);
        krnFaultSetAllocBudget(budget);
        status = c.run(subject, other);
        krnFaultReset();
        if (status != kStatusSuccess) {
          EXPECT_EQ(status, kStatusNoMemory);
          EXPECT_EQ(row(subject.get(), 0), before);
        }
      }
      EXPECT_EQ(liveBlocks(), 0);
      return status;
    });
  }
}

}  // namespace
}  // namespace kt
