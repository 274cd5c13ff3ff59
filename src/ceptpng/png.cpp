// The picture as a PNG file, with libpng.
#include "ceptpng/ceptpng.h"

#include <png.h>

namespace cept {

// Encodes the picture's RGBA dots as PNG bytes in memory with libpng's simplified API: it asks for
// the size needed first, fills a string of that size, then trims it to the bytes actually written.
std::string encodepng(const Picture& picture) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(picture.width);
    image.height = static_cast<png_uint_32>(picture.height);
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    if (!png_image_write_get_memory_size(image, size, 0, picture.rgba.data(), 0, nullptr)) return {};
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, picture.rgba.data(), 0, nullptr)) return {};
    out.resize(size);
    return out;
}

}  // namespace cept
