// Opening the document for a load: in place, or from a temporary copy when it
// lies on removable media, so that the decoder never reads from a medium that
// can go away in the middle of a load.
#include "platform/platform.h"
#include "psd.h"
#include "psd_load.h"

namespace {

// Read and write, untranslated bytes. The file exists, created empty and
// owner-only by the platform inside a directory of the load's own; opening
// it creates and truncates nothing, so a name that is not the copy fails the
// open instead of receiving the document.
constexpr int32_t kCopyOpenFlags = kKrnOpenBinary | kKrnOpenReadWrite;
constexpr const char* kCopyPrefix = "PSD";

int32_t nameLength(const char16_t name[kFileNameUnits]) {
  int32_t length = 0;
  while (length < kFileNameUnits && name[length] != 0) ++length;
  return length;
}

// A new private temporary file for the copy, open for writing; -7 when the
// system gives none. `*created` is set once a file exists that a failure
// must delete.
StatusCode createCopy(char16_t copyName[kFileNameUnits], KrnFile* copy, bool* created) {
  char16_t directory[kFileNameUnits] = {};
  if (platformTempDirectory(directory, kFileNameUnits) != 1 ||
      platformCreatePrivateFile(directory, kCopyPrefix, copyName, kFileNameUnits) != 1) {
    return PSD_FAIL(kStatusReadFailed);
  }
  *created = true;
  *copy = krnFileOpen(copyName, kCopyOpenFlags, kKrnPermissionWrite);
  if (*copy == kKrnInvalidFile) return PSD_FAIL(kStatusReadFailed);
  return kStatusSuccess;
}

// Copies the open `source` into a new temporary file, a block at a time. On
// success `*copyFile` is the copy, open for reading and writing and placed at
// its end, and `name` holds the copy's path. On failure (-7) no copy is open,
// no temporary file remains and `name` is unchanged. The source stays open
// for its owner and is never written or deleted.
StatusCode stageSourceCopy(KrnFile source, KrnFile* copyFile, char16_t name[kFileNameUnits]) {
  StatusCode status = kStatusReadFailed;
  uint8_t* block = nullptr;
  KrnFile copy = kKrnInvalidFile;
  char16_t copyName[kFileNameUnits] = {};
  bool created = false;
  int64_t remaining = 0;

  const int64_t size = krnFileSeek(source, 0, kKrnSeekEnd);
  if (size < 0 || krnFileSeek(source, 0, kKrnSeekSet) != 0) {
    status = PSD_FAIL(kStatusReadFailed);
    goto done;
  }
  // A small document needs no more room than itself: the load's peak stays
  // within what the file justifies.
  block = static_cast<uint8_t*>(
      PSD_ALLOC(1, size < int64_t(kStageBlockBytes) ? (size > 0 ? uint64_t(size) : 1) : kStageBlockBytes));
  if (block == nullptr) {
    status = PSD_FAIL(kStatusReadFailed);
    goto done;
  }

  // The copy goes through one block of fixed size, so that a document of
  // any size needs its size in temporary space, never in memory. The first
  // block is read before the copy is created: a source that cannot be read
  // leaves no trace. A source that ends before the size it gave is a
  // failed read. Whatever fails, the copy is -7.
  remaining = size;
  do {
    const uint32_t piece =
        remaining < int64_t(kStageBlockBytes) ? uint32_t(remaining) : kStageBlockBytes;
    if (psdReadBytes(source, block, piece) != kStatusSuccess ||
        (!created && createCopy(copyName, &copy, &created) != kStatusSuccess) ||
        psdWriteBytes(copy, block, piece) != kStatusSuccess) {
      status = PSD_FAIL(kStatusReadFailed);
      goto done;
    }
    remaining -= piece;
  } while (remaining > 0);
  *copyFile = copy;
  copy = kKrnInvalidFile;
  krnMemCopy(name, copyName, sizeof copyName);
  status = kStatusSuccess;

done:
  PSD_FREE(block);
  if (status != kStatusSuccess) {
    // Files are closed before the copy is deleted.
    if (copy != kKrnInvalidFile) krnFileClose(copy);
    if (created) platformDeleteFileAndDirectory(copyName, kFileNameUnits);
  }
  return status;
}

}  // namespace

int32_t psdQueryMediaType(const char16_t path[kFileNameUnits]) {
  return platformMediaType(path, kFileNameUnits);
}

bool psdNeedsStaging(const char16_t name[kFileNameUnits], int32_t mediaType) {
  if (mediaType <= 0 || mediaType == kPlatformMediaFixed) return false;
  const int32_t length = nameLength(name);
  int32_t i = 0;
  while (i < length && name[i] == u' ') ++i;
  // A network path is read in place, wherever its share is mounted.
  return !(i < length - 1 && name[i] == u'\\' && name[i + 1] == u'\\');
}

StatusCode psdOpenSource(LoadContext* load) {
  load->file = kKrnInvalidFile;
  load->isStaged = 0;
  // The kernel reads a path up to its terminator; a name that fills the
  // whole buffer would be read past its end.
  if (nameLength(load->name) >= kFileNameUnits) return PSD_FAIL(kStatusOpenFailed);
  const bool staged = psdNeedsStaging(load->name, psdQueryMediaType(load->name));
  load->file = krnFileOpen(load->name, kKrnOpenReadOnly, kKrnPermissionRead);
  if (load->file == kKrnInvalidFile) {
    return PSD_FAIL(staged ? kStatusReadFailed : kStatusOpenFailed);
  }
  if (!staged) return kStatusSuccess;
  KrnFile copy = kKrnInvalidFile;
  StatusCode status = stageSourceCopy(load->file, &copy, load->name);
  // The load reads the copy from here on; without one, nothing stays open.
  krnFileClose(load->file);
  load->file = copy;
  if (status == kStatusSuccess) load->isStaged = 1;
  return status;
}

void psdCloseSource(LoadContext* load) {
  if (load->file != kKrnInvalidFile) krnFileClose(load->file);
  load->file = kKrnInvalidFile;
  if (load->isStaged) platformDeleteFileAndDirectory(load->name, kFileNameUnits);
  load->isStaged = 0;
}
