/*
 * Hashes a byte span with OpenSSL's one-shot EVP_Digest and spells the 32-byte digest as hex
 * digits, two per byte.
 */
#include "platform/digest/sha256.hpp"

#include <openssl/evp.h>

#include <array>

namespace brimlow::platform {

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (unsigned char byte : digest) {
    // The high nibble comes first, so the byte 0xa5 becomes "a5".
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  return hex;
}

}  // namespace brimlow::platform
