/*
 * Keeps short secrets sealed with libsodium's crypto_secretbox under a key held in a file. open
 * sets up libsodium once, makes the key file when asked and it is missing, then accepts it only as
 * a regular file of this user with no group or other permission bits and exactly the key's size.
 * seal puts a random nonce before the sealed bytes and Base64-encodes both behind the "sb1:"
 * prefix; unseal undoes each step and returns nothing on any mismatch. Keys are wiped from memory
 * when a SecretBox or the freshly made key buffer goes away.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/files/durable_file.hpp"
#include "platform/secrets/secrets.hpp"
#include "util/os_error.hpp"

namespace brimlow::platform {
namespace {

constexpr std::string_view kSealedPrefix = "sb1:";
constexpr std::string_view kKeyFileName = "token.key";

// sodium_init's result is cached, so every later call reports the first outcome; std::call_once
// runs it exactly once even when first calls race.
std::expected<void, std::string> init_sodium_once() {
  static std::once_flag once;
  static int result = -1;
  std::call_once(once, [] { result = sodium_init(); });
  if (result < 0) return std::unexpected(std::string("cannot set up libsodium"));
  return {};
}

// Closes its descriptor on scope exit, so each early return in open releases the key file.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Writes a new key durably as a private file, so that a reader never sees half a key; of two
// first uses, the one that comes second keeps the key of the first.
std::expected<void, std::string> create_key_file(const std::filesystem::path& path) {
  std::array<std::uint8_t, crypto_secretbox_KEYBYTES> key{};
  crypto_secretbox_keygen(key.data());
  FileWrite how;
  how.mode = 0600;
  how.exact_mode = true;
  how.create_private_folders = true;
  // kKeep leaves an existing file untouched, so of two first uses the later one keeps the earlier
  // key.
  how.existing = Existing::kKeep;
  auto written = write_file_durably(
      path, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), how);
  // The key is wiped from the stack whether or not the write succeeded.
  sodium_memzero(key.data(), key.size());
  struct stat info {};
  // A failed write with a regular file now at the path counts as success; open then checks that
  // file like any other.
  if (!written && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return {};
  return written;
}

}  // namespace

std::expected<std::filesystem::path, std::string> default_secret_key_path() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // Only absolute values count: a relative or empty value falls through to HOME.
  if (data_home && data_home[0] == '/') {
    return std::filesystem::path(data_home) / "com.brimlow" / kKeyFileName;
  }
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "share" / "com.brimlow" / kKeyFileName;
  }
  return std::unexpected(std::string("neither XDG_DATA_HOME nor HOME names a folder"));
}

SecretBox::~SecretBox() { sodium_memzero(key_.data(), key_.size()); }

std::expected<SecretBox, std::string> SecretBox::open(const std::filesystem::path& key_file,
                                                      bool create) {
  if (auto ready = init_sodium_once(); !ready) return std::unexpected(ready.error());
  // O_NOFOLLOW makes a symbolic link at the key path fail to open instead of being followed.
  int raw = ::open(key_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // Only a missing file triggers creation; other errors such as a refused permission are reported
  // as they are.
  if (raw < 0 && errno == ENOENT && create) {
    if (auto made = create_key_file(key_file); !made) return std::unexpected(made.error());
    raw = ::open(key_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (raw < 0) {
    return std::unexpected(
        fmt::format("cannot open {}: {}", key_file.string(), util::os_error_text(errno)));
  }
  Fd fd(raw);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(
        fmt::format("cannot read {}: {}", key_file.string(), util::os_error_text(errno)));
  }
  // Checked on the open descriptor, so the file tested is the one read. Mode & 077 must be zero:
  // 0600 passes, 0640 fails.
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return std::unexpected(fmt::format("{} is not a private file of this user", key_file.string()));
  }
  SecretBox box;
  // The file must be exactly 32 bytes and one read must return all of them; a longer file or a
  // short read is refused.
  if (info.st_size != static_cast<off_t>(box.key_.size()) ||
      ::read(fd.get(), box.key_.data(), box.key_.size()) != static_cast<ssize_t>(box.key_.size())) {
    return std::unexpected(fmt::format("{} does not hold a key", key_file.string()));
  }
  return box;
}

bool SecretBox::looks_sealed(std::string_view stored) { return stored.starts_with(kSealedPrefix); }

std::expected<std::string, std::string> SecretBox::seal(std::string_view secret) const {
  // Nonce, then the MAC and ciphertext crypto_secretbox_easy writes; a 10-byte secret takes 24 +
  // 16 + 10 = 50 bytes.
  std::vector<std::uint8_t> sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                   secret.size());
  // A fresh random nonce each time, so sealing the same secret twice gives different text.
  randombytes_buf(sealed.data(), crypto_secretbox_NONCEBYTES);
  if (crypto_secretbox_easy(sealed.data() + crypto_secretbox_NONCEBYTES,
                            reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                            sealed.data(), key_.data()) != 0) {
    return std::unexpected(std::string("cannot seal the secret"));
  }
  // The encoded length counts a NUL terminator; resize trims the string to the text before it.
  std::string text(sodium_base64_ENCODED_LEN(sealed.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), sealed.data(), sealed.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(std::strlen(text.c_str()));
  return std::string(kSealedPrefix) + text;
}

std::optional<std::string> SecretBox::unseal(std::string_view stored) const {
  if (!looks_sealed(stored)) return std::nullopt;
  const std::string_view text = stored.substr(kSealedPrefix.size());
  // Decoding never yields more bytes than the text has characters, so text.size() bounds the
  // buffer.
  std::vector<std::uint8_t> sealed(text.size());
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(sealed.data(), sealed.size(), text.data(), text.size(), nullptr, &length,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  // Shorter input cannot hold a nonce and MAC and would make the subtraction below wrap.
  if (length < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  std::string secret(length - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  // The MAC and ciphertext start after the nonce; a wrong key or any altered byte makes opening
  // fail, giving nothing.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(secret.data()),
                                 sealed.data() + crypto_secretbox_NONCEBYTES,
                                 length - crypto_secretbox_NONCEBYTES, sealed.data(),
                                 key_.data()) != 0) {
    return std::nullopt;
  }
  return secret;
}

}  // namespace brimlow::platform
