// Every way a save can fail: its status, the file closed before the end
// callback, that callback called once, the default records gone, nothing of
// the filter's left in the kernel, and the document the save was to replace
// as it was, with nothing left beside it.
#include <climits>
#include <cstring>
#include <functional>

#include "fault_sweep.h"
#include "filter_harness.h"
#include "krn_host.h"
#include "psd_filter.h"
#include "save_host.h"
#include "zvkrn.h"

namespace psdtest {
namespace {

class SaveFailureTest : public FilterTest {
 protected:
  std::filesystem::path out() const { return dir_ / "out.psd"; }
  // The earlier document is still at out(), and nothing else is there.
  void expectNothingLost(const EarlierDocument& earlier) {
    expectEarlierKept(earlier);
    EXPECT_EQ(strayEntries(dir_), std::vector<std::string>{});
  }
};

// What every failure after the start callback must leave.
void expectEndedOnce(const SaveHost& host) {
  EXPECT_EQ(host.log.startCalls, 1);
  EXPECT_EQ(host.log.endCalls, 1);
  EXPECT_EQ(host.log.openFilesAtEnd, 0) << "the file was still open at the end callback";
  EXPECT_TRUE(host.log.endArgumentsMatch);
}

TEST_F(SaveFailureTest, StartCallbackResult) {
  const struct {
    int32_t result;
    StatusCode status;
    bool fileMade;
  } cases[] = {{0, 0, false}, {-3, -3, false}, {kStatusNoMemory, kStatusNoMemory, false}, {2, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    std::filesystem::remove(out());
    SaveHost host(patternImage(24, 3, 2));
    host.startResult = c.result;
    SaveRequest request = host.request(out());
    EXPECT_EQ(fltSave(&request), c.status);
    EXPECT_EQ(host.log.startCalls, 1);
    EXPECT_EQ(host.log.endCalls, 1);
    EXPECT_EQ(host.log.rowCalls, c.fileMade ? 6 : 0);
    EXPECT_EQ(std::filesystem::exists(out()), c.fileMade);
    EXPECT_EQ(strayEntries(dir_), std::vector<std::string>{});
    if (c.fileMade) continue;
    // A refusal over an earlier document leaves it alone.
    EarlierDocument earlier = placeEarlier(out());
    SaveHost again(patternImage(24, 3, 2));
    again.startResult = c.result;
    request = again.request(out());
    EXPECT_EQ(fltSave(&request), c.status);
    expectNothingLost(earlier);
  }
}

TEST_F(SaveFailureTest, RowCallbackFailureEndsTheSave) {
  for (int32_t result : {0, 2, -42}) {
    SCOPED_TRACE(result);
    for (bool over : {false, true}) {
      SCOPED_TRACE(over ? "over an earlier document" : "a new document");
      std::filesystem::remove(out());
      EarlierDocument earlier;
      if (over) earlier = placeEarlier(out());
      SaveHost host(patternImage(24, 5, 3));
      host.failRowCall = 5;
      host.rowFailure = result;
      TestLayers layers;
      layers.add(patternLayer(24, 2, 2));
      layers.add(patternLayer(32, 3, 1));
      SaveRequest request = host.request(out());
      layers.attach(&request, false);
      EXPECT_EQ(fltSave(&request), result);
      expectEndedOnce(host);
      EXPECT_EQ(host.log.rowCalls, 5);
      EXPECT_EQ(request.layerInfos, nullptr);
      EXPECT_EQ(request.layerCount, 2);
      // Nothing of the half-written document stays.
      if (over) {
        expectNothingLost(earlier);
      } else {
        EXPECT_FALSE(std::filesystem::exists(out()));
        EXPECT_EQ(strayEntries(dir_), std::vector<std::string>{});
      }
    }
  }
}

TEST_F(SaveFailureTest, FileThatCannotBeCreated) {
  const struct {
    const char* what;
    std::filesystem::path path;
  } cases[] = {{"missing directory", dir_ / "missing" / "out.psd"}, {"a directory", dir_}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SaveHost host(patternImage(8, 3, 2));
    SaveRequest request = host.request(c.path);
    EXPECT_EQ(fltSave(&request), kStatusCreateFailed);
    expectEndedOnce(host);
    EXPECT_EQ(host.log.rowCalls, 0);
  }
  SaveHost host(patternImage(8, 3, 2));
  SaveRequest request = host.request(out());
  request.fileName = nullptr;
  EXPECT_EQ(fltSave(&request), kStatusCreateFailed);
  expectEndedOnce(host);
}

// What the host hands out must describe rows the filter can take: anything
// else is refused before the file is made.
TEST_F(SaveFailureTest, HostRecordsThatDoNotDescribeTheImage) {
  const struct {
    const char* what;
    int32_t depth;
    void (*spoil)(SaveHost&, SaveRequest&);
  } cases[] = {
      {"no description", 24, [](SaveHost& h, SaveRequest&) { h.handDescription = nullptr; }},
      {"no row buffer", 24, [](SaveHost& h, SaveRequest&) { h.handRowBuffer = nullptr; }},
      {"no palette at 8 bits", 8, [](SaveHost& h, SaveRequest&) { h.handPalette = nullptr; }},
      {"no palette at 1 bit", 1, [](SaveHost& h, SaveRequest&) { h.handPalette = nullptr; }},
      {"no bitmap", 24, [](SaveHost&, SaveRequest& r) { r.bitmap = nullptr; }},
      {"negative width", 24, [](SaveHost& h, SaveRequest&) { h.description.width = -4; }},
      {"negative height", 8, [](SaveHost& h, SaveRequest&) { h.description.height = -1; h.bitmap.height = -1; }},
      {"wider than the format", 8, [](SaveHost& h, SaveRequest&) { h.description.width = 300001; }},
      {"bitmap taller than the description", 24, [](SaveHost& h, SaveRequest&) { h.bitmap.height += 1; }},
      {"bitmap shorter than the description", 24, [](SaveHost& h, SaveRequest&) { h.bitmap.height -= 1; }},
      {"row shorter than three bytes a pixel", 24,
       [](SaveHost& h, SaveRequest&) { h.description.bytesPerLine = 3 * h.description.width - 1; }},
      {"row shorter than a byte a pixel", 8,
       [](SaveHost& h, SaveRequest&) { h.description.bytesPerLine = h.description.width - 1; }},
      {"row shorter than its bits", 1, [](SaveHost& h, SaveRequest&) { h.description.bytesPerLine = 0; }},
      {"negative bytes per line", 24, [](SaveHost& h, SaveRequest&) { h.description.bytesPerLine = INT32_MIN; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SaveHost host(patternImage(c.depth, 9, 4));
    SaveRequest request = host.request(out());
    c.spoil(host, request);
    EXPECT_EQ(fltSave(&request), kStatusBadStructure);
    EXPECT_EQ(host.log.startCalls, 1);
    EXPECT_EQ(host.log.endCalls, 1);
    EXPECT_FALSE(std::filesystem::exists(out()));
    EXPECT_EQ(strayEntries(dir_), std::vector<std::string>{});
  }

  // Without its callbacks the save cannot begin, nor end.
  SaveHost host(patternImage(24, 2, 2));
  SaveRequest request = host.request(out());
  request.rowCallback = nullptr;
  EXPECT_EQ(fltSave(&request), kStatusBadStructure);
  EXPECT_EQ(host.log.startCalls, 0);
}

TEST_F(SaveFailureTest, LayersTheWriterRefuses) {
  const struct {
    const char* what;
    int32_t depth;
    void (*setUp)(TestLayers&, SaveRequest&);
  } cases[] = {
      {"layers in a 1-bit document", 1,
       [](TestLayers& l, SaveRequest& r) { l.add(patternLayer(8, 2, 2)); l.attach(&r); }},
      {"a count that is not the list's", 24,
       [](TestLayers& l, SaveRequest& r) {
         l.add(patternLayer(24, 2, 2));
         l.add(patternLayer(24, 2, 2));
         l.add(patternLayer(24, 2, 2));
         l.attach(&r);
         r.layerCount = 2;  // while the records say 3
       }},
      {"a 24-bit layer in an 8-bit document", 8,
       [](TestLayers& l, SaveRequest& r) { l.add(patternLayer(24, 2, 2)); l.attach(&r); }},
      {"an 8-bit layer in a 24-bit document", 24,
       [](TestLayers& l, SaveRequest& r) { l.add(patternLayer(8, 2, 2)); l.attach(&r); }},
      {"a layer of negative width", 24,
       [](TestLayers& l, SaveRequest& r) {
         BitmapHandle bitmap{};
         krnBitmapCreate(&bitmap, kBitmapHandleSize, 1, 2, 2, 24, 1, nullptr, 1, nullptr, 0);
         bitmap.width = -2;
         krnLayerListAppend(l.list, &bitmap);
         l.infos.push_back(LayerInfo{});
         l.attach(&r);
       }},
      {"a layer without storage", 24,
       [](TestLayers& l, SaveRequest& r) {
         BitmapHandle bitmap{};
         krnBitmapInit(&bitmap, kBitmapHandleSize, 4, 4, 24);
         krnLayerListAppend(l.list, &bitmap);
         l.infos.push_back(LayerInfo{});
         l.attach(&r);
       }},
      {"a layer whose right edge passes 2^31", 24,
       [](TestLayers& l, SaveRequest& r) { l.add(patternLayer(24, 5, 1), INT32_MAX - 2); l.attach(&r); }},
      {"a layer at x = 2^31 - 1", 24,
       [](TestLayers& l, SaveRequest& r) {
         l.add(patternLayer(24, 2, 2));
         l.add(patternLayer(24, 1, 1), INT32_MAX);
         l.attach(&r);
       }},
  };
  // Each is refused before any file is made: the earlier document stays.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EarlierDocument earlier = placeEarlier(out());
    SaveHost host(patternImage(c.depth, 4, 2));
    SaveRequest request = host.request(out());
    TestLayers layers;
    c.setUp(layers, request);
    EXPECT_EQ(fltSave(&request), kStatusBadLayer);
    expectEndedOnce(host);
    EXPECT_EQ(host.log.rowCalls, 0);
    expectNothingLost(earlier);
  }
}

// Documents that take every kind of allocation and write: a palette, default
// records, a layer turned upright in a copy, a 1-bit mask widened, a 32-bit
// layer, and a channel whose counts take two blocks.
struct Scenario {
  const char* what;
  int32_t depth;
  bool layered;
};
constexpr Scenario kScenarios[] = {{"indexed", 8, false}, {"bitmap", 1, false}, {"layered", 24, true},
                                   {"layered indexed", 8, true}};

struct ScenarioRun {
  explicit ScenarioRun(const Scenario& s) : host(patternImage(s.depth, 6, 3)) {
    if (!s.layered) return;
    LayerPixels turned = patternLayer(s.depth == 8 ? 8 : 24, 3, 2);
    turned.orientation = 6;
    layers.add(turned, 1, 1);
    LayerInfo& second = layers.add(patternLayer(s.depth == 8 ? 8 : 32, 5, 2), 0, 0);
    second.mask = layers.mask(LayerPixels{5, 2, 1, 1, 1, {0xA0, 0x58}});
    // Taller than a block of held counts.
    if (s.depth == 8) layers.add(patternLayer(8, 1, 260), 0, 0);
  }
  SaveRequest request(const std::filesystem::path& path) {
    SaveRequest r = host.request(path);
    if (!layers.infos.empty()) layers.attach(&r, false);
    return r;
  }
  SaveHost host;
  TestLayers layers;
};

// The document a save of the scenario writes where nothing was before; its
// file is removed once read.
Bytes freshSave(const Scenario& s, const std::filesystem::path& path) {
  ScenarioRun run(s);
  SaveRequest request = run.request(path);
  EXPECT_EQ(fltSave(&request), kStatusSuccess);
  Bytes bytes = readFile(path);
  std::filesystem::remove(path);
  return bytes;
}

// One save of the scenario to `out` with `fault` set just before fltSave
// (the sweep resets it, and reads what it did), and what every run must
// leave: the filter's blocks released, no file open, the default records
// taken back, the end callback called once after the file was closed. A
// success writes the fresh save's bytes, with the permissions of the earlier
// document when there is one.
StatusCode saveWithFault(const Scenario& s, const std::filesystem::path& out,
                         const std::function<void()>& fault, const Bytes& fresh,
                         const EarlierDocument* earlier, SaveLog* log = nullptr) {
  ScenarioRun run(s);
  SaveRequest request = run.request(out);
  int64_t before = krnAccountGet().liveBlocks;
  fault();
  StatusCode status = fltSave(&request);
  EXPECT_EQ(krnAccountGet().liveBlocks, before);
  EXPECT_EQ(krnAccountGet().openFiles, 0);
  EXPECT_EQ(request.layerInfos, nullptr);
  expectEndedOnce(run.host);
  if (log) *log = run.host.log;
  if (status == kStatusSuccess) {
    EXPECT_TRUE(readFile(out) == fresh);
    if (earlier) {
      EXPECT_EQ(std::filesystem::status(out).permissions(), earlier->permissions);
    }
  }
  return status;
}
// Each sweep saves over an earlier document with one more allocation, byte
// or system call allowed each time, until the save succeeds. Every failure
// must leave the earlier document and nothing beside it; the success gives
// the fresh save's bytes with the earlier document's permissions.
TEST_F(SaveFailureTest, EveryAllocationFailure) {
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.what);
    Bytes fresh = freshSave(s, dir_ / "fresh.psd");
    EarlierDocument earlier = placeEarlier(out());
    int64_t failures = forEachAllocationFailure(1000, [&](int64_t k) {
      StatusCode status = saveWithFault(s, out(), [k] { krnFaultSetAllocBudget(k); }, fresh, &earlier);
      if (status != kStatusSuccess) {
        expectNothingLost(earlier);
        // The bounds pass reports its own record as 0; everything else is memory.
        EXPECT_TRUE(status == kStatusNoMemory || status == kStatusIncomplete) << status;
      }
      return status;
    });
    EXPECT_GT(failures, s.layered ? 8 : 0);
  }
}

// The disk full after each byte of a save: every write call cut short at
// every place within it. On Windows each save makes and removes a private
// directory at a cost that puts thousands of saves beyond a test's time
// there; the filter's handling of a short write is the same whatever the
// place within the call, so EveryWriteCallCutShort below, one save per write
// call, takes every path this sweep takes on that platform.
TEST_F(SaveFailureTest, EveryShortWrite) {
#ifdef _WIN32
  GTEST_SKIP() << "byte by byte on POSIX systems only; EveryWriteCallCutShort covers each write call";
#endif
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.what);
    Bytes fresh = freshSave(s, dir_ / "fresh.psd");
    uint64_t size = fresh.size();
    EarlierDocument earlier = placeEarlier(out());
    // Back-patched lengths are written twice, so the budget that succeeds
    // is somewhat above the file's size.
    sweepFaults("byte", int64_t(2 * size), [&](int64_t budget) {
      StatusCode status =
          saveWithFault(s, out(), [budget] { krnFaultSetWriteBudget(budget); }, fresh, &earlier);
      if (status == kStatusSuccess) {
        EXPECT_GE(uint64_t(budget), size);
      } else {
        EXPECT_EQ(status, kStatusWriteFailed);
        expectNothingLost(earlier);
      }
      return status;
    });
  }
}

// Each write call of a save in turn is the one where the disk fills up: it
// writes part of its bytes and nothing after it is written.
TEST_F(SaveFailureTest, EveryWriteCallCutShort) {
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.what);
    Bytes fresh = freshSave(s, dir_ / "fresh.psd");
    EarlierDocument earlier = placeEarlier(out());
    int64_t failures = sweepFaults("write call", int64_t(fresh.size()), [&](int64_t calls) {
      StatusCode status =
          saveWithFault(s, out(), [calls] { krnFaultSetWriteCallBudget(calls); }, fresh, &earlier);
      if (status != kStatusSuccess) {
        EXPECT_EQ(status, kStatusWriteFailed);
        expectNothingLost(earlier);
      }
      return status;
    });
    // At least the header, the sections and the patched lengths.
    EXPECT_GT(failures, 5);
  }
}

// The system calls of a save: making its directory, opening and closing the
// new file, flushing it, giving it the earlier document's mode, moving it
// over the target and flushing the directory.
TEST_F(SaveFailureTest, EverySystemCallFailure) {
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.what);
    Bytes fresh = freshSave(s, dir_ / "fresh.psd");
    for (bool over : {true, false}) {
      SCOPED_TRACE(over ? "over an earlier document" : "a new document");
      std::filesystem::remove(out());
      EarlierDocument earlier;
      if (over) earlier = placeEarlier(out());
      int replacedFailures = 0;
      int64_t failures = sweepFaults("system call", 100, [&](int64_t k) {
        SaveLog log;
        StatusCode status = saveWithFault(s, out(), [k] { krnFaultSetSystemBudget(k); }, fresh,
                                          over ? &earlier : nullptr, &log);
        EXPECT_EQ(strayEntries(dir_), std::vector<std::string>{});
        if (status == kStatusSuccess) return status;
        // Nothing is written before the file is open.
        EXPECT_EQ(log.rowCalls == 0, status == kStatusCreateFailed) << status;
        EXPECT_TRUE(status == kStatusCreateFailed || status == kStatusWriteFailed) << status;
        bool replaced = std::filesystem::exists(out()) &&
                        (!over || !(readFile(out()) == earlier.bytes));
        if (replaced) {
          // Only the flush of the directory comes after the move: the new
          // document is complete, but the save cannot promise it is on the
          // disk, and says so.
          ++replacedFailures;
          EXPECT_TRUE(readFile(out()) == fresh);
          // The next run starts from what this one started from.
          std::filesystem::remove(out());
          if (over) earlier = placeEarlier(out());
        } else if (over) {
          expectEarlierKept(earlier);
        }
        return status;
      });
      // Directory, open, close, flush and move at least, and the mode of a
      // file replaced.
      EXPECT_GE(failures, over ? 6 : 5);
#ifdef _WIN32
      EXPECT_EQ(replacedFailures, 0);
#else
      EXPECT_EQ(replacedFailures, 2);
#endif
    }
  }
}

// Each seek of a save failing in turn. A failed seek leaves the file where
// it was, so what is written next lands in the wrong place: the save ends in
// a status and leaves the earlier document as it was, or, for a seek it did
// not need, writes the fresh save's bytes.
TEST_F(SaveFailureTest, EverySeekFailure) {
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.what);
    Bytes fresh = freshSave(s, dir_ / "fresh.psd");
    EarlierDocument earlier = placeEarlier(out());
    int64_t failures = forEachSeekFailure(int64_t(fresh.size()), [&](int64_t k) {
      StatusCode status = saveWithFault(s, out(), [k] { krnFaultSetSeekFailure(k); }, fresh, &earlier);
      if (status != kStatusSuccess) {
        EXPECT_EQ(status, kStatusSeekFailed);
        expectNothingLost(earlier);
      }
      return SeekRun{status, krnFaultSeekFailed() != 0};
    });
    EXPECT_GT(failures, 0);
  }
}

}  // namespace
}  // namespace psdtest
