#pragma once
// Screen grabs without a display, for tests: the desktop is an RGBA image the test sets, and
// rectangles can be made to fail.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/screen/screen.hpp"
#include "util/geometry.hpp"

namespace brimlow::platform {

class MemoryScreenGrabber final : public ScreenGrabber {
 public:
  // The whole desktop: `rgba` holds width * height pixels; its top-left pixel is at (x, y).
  void set_screen(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                  std::vector<std::uint8_t> rgba) {
    std::lock_guard lock(mutex_);
    screen_ = {x, y, width, height};
    pixels_ = std::move(rgba);
  }

  // Grabs of rectangles that overlap this one fail with `error`.
  void fail_rect(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                 std::string error) {
    std::lock_guard lock(mutex_);
    failures_.push_back({{x, y, width, height}, std::move(error)});
  }

  int grab_count() const {
    std::lock_guard lock(mutex_);
    return grabs_;
  }

  std::expected<ScreenGrab, std::string> grab(std::int32_t x, std::int32_t y, std::uint32_t width,
                                              std::uint32_t height) override {
    std::lock_guard lock(mutex_);
    ++grabs_;
    const Rect rect{x, y, width, height};
    for (const auto& [failed, error] : failures_) {
      if (util::intersects(failed, rect)) return std::unexpected(error);
    }
    if (width == 0 || height == 0 || x < screen_.x || y < screen_.y ||
        std::int64_t{x} + width > std::int64_t{screen_.x} + screen_.width ||
        std::int64_t{y} + height > std::int64_t{screen_.y} + screen_.height ||
        pixels_.size() < std::size_t{screen_.width} * screen_.height * 4) {
      return std::unexpected(
          fmt::format("cannot grab the screen at {}x{}{:+}{:+}", width, height, x, y));
    }
    const std::size_t row = std::size_t{width} * 4;
    auto bgrx = std::make_shared<std::vector<std::uint8_t>>(row * height);
    const std::size_t from =
        (std::size_t(y - screen_.y) * screen_.width + std::size_t(x - screen_.x)) * 4;
    rgba_to_bgrx(pixels_.data() + from, std::size_t{screen_.width} * 4, bgrx->data(), row, width,
                 height);
    ScreenGrab grab;
    grab.width = width;
    grab.height = height;
    grab.bgrx = bgrx->data();
    grab.bgrx_stride = row;
    grab.bgrx_owner = std::move(bgrx);
    return grab;
  }

 private:
  using Rect = util::PhysicalRect;

  mutable std::mutex mutex_;
  Rect screen_;
  std::vector<std::uint8_t> pixels_;
  std::vector<std::pair<Rect, std::string>> failures_;
  int grabs_ = 0;
};

}  // namespace brimlow::platform
