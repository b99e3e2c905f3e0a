#pragma once
// The updater: reads the release manifest, checks that the package's minisign signature names
// the trusted key, downloads the package, checks the signature in memory and, only then, puts it
// in place of the program's executable.
//
// The release manifest (the same document as the version manifest):
//   {"version": "1.3.0", "notes": "…", "pub_date": "…",
//    "platforms": {"linux-x86_64": {"url": "https://…", "signature": "<minisign file>"}}}
// where "signature" is the text of the package's minisign signature file or its base64.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/updater/http_get.hpp"
#include "platform/updater/minisign.hpp"

namespace brimlow::platform {

inline constexpr std::string_view kUpdaterPlatform = "linux-x86_64";

struct UpdaterOptions {
  std::vector<std::string> endpoints;  // release manifest addresses, tried in order
  std::string pubkey;                  // base64 of the minisign public-key file
  std::string user_agent;
  std::chrono::milliseconds request_timeout{20'000};  // each manifest request
  // Whether a newer release than the running program is named by this version text.
  std::function<bool(std::string_view version)> is_newer;
  // The executable the package replaces: the path the program was started from.
  std::filesystem::path target;
  // Runs after the new executable is in place, before the updater reports success.
  std::function<void()> before_exit;
  Schemes schemes = Schemes::kHttpsOnly;  // plain HTTP only for loopback tests
  // A package larger than this is refused before it is read.
  std::uint64_t max_package_bytes = std::uint64_t{512} << 20;
};

struct UpdaterError {
  enum class Kind {
    kReleaseFormat,    // the release manifest is not JSON of the release format
    kNoValidManifest,  // no endpoint gave a release manifest
    kNoPlatform,       // the platform table lacks this platform
    kOther,
  };
  Kind kind = Kind::kOther;
  std::string message;
};

struct Release {
  std::string version;
  std::string url;
  std::string signature;
  std::chrono::milliseconds download_timeout{900'000};
};

// The bytes downloaded so far and the answer's Content-Length, after each chunk.
using DownloadProgress =
    std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  // Refuses an endpoint that is not HTTPS (or HTTP, where the options allow it) and a key that
  // is not a minisign public key.
  static std::expected<Updater, UpdaterError> build(UpdaterOptions options);

  // A release newer than the running program, or none.
  std::expected<std::optional<Release>, UpdaterError> check() const;

  // The package, once its signature has been checked; nothing reaches the disk.
  std::expected<std::vector<std::uint8_t>, UpdaterError> download_and_verify(
      const Release& release, const DownloadProgress& progress) const;

  // Downloads, verifies, installs; runs `before_exit` last.
  std::expected<void, UpdaterError> download_and_install(const Release& release,
                                                         const DownloadProgress& progress) const;

 private:
  Updater(UpdaterOptions options, MinisignPublicKey key)
      : options_(std::move(options)), key_(key) {}
  UpdaterOptions options_;
  MinisignPublicKey key_;
};

// Decodes a release manifest (exposed for tests).
std::expected<Release, UpdaterError> parse_release_manifest(std::string_view text,
                                                            std::string_view platform);

// Replaces `target` with `bytes` durably (platform/files/durable_file.hpp), mode 0755. On failure
// `target` is untouched and nothing temporary stays.
std::expected<void, std::string> replace_executable(const std::filesystem::path& target,
                                                    std::span<const std::uint8_t> bytes);

// The path of the running executable, read from the kernel.
std::expected<std::filesystem::path, std::string> own_executable_path();

}  // namespace brimlow::platform
