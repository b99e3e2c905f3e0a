/*
 * Parses minisign public-key and signature files and checks data against them with libsodium's
 * Ed25519 and BLAKE2b. Both parsers accept either the file text or a single-line base64 of it.
 * They split it into lines and copy fixed-offset fields out of the decoded base64 lines.
 * check_minisign_signer compares key ids, so a wrong key is caught before any data is fetched;
 * verify_minisign then checks the data signature and the trusted comment's global signature.
 * MinisignHasher keeps a BLAKE2b state behind a pointer, so a prehashed signature's hash can be
 * built while the data arrives.
 */
#include "platform/updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

namespace brimlow::platform {
namespace {

bool init_sodium() {
  // The static is set up once, on the first call, and its result, success or failure, is reused by
  // every later call; each public entry point calls this before using libsodium.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
  // Sized above the most bytes the text can decode to: 56 characters give 42 + 3 = 45 slots, and
  // sodium_base642bin reports the real length used.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Decoding must consume the whole text: if end stops short, for example at a stray character,
  // the input is rejected even though a prefix decoded.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected(std::string("invalid base64"));
  }
  out.resize(length);
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A trailing carriage return is dropped, so files with CRLF endings parse the same as LF
    // files.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // A final newline adds no empty last line: "a\nb\n" gives two lines, while "a\n\nb" gives
    // three, the middle one empty.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A file's text as it stands, or decoded from base64 when it is written that way.
std::string file_text(std::string_view text) {
  // Text containing a newline is taken as the file itself. Only single-line input is tried as
  // base64; if that fails the text is kept, and the line-count checks below then reject it.
  if (text.find('\n') != std::string_view::npos) return std::string(text);
  auto decoded = decode_base64(text);
  if (!decoded) return std::string(text);
  return std::string(decoded->begin(), decoded->end());
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view input) {
  if (!init_sodium()) return std::unexpected(std::string("the signature library cannot start"));
  const std::string text = file_text(input);
  const auto lines = lines_of(text);
  // A public-key file must be exactly two lines, and the first must start with the
  // untrusted-comment prefix.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return std::unexpected(std::string("the public key is not a minisign public-key file"));
  }
  auto bytes = decode_base64(lines[1]);
  // The key line decodes to 42 bytes: two algorithm bytes that must be 'E' then 'd', the 8-byte
  // key id at offset 2, and the 32-byte key at offset 10.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return std::unexpected(std::string("the public key is not an Ed25519 minisign key"));
  }
  MinisignPublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view input) {
  if (!init_sodium()) return std::unexpected(std::string("the signature library cannot start"));
  const std::string text = file_text(input);
  const auto lines = lines_of(text);
  // A signature file must be exactly four lines: untrusted comment, signature, trusted comment,
  // and the global signature.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected(std::string("the signature is not a minisign signature file"));
  }
  auto bytes = decode_base64(lines[1]);
  // The signature line decodes to 74 bytes: two algorithm bytes, the key id at offset 2, and the
  // 64-byte signature at offset 10.
  if (!bytes || bytes->size() != 74) {
    return std::unexpected(std::string("the signature is not a minisign signature file"));
  }
  MinisignSignature signature;
  const std::string_view algorithm(reinterpret_cast<const char*>(bytes->data()), 2);
  // The first two bytes choose the form: "ED" signs the hash of the data, "Ed" signs the data
  // itself.
  if (algorithm == "ED") {
    signature.algorithm = MinisignAlgorithm::kPrehashed;
  } else if (algorithm == "Ed") {
    signature.algorithm = MinisignAlgorithm::kLegacy;
  } else {
    return std::unexpected(std::string("the signature uses an unknown algorithm"));
  }
  std::copy_n(bytes->begin() + 2, 8, signature.key_id.begin());
  std::copy_n(bytes->begin() + 10, 64, signature.signature.begin());
  // The comment is kept without its prefix; verify_minisign checks it together with the signature
  // bytes, so every character of it counts.
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) {
    return std::unexpected(std::string("the signature's trusted comment has no valid signature"));
  }
  std::copy_n(global->begin(), 64, signature.global_signature.begin());
  return signature;
}

struct MinisignHasher::State {
  crypto_generichash_state hash;
};

MinisignHasher::MinisignHasher() : state_(std::make_unique<State>()) {
  init_sodium();
  // An unkeyed state with a 64-byte output, so finish yields the same hash that crypto_generichash
  // gives in verify_minisign when it hashes the whole data at once.
  crypto_generichash_init(&state_->hash, nullptr, 0, 64);
}
MinisignHasher::~MinisignHasher() = default;

void MinisignHasher::update(std::span<const std::uint8_t> bytes) {
  crypto_generichash_update(&state_->hash, bytes.data(), bytes.size());
}

std::array<std::uint8_t, 64> MinisignHasher::finish() {
  std::array<std::uint8_t, 64> out{};
  crypto_generichash_final(&state_->hash, out.data(), out.size());
  return out;
}

std::expected<void, std::string> check_minisign_signer(const MinisignPublicKey& key,
                                                       const MinisignSignature& signature) {
  // Only the 8-byte key ids are compared here; the key itself is tested by verify_minisign.
  if (signature.key_id != key.key_id) {
    return std::unexpected(
        std::string("the update was signed with another key than the one this program trusts"));
  }
  return {};
}

std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key,
                                                 const MinisignSignature& signature,
                                                 std::span<const std::uint8_t> data,
                                                 const std::array<std::uint8_t, 64>* prehash) {
  if (!init_sodium()) return std::unexpected(std::string("the signature library cannot start"));
  // The signer check runs again here, so verify_minisign refuses a foreign key id even when it is
  // called on its own.
  if (auto signer = check_minisign_signer(key, signature); !signer) return signer;
  int checked = -1;
  if (signature.algorithm == MinisignAlgorithm::kPrehashed) {
    std::array<std::uint8_t, 64> hash{};
    // A hash passed in is used as is, so it must be the BLAKE2b-512 of exactly the bytes in data;
    // otherwise the data is hashed here.
    if (prehash) {
      hash = *prehash;
    } else {
      crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    }
    checked = crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(),
                                          key.key.data());
  } else {
    checked = crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(),
                                          key.key.data());
  }
  if (checked != 0) {
    return std::unexpected(std::string("the update package does not match its signature"));
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment text, and
  // it is checked only after the data signature has passed.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(std::string("the signature's trusted comment has been altered"));
  }
  return {};
}

}  // namespace brimlow::platform
