// The kernel's allocator, its account of live blocks and open files, and the
// fault budgets that let tests drive every failure path for real.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "krn_file_os.h"
#include "krn_host.h"
#include "krn_internal.h"
#include "zvkrn.h"

namespace krn {
namespace {

struct BlockTag {
  uint64_t bytes;
  int32_t line;
  std::string file;
};

struct Account {
  std::mutex mutex;
  std::unordered_map<void*, BlockTag> blocks;
  std::map<int64_t, std::string> files;  // handle -> UTF-8 path
  int64_t liveBytes = 0;
  int64_t peakBytes = 0;
  int64_t allocations = 0;
  uint64_t largestBytes = 0;  // since the last reset of the peak
  int32_t largestLine = 0;
  std::string largestTag;
  int64_t allocBudget = -1;  // successful allocations left; negative: no limit
  int64_t writeBudget = -1;  // bytes left to write; negative: no limit
  int64_t systemBudget = -1; // file-system calls left; negative: no limit
  int64_t writeCallBudget = -1; // whole write calls left; negative: no limit
  int64_t seeksBeforeFailure = -1; // seeks that go ahead before one fails; negative: none fails
  bool seekFailed = false;
};

// Never destroyed: blocks may be released from other static destructors.
Account& account() {
  static Account* instance = new Account;
  return *instance;
}

// Any negative value means no limit.
void setBudget(int64_t Account::*budget, int64_t value) {
  Account& a = account();
  std::lock_guard lock(a.mutex);
  a.*budget = value < 0 ? -1 : value;
}

}  // namespace

void* allocate(uint64_t bytes, int32_t line, const char* tag) {
  if (bytes > kMaxBlockBytes) return nullptr;
  Account& a = account();
  std::lock_guard lock(a.mutex);
  if (a.allocBudget == 0) return nullptr;
  // A zero-byte request still gets a block of its own, as calloc gives one.
  void* block = std::calloc(1, bytes == 0 ? 1 : bytes);
  if (!block) return nullptr;
  if (a.allocBudget > 0) --a.allocBudget;
  a.blocks.emplace(block, BlockTag{bytes, line, tag ? tag : "?"});
  a.liveBytes += int64_t(bytes);
  if (a.liveBytes > a.peakBytes) a.peakBytes = a.liveBytes;
  if (bytes > a.largestBytes || a.largestTag.empty()) {
    a.largestBytes = bytes;
    a.largestLine = line;
    a.largestTag = tag ? tag : "?";
  }
  ++a.allocations;
  return block;
}

void release(void* block, int32_t line, const char* tag) {
  if (!block) return;
  Account& a = account();
  {
    std::lock_guard lock(a.mutex);
    auto found = a.blocks.find(block);
    if (found != a.blocks.end()) {
      a.liveBytes -= int64_t(found->second.bytes);
      a.blocks.erase(found);
      std::free(block);
      return;
    }
  }
  // A double free or a pointer the kernel never handed out: a bug in the
  // caller that must not pass quietly.
  std::fprintf(stderr, "krnFree: unknown block %p released at %s:%d\n", block,
               tag ? tag : "?", line);
  std::abort();
}

void noteFileOpened(int64_t handle, std::string path) {
  Account& a = account();
  std::lock_guard lock(a.mutex);
  a.files[handle] = std::move(path);
}

bool noteFileClosed(int64_t handle) {
  Account& a = account();
  std::lock_guard lock(a.mutex);
  return a.files.erase(handle) == 1;
}

bool isOpenFile(int64_t handle) {
  Account& a = account();
  std::lock_guard lock(a.mutex);
  return a.files.count(handle) == 1;
}

uint64_t reserveWrite(uint64_t wanted) {
  Account& a = account();
  std::lock_guard lock(a.mutex);
  // The call past the budget of whole calls is where the disk fills up: it
  // gets part of its bytes, and every later call none.
  if (a.writeCallBudget == 0) {
    a.writeCallBudget = -1;
    a.writeBudget = int64_t(wanted / 2);
  } else if (a.writeCallBudget > 0) {
    --a.writeCallBudget;
  }
  if (a.writeBudget < 0) return wanted;
  const uint64_t granted = wanted < uint64_t(a.writeBudget) ? wanted : uint64_t(a.writeBudget);
  a.writeBudget -= int64_t(granted);
  return granted;
}

bool takeSystemCall() {
  Account& a = account();
  std::lock_guard lock(a.mutex);
  if (a.systemBudget < 0) return true;
  if (a.systemBudget == 0) return false;
  --a.systemBudget;
  return true;
}

bool takeSeek() {
  Account& a = account();
  std::lock_guard lock(a.mutex);
  if (a.seeksBeforeFailure < 0) return true;
  if (a.seeksBeforeFailure-- > 0) return true;
  a.seekFailed = true;
  return false;
}

void returnWrite(uint64_t unused) {
  if (unused == 0) return;
  Account& a = account();
  std::lock_guard lock(a.mutex);
  // The budget may have been switched off or reset meanwhile.
  if (a.writeBudget >= 0) a.writeBudget += int64_t(unused);
}

}  // namespace krn

extern "C" {

void* krnAlloc(uint64_t count, uint64_t size, int32_t line, const char* file) {
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) return nullptr;
  return krn::allocate(bytes, line, file);
}

void krnFree(void* block, int32_t line, const char* file) { krn::release(block, line, file); }

void krnMemCopy(void* destination, const void* source, uint64_t length) {
  if (length) std::memmove(destination, source, length);
}

void krnMemSet(void* destination, int32_t value, uint64_t length) {
  if (length) std::memset(destination, value, length);
}

int32_t krnMemCompare(const void* first, const void* second, uint64_t length) {
  if (!length) return 0;
  const int result = std::memcmp(first, second, length);
  return result < 0 ? -1 : result > 0 ? 1 : 0;
}

KrnAccount krnAccountGet() {
  krn::Account& a = krn::account();
  std::lock_guard lock(a.mutex);
  KrnAccount result{};
  result.liveBlocks = int64_t(a.blocks.size());
  result.liveBytes = a.liveBytes;
  result.peakBytes = a.peakBytes;
  result.allocations = a.allocations;
  result.openFiles = int32_t(a.files.size());
  result.largestBytes = int64_t(a.largestBytes);
  result.largestLine = a.largestLine;
  std::snprintf(result.largestTag, sizeof result.largestTag, "%s", a.largestTag.c_str());
  return result;
}

void krnAccountResetPeak() {
  krn::Account& a = krn::account();
  std::lock_guard lock(a.mutex);
  a.peakBytes = a.liveBytes;
  a.largestBytes = 0;
  a.largestLine = 0;
  a.largestTag.clear();
}

int64_t krnAccountReport() {
  krn::Account& a = krn::account();
  std::lock_guard lock(a.mutex);
  int64_t lines = 0;
  for (const auto& [block, tag] : a.blocks) {
    std::fprintf(stderr, "krn: live block %p, %llu bytes, from %s:%d\n", block,
                 static_cast<unsigned long long>(tag.bytes), tag.file.c_str(), tag.line);
    ++lines;
  }
  for (const auto& [handle, path] : a.files) {
    std::fprintf(stderr, "krn: open file %lld, %s\n", static_cast<long long>(handle),
                 path.c_str());
    ++lines;
  }
  return lines;
}

void krnFaultSetAllocBudget(int64_t allowed) {
  krn::setBudget(&krn::Account::allocBudget, allowed);
}

void krnFaultSetWriteBudget(int64_t bytes) { krn::setBudget(&krn::Account::writeBudget, bytes); }

void krnFaultSetWriteCallBudget(int64_t calls) {
  krn::setBudget(&krn::Account::writeCallBudget, calls);
}

void krnFaultSetSystemBudget(int64_t calls) { krn::setBudget(&krn::Account::systemBudget, calls); }

int32_t krnFaultSystemCall() { return krn::takeSystemCall() ? 1 : 0; }

void krnFaultSetSeekFailure(int64_t calls) {
  krn::Account& a = krn::account();
  std::lock_guard lock(a.mutex);
  a.seeksBeforeFailure = calls < 0 ? -1 : calls;
  a.seekFailed = false;
}

int32_t krnFaultSeekFailed() {
  krn::Account& a = krn::account();
  std::lock_guard lock(a.mutex);
  return a.seekFailed ? 1 : 0;
}

void krnFaultReset() {
  krnFaultSetAllocBudget(-1);
  krnFaultSetWriteBudget(-1);
  krnFaultSetWriteCallBudget(-1);
  krnFaultSetSystemBudget(-1);
  krnFaultSetSeekFailure(-1);
}

}  // extern "C"
