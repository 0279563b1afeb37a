#pragma once
// The product logo built into the program: decoded for the screen (premultiplied alpha) and for the
// window icon (straight alpha, as the window system expects).

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.hpp"

namespace velkin {

// A colour image: 4 bytes per pixel (R, G, B, A), row by row from the top-left corner.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Decodes a PNG of colour type RGB or RGBA (palette images count as what they expand to) into straight
// RGBA; RGB pixels become opaque. Grey images, damaged data and images over 64 MiB decoded give nothing.
std::optional<RgbaImage> decode_png(ByteView png);

// Converts straight alpha to premultiplied alpha, as the screen's blending expects.
RgbaImage premultiply(RgbaImage image);

// The built-in logo, premultiplied; nothing when it cannot be decoded.
std::optional<RgbaImage> load_logo();

// The built-in logo with straight alpha for the window icon; an empty image (no pixels, 0 x 0) when it
// cannot be decoded.
RgbaImage window_icon();

}  // namespace velkin
