#pragma once
// The default window icon, converted from icons/32x32.png when the program is built.

#include <array>
#include <cstdint>

namespace brimlow::manifest {

inline constexpr int kDefaultIconSize = 32;
extern const std::array<std::uint8_t, kDefaultIconSize * kDefaultIconSize * 4> kDefaultIconRgba;

}  // namespace brimlow::manifest
