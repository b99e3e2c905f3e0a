#pragma once
// SHA-256 (FIPS 180-4).

#include <cstdint>
#include <span>
#include <string>

namespace brimlow::platform {

// The digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace brimlow::platform
