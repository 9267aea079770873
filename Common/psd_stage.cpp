// Opening the document for a load: in place, or from a temporary copy when it
// lies on removable media, so that the decoder never reads from a medium that
// can go away in the middle of a load.
#include "platform/platform.h"
#include "psd.h"

namespace {

// Read and write, create, truncate, untranslated bytes; the file already
// exists, created owner-only by the platform.
constexpr int32_t kCopyOpenFlags =
    kKrnOpenBinary | kKrnOpenTruncate | kKrnOpenCreate | kKrnOpenReadWrite;
constexpr const char* kCopyPrefix = "PSD";

int32_t nameLength(const char16_t name[kFileNameUnits]) {
  int32_t length = 0;
  while (length < kFileNameUnits && name[length] != 0) ++length;
  return length;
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

StatusCode psdStageSourceCopy(KrnFile* file, char16_t name[kFileNameUnits]) {
  StatusCode status = kStatusReadFailed;
  uint8_t* block = nullptr;
  char16_t directory[kFileNameUnits] = {};
  char16_t copyName[kFileNameUnits] = {};
  bool created = false;
  uint32_t length = 0;

  krnFileSeek(*file, 0, kKrnSeekSet);
  const int64_t size = krnFileSeek(*file, 0, kKrnSeekEnd);
  krnFileSeek(*file, 0, kKrnSeekSet);
  // The copy is made in one block read in one 32-bit call: a size that no
  // block may hold ends staging here instead of being cut to 32 bits.
  if (size < 0 || uint64_t(size) > kPsdMaxAllocation) goto done;
  block = static_cast<uint8_t*>(PSD_ALLOC(1, uint64_t(size)));
  if (block == nullptr) goto done;
  length = uint32_t(size);
  if (psdReadBytes(*file, block, length) != kStatusSuccess) goto done;
  krnFileClose(*file);
  *file = kKrnInvalidFile;

  if (platformTempDirectory(directory, kFileNameUnits) != 1) goto done;
  if (platformCreateTempFile(directory, kCopyPrefix, copyName, kFileNameUnits) != 1) goto done;
  created = true;
  *file = krnFileOpen(copyName, kCopyOpenFlags, kKrnPermissionWrite);
  if (*file == kKrnInvalidFile) goto done;
  if (psdWriteBytes(*file, block, length) != kStatusSuccess) goto done;
  krnMemCopy(name, copyName, sizeof copyName);
  status = kStatusSuccess;

done:
  PSD_FREE(block);
  if (status != kStatusSuccess) {
    // Files are closed before the copy is deleted.
    if (*file != kKrnInvalidFile) krnFileClose(*file);
    *file = kKrnInvalidFile;
    if (created) platformDeleteFile(copyName, kFileNameUnits);
  }
  return status;
}

StatusCode psdOpenSource(LoadContext* load) {
  load->file = kKrnInvalidFile;
  load->isStaged = 0;
  // The kernel reads a path up to its terminator; a name that fills the
  // whole buffer would be read past its end.
  if (nameLength(load->name) >= kFileNameUnits) return kStatusOpenFailed;
  const bool staged = psdNeedsStaging(load->name, psdQueryMediaType(load->name));
  load->file = krnFileOpen(load->name, kKrnOpenReadOnly, kKrnPermissionRead);
  if (load->file == kKrnInvalidFile) return staged ? kStatusReadFailed : kStatusOpenFailed;
  if (!staged) return kStatusSuccess;
  StatusCode status = psdStageSourceCopy(&load->file, load->name);
  if (status == kStatusSuccess) load->isStaged = 1;
  return status;
}

void psdCloseSource(LoadContext* load) {
  if (load->file != kKrnInvalidFile) krnFileClose(load->file);
  load->file = kKrnInvalidFile;
  if (load->isStaged) platformDeleteFile(load->name, kFileNameUnits);
  load->isStaged = 0;
}
