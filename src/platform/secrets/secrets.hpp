#pragma once
// Short secrets (tokens) kept in files that other programs of the user may read: sealed with a
// random key that only this user can read, in place of a desktop keyring (which a tray program
// started at log-on cannot count on).

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brimlow::platform {

// "$XDG_DATA_HOME/com.brimlow/token.key", else "~/.local/share/com.brimlow/token.key".
std::expected<std::filesystem::path, std::string> default_secret_key_path();

class SecretBox {
 public:
  // With `create`, a missing key file is made: 32 random bytes, mode 0600, in a folder made 0700.
  // Fails when the file cannot be read or made, or is not a private file of this user holding
  // exactly one key.
  static std::expected<SecretBox, std::string> open(const std::filesystem::path& key_file,
                                                    bool create);

  // "sb1:" and the standard Base64 text of a fresh nonce and the sealed bytes.
  std::expected<std::string, std::string> seal(std::string_view secret) const;
  // The secret; nothing when `stored` is not in the sealed form or does not open with this key.
  std::optional<std::string> unseal(std::string_view stored) const;

  // True when `stored` has the sealed form's prefix.
  static bool looks_sealed(std::string_view stored);

  ~SecretBox();
  SecretBox(const SecretBox&) = default;
  SecretBox& operator=(const SecretBox&) = default;

 private:
  SecretBox() = default;

  std::array<std::uint8_t, 32> key_{};
};

}  // namespace brimlow::platform
