// PNG decoding through libpng's simplified reader, which turns every colour type and bit depth
// into 8-bit RGBA. The size is checked before the pixels are allocated: the bytes may come from a
// page.

#include <fmt/format.h>
#include <png.h>

#include <cstring>

#include "platform/png/png.hpp"

namespace brimlow::platform {

namespace {

// Larger than any screen or editor canvas; keeps a forged header from asking for gigabytes.
constexpr std::uint32_t kMaxSide = 32768;
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 27;  // 512 MiB of RGBA

class ImageReader {
 public:
  ImageReader() {
    std::memset(&image_, 0, sizeof image_);
    image_.version = PNG_IMAGE_VERSION;
  }
  ~ImageReader() { png_image_free(&image_); }
  ImageReader(const ImageReader&) = delete;
  ImageReader& operator=(const ImageReader&) = delete;
  png_image& image() { return image_; }

 private:
  png_image image_;
};

}  // namespace

std::expected<DecodedPng, std::string> decode_png(std::span<const std::uint8_t> png) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() < sizeof kSignature || std::memcmp(png.data(), kSignature, sizeof kSignature)) {
    return std::unexpected("the data is not a PNG image");
  }
  ImageReader reader;
  png_image& image = reader.image();
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    return std::unexpected(fmt::format("cannot read the PNG image: {}", image.message));
  }
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide ||
      std::uint64_t{image.width} * image.height > kMaxPixels) {
    return std::unexpected(
        fmt::format("the PNG image is too large ({}x{})", image.width, image.height));
  }
  image.format = PNG_FORMAT_RGBA;
  DecodedPng decoded;
  decoded.width = image.width;
  decoded.height = image.height;
  decoded.rgba.resize(std::size_t{image.width} * image.height * 4);
  if (!png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr)) {
    return std::unexpected(fmt::format("cannot read the PNG image: {}", image.message));
  }
  return decoded;
}

}  // namespace brimlow::platform
