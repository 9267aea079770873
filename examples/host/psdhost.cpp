// A minimal host of the installed filter: it loads the filter library at run
// time, asks it about a document and loads the composite image row by row.
//   psdhost FILE
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>

#include "psd_filter.h"
#include "zvkrn.h"

namespace {

int32_t countRow(void* context, BitmapHandle*, uint8_t*, int32_t, int32_t, int32_t, void*) {
  ++*static_cast<int32_t*>(context);
  return kStatusSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: psdhost FILE\n");
    return 2;
  }
  void* library = dlopen(PSD_FILTER, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "psdhost: %s\n", dlerror());
    return 1;
  }
  auto info = reinterpret_cast<FltInfoFunction>(dlsym(library, "fltInfo"));
  auto load = reinterpret_cast<FltLoadFunction>(dlsym(library, "fltLoad"));

  // The filter takes UTF-16 names; a narrow path here is UTF-8.
  std::u16string path = std::filesystem::path(argv[1]).u16string();
  FileInfo document{};
  InfoRequest request{};
  request.fileHandle = krnFileOpen(path.c_str(), kKrnOpenReadOnly, kKrnPermissionRead);
  request.fileInfo = &document;
  StatusCode status = request.fileHandle == kKrnInvalidFile ? kStatusOpenFailed : info(&request);
  if (request.fileHandle != kKrnInvalidFile) krnFileClose(request.fileHandle);

  int32_t rows = 0;
  BitmapHandle target{};
  if (status == kStatusSuccess) {
    status = krnBitmapInit(&target, kBitmapHandleSize, document.width, document.height,
                           document.bitsPerPixel);
  }
  if (status == kStatusSuccess) {
    LoadRequest composite{};
    composite.fileName = path.c_str();
    composite.bitmap = &target;
    composite.rowCallback = countRow;
    composite.callbackContext = &rows;
    status = load(&composite);
    krnBitmapFree(&target);
  }
  dlclose(library);
  if (status != kStatusSuccess) {
    std::fprintf(stderr, "psdhost: %s: status %d\n", argv[1], status);
    return 1;
  }
  std::printf("%d x %d, %d bits per pixel, %d layers, %d rows loaded\n", document.width,
              document.height, document.bitsPerPixel, document.layerCount, rows);
  return 0;
}
