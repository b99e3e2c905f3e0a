/*
 * Hashes bytes with libsodium's SHA-256 and returns the digest as lowercase hex.
 */
#include "platform/secrets/sha256.hpp"

#include <sodium.h>

namespace brimlow::platform {

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  // One extra byte holds the NUL that sodium_bin2hex writes; pop_back drops it.
  std::string hex(crypto_hash_sha256_BYTES * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest, sizeof digest);
  hex.pop_back();
  return hex;
}

}  // namespace brimlow::platform
