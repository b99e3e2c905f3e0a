/*
 * Helpers that create minisign keys and signatures at test time by running the minisign command,
 * plus file writing and base64 encoding for passing keys and signatures as text. make_signing_key
 * comes first, because sign_file signs with the secret-key path it stores.
 */
#pragma once
// Key pairs and signatures made at test time with Debian's minisign (never a committed key).

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "support/test_servers.hpp"

namespace brimlow::test {

// The file is binary and truncating, so it holds exactly `text`, with no line-ending changes.
inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Standard base64 with '=' padding. Each three bytes make four characters; one leftover byte makes
// two characters plus "==", and two make three plus "=". For "ab", v = 0x616200 gives indices 24,
// 22 and 8, so the output is "YWI=".
inline std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Testing i + 2 < size, rather than subtracting from size, avoids wrapping when fewer than three
  // bytes are given.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
            kAlphabet[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// A minisign key pair in `dir`, without a password.
struct SigningKey {
  std::filesystem::path secret;
  std::string public_file;  // the text of the public-key file
};

inline std::optional<SigningKey> make_signing_key(const std::filesystem::path& dir,
                                                  const std::string& name) {
  const auto pub = dir / (name + ".pub");
  const auto sec = dir / (name + ".key");
  // A failed run gives nullopt instead of a key whose files may be missing.
  if (run_command({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()}) != 0) {
    return std::nullopt;
  }
  return SigningKey{sec, read_text(pub)};
}

enum class SignatureForm { kPrehashed, kLegacy };

// The text of the signature file of `file`.
inline std::optional<std::string> sign_file(
    const SigningKey& key, const std::filesystem::path& file, SignatureForm form,
    const std::string& trusted = "timestamp:1 file:brimlow") {
  // The signature file goes beside the signed file with ".minisig" added and is read back as text.
  const auto signature = file.string() + ".minisig";
  std::vector<std::string> argv{"minisign", "-S",          "-s", key.secret.string(),
                                "-m",       file.string(), "-x", signature,
                                "-t",       trusted};
  // The -l flag asks for the legacy, non-prehashed signature form.
  if (form == SignatureForm::kLegacy) argv.push_back("-l");
  if (run_command(argv) != 0) return std::nullopt;
  return read_text(signature);
}

}  // namespace brimlow::test
