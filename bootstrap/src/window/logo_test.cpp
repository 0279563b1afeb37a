/*
 * Checks the PNG decoder against images that libpng encodes in memory, then checks the built-in
 * logo. Small images with known pixels cover the accepted colour types and the exact premultiplied
 * values. Grey, truncated, foreign, empty and oversized input must each yield nothing. The logo
 * itself is checked for size, transparency and agreement between its two forms.
 */
#include "window/logo.hpp"

#include <png.h>
#include <gtest/gtest.h>

namespace velkin {
namespace {

// A PNG of the given libpng format (PNG_FORMAT_RGB, _RGBA, _GRAY...) from raw pixel bytes.
Bytes encode_png(std::uint32_t width, std::uint32_t height, std::uint32_t format, const Bytes& pixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = format;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed; the second call does the writing. Row
  // stride 0 means tightly packed rows.
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
  Bytes png(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr));
  // The second call sets size to the bytes actually written, so any spare tail is cut off.
  png.resize(size);
  return png;
}

// The CRC-32 that ends every PNG chunk, over its type and data.
std::uint32_t chunk_crc(ByteView bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const std::uint8_t byte : bytes) {
    crc ^= byte;
    // The subtraction yields all ones when the low bit is set and zero otherwise, so the
    // polynomial is mixed in only for a set bit.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

TEST(Logo, RgbBecomesOpaqueAndRgbaIsPremultiplied) {
  const auto rgb = decode_png(encode_png(2, 1, PNG_FORMAT_RGB, {10, 20, 30, 200, 100, 0}));
  ASSERT_TRUE(rgb);
  EXPECT_EQ(rgb->width, 2u);
  EXPECT_EQ(rgb->height, 1u);
  EXPECT_EQ(rgb->rgba, (std::vector<std::uint8_t>{10, 20, 30, 255, 200, 100, 0, 255}));

  const auto rgba = decode_png(encode_png(1, 3, PNG_FORMAT_RGBA, {200, 100, 50, 128, 9, 9, 9, 0, 1, 2, 3, 255}));
  ASSERT_TRUE(rgba);
  EXPECT_EQ(rgba->height, 3u);
  EXPECT_EQ(rgba->rgba, (std::vector<std::uint8_t>{200, 100, 50, 128, 9, 9, 9, 0, 1, 2, 3, 255}));  // straight as stored
  // Alpha 128 halves the first pixel, alpha 0 clears the second pixel's colour, and alpha 255
  // leaves the third unchanged.
  EXPECT_EQ(premultiply(*rgba).rgba, (std::vector<std::uint8_t>{100, 50, 25, 128, 0, 0, 0, 0, 1, 2, 3, 255}));
}

TEST(Logo, GreyDamagedAndOversizedImagesGiveNothing) {
  EXPECT_FALSE(decode_png(encode_png(2, 2, PNG_FORMAT_GRAY, {0, 50, 100, 150})));
  EXPECT_FALSE(decode_png(encode_png(1, 1, PNG_FORMAT_GA, {7, 200})));

  Bytes png = encode_png(4, 4, PNG_FORMAT_RGBA, Bytes(64, 77));
  EXPECT_FALSE(decode_png(ByteView(png).first(png.size() / 2)));
  EXPECT_FALSE(decode_png(as_bytes("not a png at all")));
  EXPECT_FALSE(decode_png({}));

  // Claims 60000 x 60000 pixels (13 GiB decoded) in its header; refused before anything is allocated.
  Bytes huge = encode_png(1, 1, PNG_FORMAT_RGBA, Bytes(4, 1));
  // Width starts at byte 16, after the 8-byte signature and the chunk's 4-byte length and 4-byte
  // type; height follows at 20.
  png_save_uint_32(huge.data() + 16, 60000);
  png_save_uint_32(huge.data() + 20, 60000);
  // The checksum sits after the 13 data bytes, at 16 + 13 = 29, and covers type and data, 17 bytes
  // from offset 12. Without a matching value the header would count as damaged and the size limit
  // would go untested.
  png_save_uint_32(huge.data() + 29, chunk_crc(ByteView(huge).subspan(12, 17)));
  EXPECT_FALSE(decode_png(huge));
}

TEST(Logo, BuiltInLogoIsA256PixelSquareWithTransparentCorners) {
  const auto logo = load_logo();
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->width, 256u);
  EXPECT_EQ(logo->height, 256u);
  ASSERT_EQ(logo->rgba.size(), 256u * 256u * 4u);
  EXPECT_EQ(logo->rgba[3], 0);  // top-left corner
  const std::size_t centre = (128u * 256u + 128u) * 4u;
  EXPECT_EQ(logo->rgba[centre + 3], 255);
  // Premultiplied colour can't exceed its alpha: even 255 gives (255 * alpha + 127) / 255 = alpha.
  // A failure prints the pixel's index.
  for (std::size_t i = 0; i < logo->rgba.size(); i += 4) {
    ASSERT_LE(std::max({logo->rgba[i], logo->rgba[i + 1], logo->rgba[i + 2]}), logo->rgba[i + 3]) << i / 4;
  }

  const RgbaImage icon = window_icon();
  EXPECT_EQ(icon.width, 256u);
  EXPECT_EQ(icon.height, 256u);
  EXPECT_EQ(premultiply(icon).rgba, logo->rgba);
}

}  // namespace
}  // namespace velkin
