/*
 * Looks up a release manifest at the update endpoints, downloads the package it names, verifies
 * its minisign signature and writes it over the running program. Updater::build validates the
 * endpoints and parses the public key once. check tries the endpoints in order and parses the
 * first manifest fetched with a 2xx status. download_and_verify checks the signer before fetching,
 * streams the package into a PackageReceiver that can hash on a second thread, and verifies it in
 * memory. download_and_install then hands the bytes to replace_executable and calls before_exit;
 * all network traffic goes through http_get.
 */
#include "platform/updater/updater.hpp"

#include <fmt/format.h>

#include <sys/mman.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "platform/http/http.hpp"

namespace brimlow::platform {
namespace {

using Json = nlohmann::json;

// 1 << 20 is 1048576 bytes; a manifest body longer than this ends its request.
constexpr std::uint64_t kMaxManifestBytes = 1 << 20;

UpdaterError error(UpdaterError::Kind kind, std::string message) {
  return UpdaterError{kind, std::move(message)};
}

bool scheme_allowed(std::string_view url, Schemes schemes) {
  if (url.starts_with("https://")) return true;
  return schemes == Schemes::kHttpAndHttps && url.starts_with("http://");
}

// Returns a pointer into object, or null when the name is absent; every caller checks is_object
// first.
const Json* member(const Json& object, std::string_view name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The package as it arrives. When its length is known the block is allocated once and never
// moves, so a second thread hashes what has arrived while the download goes on: the hash of a
// large package then costs next to nothing after the last byte.
class PackageReceiver {
 public:
  explicit PackageReceiver(bool prehash) {
    // Hashing is set up only for a prehashed signature; for the legacy form the receiver just
    // collects bytes.
    if (prehash) hasher_.emplace();
  }
  ~PackageReceiver() { stop_hashing(); }
  PackageReceiver(const PackageReceiver&) = delete;
  PackageReceiver& operator=(const PackageReceiver&) = delete;

  void expect(std::uint64_t length) {
    // Reserving the announced length fixes the block's address for the download, and the hashing
    // thread relies on that.
    bytes_.reserve(static_cast<std::size_t>(length));
    // Huge pages make the first touch of a large fresh block several times cheaper.
    constexpr std::uintptr_t kHuge = 2 << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(bytes_.data());
    // Rounds the block's start up and its end down to 2 MiB boundaries, so only whole huge pages
    // inside the block are advised. For example, a block at 0x1000 with 8 MiB of capacity gives
    // the range 0x200000 to 0x800000, which is 6 MiB.
    const auto first = (start + kHuge - 1) & ~(kHuge - 1);
    const auto last = (start + bytes_.capacity()) & ~(kHuge - 1);
    if (last > first) {
      (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
    // A second thread starts only for a prehash and a length of at least 4 MiB; smaller packages
    // are hashed inline in append.
    if (hasher_ && length >= kParallelFrom) {
      thread_ = std::thread([this] { hash_behind(); });
    }
  }

  void append(std::span<const std::uint8_t> chunk) {
    if (thread_.joinable() && bytes_.size() + chunk.size() > bytes_.capacity()) {
      // Longer than announced: the block would move under the hashing thread.
      stop_hashing();
    }
    // Within the reserved capacity this never reallocates, so the hashing thread's base pointer
    // stays valid; past that capacity the thread was stopped just above.
    bytes_.insert(bytes_.end(), chunk.begin(), chunk.end());
    // The new size is published under the lock and the thread is woken; the thread then hashes up
    // to that size without holding the lock.
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        published_ = bytes_.size();
      }
      wake_.notify_one();
    } else if (hasher_) {
      // With no thread running, only the new chunk is hashed, and hashed_ follows the total
      // received.
      hasher_->update(chunk);
      hashed_ = bytes_.size();
    }
  }

  // The hash of everything received, for a prehashed signature.
  std::optional<std::array<std::uint8_t, 64>> finish() {
    // The thread is joined first, so every byte has been hashed before the hash is finalised;
    // without a prehash there is nothing to return.
    stop_hashing();
    if (!hasher_) return std::nullopt;
    return hasher_->finish();
  }

  // Moves the bytes out, leaving bytes() empty afterwards; it is called last, after verification.
  std::vector<std::uint8_t> take() { return std::move(bytes_); }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  static constexpr std::uint64_t kParallelFrom = 4 << 20;

  void hash_behind() {
    // The base is read once, since append keeps the block from moving while this thread runs.
    const std::uint8_t* base = bytes_.data();
    for (;;) {
      std::size_t until = 0;
      bool done = false;
      {
        std::unique_lock lock(mutex_);
        // Sleeps until new bytes are published or a stop is requested; both are read under the
        // same lock, so a stop always comes with the final size.
        wake_.wait(lock, [&] { return published_ > hashed_ || stopping_; });
        until = published_;
        done = stopping_;
      }
      if (until > hashed_) {
        // Hashing happens outside the lock, so append is not held up while a long stretch is
        // hashed.
        hasher_->update(std::span(base + hashed_, until - hashed_));
        hashed_ = until;
      }
      // On a stop, the pass above has already hashed up to the size stop_hashing published, which
      // is everything received.
      if (done) return;
    }
  }

  // Joins the hashing thread once it has caught up; hashing goes on inline after that.
  void stop_hashing() {
    // Does nothing when no thread is running, so finish, append and the destructor can each call
    // it in any order.
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      published_ = bytes_.size();
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  std::vector<std::uint8_t> bytes_;
  std::optional<MinisignHasher> hasher_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::size_t published_ = 0;  // under mutex_
  bool stopping_ = false;      // under mutex_
  std::size_t hashed_ = 0;     // the hashing thread's, or the caller's once it has ended
};

}  // namespace

std::expected<Release, UpdaterError> parse_release_manifest(std::string_view text,
                                                            std::string_view platform) {
  // Exceptions are off, so malformed JSON yields a discarded value, checked next, instead of a
  // throw.
  const Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  const auto format_error = [](std::string what) {
    return std::unexpected(error(UpdaterError::Kind::kReleaseFormat,
                                 fmt::format("the release manifest is not valid: {}", what)));
  };
  if (document.is_discarded()) return format_error("it is not JSON");
  if (!document.is_object()) return format_error("it is not an object");
  // The expected shape is an object with a "version" text and a "platforms" object whose member
  // for this platform holds "url" and "signature" texts; other members are ignored.
  const Json* version = member(document, "version");
  if (!version || !version->is_string()) return format_error("\"version\" is not a text");
  const Json* platforms = member(document, "platforms");
  if (!platforms || !platforms->is_object()) return format_error("\"platforms\" is not an object");
  const Json* entry = member(*platforms, platform);
  // A missing platform entry has its own kind, kNoPlatform, while an entry that is present but
  // lacks url and signature texts is a format error.
  if (!entry) {
    return std::unexpected(error(UpdaterError::Kind::kNoPlatform,
                                 fmt::format("the release has no package for {}", platform)));
  }
  const Json* url = entry->is_object() ? member(*entry, "url") : nullptr;
  const Json* signature = entry->is_object() ? member(*entry, "signature") : nullptr;
  if (!url || !url->is_string() || !signature || !signature->is_string()) {
    return format_error(
        fmt::format("the entry of {} needs \"url\" and \"signature\" texts", platform));
  }
  Release release;
  release.version = version->get<std::string>();
  release.url = url->get<std::string>();
  release.signature = signature->get<std::string>();
  return release;
}

std::expected<Updater, UpdaterError> Updater::build(UpdaterOptions options) {
  // An empty endpoint list, or any endpoint with a scheme that is not allowed, fails the build, so
  // check never sends a request to such an address.
  if (options.endpoints.empty()) {
    return std::unexpected(error(UpdaterError::Kind::kOther, "the updater has no endpoint"));
  }
  for (const auto& endpoint : options.endpoints) {
    if (!scheme_allowed(endpoint, options.schemes)) {
      return std::unexpected(error(UpdaterError::Kind::kOther,
                                   fmt::format("the updater endpoint {} is not HTTPS", endpoint)));
    }
  }
  // The public key is parsed once here and kept, so a bad key fails the build rather than every
  // download.
  auto key = parse_minisign_public_key(options.pubkey);
  if (!key) return std::unexpected(error(UpdaterError::Kind::kOther, key.error()));
  return Updater(std::move(options), *key);
}

std::expected<std::optional<Release>, UpdaterError> Updater::check() const {
  // Endpoints are tried in order. A failed request or a non-2xx status moves on to the next one,
  // but a manifest that was fetched and fails to parse ends the check with that error.
  for (const auto& endpoint : options_.endpoints) {
    HttpGetRequest request;
    request.url = endpoint;
    request.headers = {{"Accept", "application/json"}};
    request.user_agent = options_.user_agent;
    request.timeout = options_.request_timeout;
    request.schemes = options_.schemes;
    // Redirects are held to the same schemes as the endpoints themselves.
    request.redirect_schemes = options_.schemes;
    request.max_body = kMaxManifestBytes;
    auto answer = http_get(request);
    if (!answer || answer->status < 200 || answer->status > 299) continue;
    const std::string_view text(reinterpret_cast<const char*>(answer->body.data()),
                                answer->body.size());
    auto release = parse_release_manifest(text, kUpdaterPlatform);
    if (!release) return std::unexpected(release.error());
    // Without an is_newer callback no release counts as newer, so the result is no update.
    if (!options_.is_newer || !options_.is_newer(release->version)) return std::nullopt;
    return std::optional<Release>(std::move(*release));
  }
  // Reached only when no endpoint gave a 2xx answer.
  return std::unexpected(error(UpdaterError::Kind::kNoValidManifest,
                               "could not fetch a valid release manifest from the endpoints"));
}

std::expected<std::vector<std::uint8_t>, UpdaterError> Updater::download_and_verify(
    const Release& release, const DownloadProgress& progress) const {
  auto other = [](std::string message) {
    return std::unexpected(error(UpdaterError::Kind::kOther, std::move(message)));
  };
  // The signature is read first: a package is only ever kept in memory until it has passed.
  auto signature = parse_minisign_signature(release.signature);
  if (!signature) return other(signature.error());
  // A key this program does not trust is refused before the package is asked for.
  if (auto signer = check_minisign_signer(key_, *signature); !signer) return other(signer.error());

  // The receiver hashes while the package arrives only when the signature is prehashed.
  PackageReceiver package(signature->algorithm == MinisignAlgorithm::kPrehashed);
  std::optional<std::uint64_t> total;

  HttpGetRequest request;
  request.url = release.url;
  request.user_agent = options_.user_agent;
  request.timeout = release.download_timeout;
  request.schemes = options_.schemes;
  request.redirect_schemes = options_.schemes;
  request.max_body = options_.max_package_bytes;
  // Always returns true, because http_get's own head check already stops non-2xx answers; only a
  // 2xx answer with a known length reserves the block.
  request.on_head = [&](long status, std::optional<std::uint64_t> length) {
    if (status >= 200 && status <= 299) {
      total = length;
      if (length) package.expect(*length);
    }
    return true;
  };
  // Each chunk is stored and then reported; total stays empty when the answer carried no
  // Content-Length.
  request.on_chunk = [&](std::span<const std::uint8_t> chunk) {
    package.append(chunk);
    if (progress) progress(chunk.size(), total);
  };
  auto answer = http_get(request);
  if (!answer) {
    // Size and time-out failures get messages built from this updater's limits; every other
    // failure uses http_get's sentence.
    switch (answer.error().reason) {
      case HttpError::Reason::kTooLarge:
        return other(
            fmt::format("the update package is larger than {} bytes", options_.max_package_bytes));
      case HttpError::Reason::kTimeout:
        // The count is divided by 1000 for seconds and truncated: a count of 90000 shows as 90 s,
        // and 1500 as 1 s.
        return other(fmt::format("the download of the update took longer than {} s",
                                 release.download_timeout.count() / 1000));
      default: return other(answer.error().message);
    }
  }
  // A non-2xx answer that came back without a failure becomes an error here; its body is empty.
  if (answer->status < 200 || answer->status > 299) {
    return other(
        fmt::format("`Download request failed with status: {}`", http_status_text(answer->status)));
  }

  // finish joins the hashing thread; the hash exists only for a prehashed signature, and it spares
  // verify_minisign a second pass over the package.
  const auto hash = package.finish();
  if (auto verified = verify_minisign(key_, *signature, package.bytes(), hash ? &*hash : nullptr);
      !verified) {
    return other(verified.error());
  }
  return package.take();
}

std::expected<void, UpdaterError> Updater::download_and_install(
    const Release& release, const DownloadProgress& progress) const {
  // Nothing is written unless the package passed verification.
  auto package = download_and_verify(release, progress);
  if (!package) return std::unexpected(package.error());
  if (auto replaced = replace_executable(options_.target, *package); !replaced) {
    return std::unexpected(error(UpdaterError::Kind::kOther, replaced.error()));
  }
  // before_exit runs only once the executable has been replaced successfully.
  if (options_.before_exit) options_.before_exit();
  return {};
}

}  // namespace brimlow::platform
