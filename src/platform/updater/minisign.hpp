#pragma once
// Minisign signatures checked in memory: Ed25519 over the BLAKE2b-512 hash of the data ("ED",
// what minisign writes by default) or over the data itself (the legacy "Ed" form), the key id of
// the signature equal to the public key's, and the trusted comment's own signature.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace brimlow::platform {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class MinisignAlgorithm { kPrehashed, kLegacy };

struct MinisignSignature {
  MinisignAlgorithm algorithm = MinisignAlgorithm::kPrehashed;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file (a comment line, then the key in base64), or the base64 of that
// whole text as an updater configuration holds it.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);
// The text of a signature file (four lines), or the base64 of that whole text.
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// BLAKE2b-512 fed piece by piece, for checking a prehashed signature while the data arrives.
class MinisignHasher {
 public:
  MinisignHasher();
  ~MinisignHasher();
  MinisignHasher(const MinisignHasher&) = delete;
  MinisignHasher& operator=(const MinisignHasher&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  std::array<std::uint8_t, 64> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether the signature names `key` (its key id): checked before the signed data is fetched.
std::expected<void, std::string> check_minisign_signer(const MinisignPublicKey& key,
                                                       const MinisignSignature& signature);

// Checks `data` against the signature. For a prehashed signature, `prehash` may carry the
// hash already taken of `data` (then `data` is not read again).
std::expected<void, std::string> verify_minisign(
    const MinisignPublicKey& key, const MinisignSignature& signature,
    std::span<const std::uint8_t> data, const std::array<std::uint8_t, 64>* prehash = nullptr);

}  // namespace brimlow::platform
