// stb_image as a whole process, for paired runs beside `psdfilter load FILE -`:
// decodes FILE's composite and writes its pixels to standard output.
//
//   stb_decode FILE [16] > /dev/null
//
// With 16 it asks for 16-bit samples (stb_image still gives 8-bit ones for
// some documents; the time is what is compared).
#include <stb/stb_image.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "16") != 0)) {
    std::fprintf(stderr, "usage: stb_decode FILE [16]\n");
    return 2;
  }
  const bool wide = argc == 3;
  int width = 0, height = 0, channels = 0;
  void* pixels = wide ? static_cast<void*>(stbi_load_16(argv[1], &width, &height, &channels, 0))
                      : static_cast<void*>(stbi_load(argv[1], &width, &height, &channels, 0));
  if (pixels == nullptr) {
    std::fprintf(stderr, "stb_decode: %s: %s\n", argv[1], stbi_failure_reason());
    return 1;
  }
  size_t bytes = size_t(width) * size_t(height) * size_t(channels) * (wide ? 2 : 1);
  bool written = std::fwrite(pixels, 1, bytes, stdout) == bytes && std::fflush(stdout) == 0;
  stbi_image_free(pixels);
  return written ? 0 : 1;
}
