/*
 * Decodes PNG bytes into RGBA pixels through libpng's simplified API, and feeds the logo linked
 * into the program through that same decoder. For drawing, the decoded colours are then multiplied
 * by their alpha; for the window icon they stay straight, and a failed decode becomes an empty
 * image. Nothing is cached, so each request decodes the logo again.
 */
#include "window/logo.hpp"

#include <png.h>

#include <memory>

extern "C" const unsigned char velkin_logo_png[];
extern "C" const unsigned char velkin_logo_png_end[];

namespace velkin {
namespace {

// The same ceiling as common PNG decoders' default limit on decoded bytes.
constexpr std::uint64_t max_decoded_bytes = 64ull << 20;

struct PngImageFree {
  void operator()(png_image* image) const { png_image_free(image); }
};

ByteView built_in_logo() {
  return {velkin_logo_png, static_cast<std::size_t>(velkin_logo_png_end - velkin_logo_png)};
}

}  // namespace

std::optional<RgbaImage> decode_png(ByteView png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  // Taken only once the read has begun, so every return below releases what libpng attached to the
  // image. The struct itself lives on the stack and is not deleted.
  const std::unique_ptr<png_image, PngImageFree> reading(&image);
  if ((image.format & PNG_FORMAT_FLAG_COLOR) == 0) return std::nullopt;
  // Widening the first factor keeps the product from wrapping in 32 bits. It must come before the
  // pixel buffer is sized from these header values.
  if (std::uint64_t{image.width} * image.height * 4 > max_decoded_bytes) return std::nullopt;

  // Reading as RGBA gives RGB pixels an opaque alpha and expands palettes.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage result{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, result.rgba.data(), 0, nullptr)) return std::nullopt;
  return result;
}

RgbaImage premultiply(RgbaImage image) {
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    const unsigned alpha = image.rgba[i + 3];
    for (std::size_t c = 0; c < 3; ++c) {
      // Adding 127 rounds to nearest: 200 at alpha 128 gives (25600 + 127) / 255 = 100.
      image.rgba[i + c] = static_cast<std::uint8_t>((image.rgba[i + c] * alpha + 127) / 255);
    }
  }
  return image;
}

std::optional<RgbaImage> load_logo() {
  auto image = decode_png(built_in_logo());
  if (!image) return std::nullopt;
  return premultiply(std::move(*image));
}

RgbaImage window_icon() { return decode_png(built_in_logo()).value_or(RgbaImage{}); }

}  // namespace velkin
