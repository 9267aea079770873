// stb_image's reading of a document's flattened image: a third independent
// reader, compiled into the tests from its single header.
#include "stb_oracle.h"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PSD
#define STBI_NO_STDIO
#include <stb_image.h>

#include "sweep.h"

namespace psdtest {

Bytes stbComposite(const std::filesystem::path& file) {
  Bytes data = readBytes(file);
  int width = 0, height = 0, channels = 0;
  stbi_uc* pixels = stbi_load_from_memory(data.data(), int(data.size()), &width, &height, &channels, 4);
  if (pixels == nullptr) return {};
  Bytes out(pixels, pixels + size_t(width) * size_t(height) * 4);
  stbi_image_free(pixels);
  return out;
}

}  // namespace psdtest
