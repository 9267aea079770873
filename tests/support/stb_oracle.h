#pragma once

#include <filesystem>

#include "psd_builder.h"

namespace psdtest {

// The flattened image as stb_image reads it, 8-bit red, green, blue and
// alpha per pixel (alpha 255 when the document has none); empty when
// stb_image refuses the file.
Bytes stbComposite(const std::filesystem::path& file);

}  // namespace psdtest
