// Links and folders go to the desktop through GIO (the handler is started from its desktop entry
// with the address as one argument, never through a shell), and file-manager reveals through the
// FileManager1 D-Bus interface that file managers share.

#include <fmt/format.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/opener/opener.hpp"
#include "util/diagnostics.hpp"
#include "util/os_error.hpp"

namespace brimlow::platform {

namespace {

// Long enough for D-Bus to start a file manager that is not running yet.
constexpr int kFileManagerTimeoutMs = 2500;

// Takes ownership of `error` and frees it; a null error yields "unknown error".
std::string take_message(GError* error) {
  std::string message = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return message;
}

// GLib refuses relative paths here, so callers check that the path is absolute first.
std::expected<std::string, std::string> file_uri(const std::filesystem::path& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) return std::unexpected(take_message(error));
  std::string text = uri;
  g_free(uri);
  return text;
}

OpenResult launch_default(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    return std::unexpected(take_message(error));
  }
  return {};
}

// `method` is "ShowFolders" or "ShowItems"; the arguments are an array of one URI and an empty
// string, and the reply's contents are not checked.
OpenResult ask_file_manager(const char* method, const std::string& uri) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return std::unexpected(take_message(error));
  const gchar* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", method, g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (!reply) return std::unexpected(take_message(error));
  g_variant_unref(reply);
  return {};
}

// Requests that run one after another, in the order given, on a thread of their own. Those still
// waiting when the queue goes away run first.
class RequestQueue {
 public:
  RequestQueue() = default;
  RequestQueue(const RequestQueue&) = delete;
  RequestQueue& operator=(const RequestQueue&) = delete;
  // Sets `stopping_` under the lock so the worker cannot miss it between its check and its wait;
  // `run` returns only once the queue is empty, so the join waits for every queued request, each
  // of which may take up to the file manager's time limit.
  ~RequestQueue() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  // The worker starts at the first push, under the lock; if the thread cannot start, the job is
  // not queued and a later push tries again.
  OpenResult push(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (!worker_.joinable()) {
      try {
        // Captures `this`: the destructor's join keeps the queue alive for as long as the thread
        // runs.
        worker_ = std::thread([this] { run(); });
      } catch (const std::system_error& error) {
        return std::unexpected(
            fmt::format("cannot start the file manager requests: {}", error.what()));
      }
    }
    jobs_.push_back(std::move(job));
    wake_.notify_one();
    return {};
  }

 private:
  void run() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        // The predicate covers a notify sent before the worker waits, and spurious wakeups.
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        // Only stopping with nothing queued ends the worker; jobs queued before stopping still
        // run.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs outside the lock, so a push never waits on a slow D-Bus call.
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread worker_;
};

class DesktopOpener final : public Opener {
 public:
  OpenResult open_url(std::string_view url) override {
    // Checked first, so the default handler never receives anything but an http or https address
    // with a host.
    if (auto ok = check_web_url(url); !ok) return ok;
    if (auto ok = launch_default(std::string(url)); !ok) {
      return std::unexpected(fmt::format("cannot open the link: {}", ok.error()));
    }
    return {};
  }

  OpenResult reveal(const std::filesystem::path& path) override {
    if (!path.is_absolute()) {
      return std::unexpected(
          fmt::format("cannot show the relative path {} in the file manager", path.string()));
    }
    // `stat` follows symbolic links, so a link to a folder is shown as a folder.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      const int code = errno;
      return std::unexpected(
          fmt::format("cannot show {}: {}", path.string(), util::os_error_text(code)));
    }
    const bool folder = S_ISDIR(st.st_mode);
    auto uri = file_uri(path);
    if (!uri) return std::unexpected(fmt::format("cannot show {}: {}", path.string(), uri.error()));
    // The file manager may take up to its time limit to answer: the caller (the event loop, for
    // one) does not wait for it. What fails from here on is written down.
    return requests_.push([path, folder, uri = std::move(*uri)] {
      if (auto shown = show(path, folder, uri); !shown) {
        util::write_diagnostic("[opener] ", shown.error());
      }
    });
  }

 private:
  static OpenResult show(const std::filesystem::path& path, bool folder, const std::string& uri) {
    // Any failure of the FileManager1 call (no service, timeout, error reply) leads to the
    // fallback, and its message is dropped.
    if (ask_file_manager(folder ? "ShowFolders" : "ShowItems", uri)) return {};

    // No file manager on the bus: open the folder itself with whatever handles folders.
    const std::filesystem::path shown = folder ? path : path.parent_path();
    // A folder reuses its own URI; for a file the parent folder's URI is made, so /home/a/x.mp4
    // opens /home/a.
    auto folder_uri = folder ? std::expected<std::string, std::string>(uri) : file_uri(shown);
    OpenResult opened =
        folder_uri ? launch_default(*folder_uri) : OpenResult(std::unexpected(folder_uri.error()));
    if (!opened) {
      return std::unexpected(
          fmt::format("cannot open the folder {}: {}", shown.string(), opened.error()));
    }
    return {};
  }

  RequestQueue requests_;
};

}  // namespace

OpenResult check_web_url(std::string_view url) {
  // Rejects space, every control byte and DEL before parsing; bytes above 0x7f pass on to the
  // parser.
  const bool plain = std::all_of(url.begin(), url.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte != 0x7f;
  });
  if (url.empty() || !plain) return std::unexpected("the link is not a valid address");
  GError* error = nullptr;
  GUri* parsed = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, &error);
  if (!parsed) {
    g_error_free(error);
    return std::unexpected("the link is not a valid address");
  }
  // The scheme is copied and the host checked before the parsed URI is released, since both
  // strings belong to it.
  const std::string scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  const bool has_host = host && host[0] != '\0';
  g_uri_unref(parsed);
  if (g_ascii_strcasecmp(scheme.c_str(), "http") != 0 &&
      g_ascii_strcasecmp(scheme.c_str(), "https") != 0) {
    return std::unexpected("only http and https links can be opened");
  }
  if (!has_host) return std::unexpected("the link is not a valid address");
  return {};
}

std::unique_ptr<Opener> make_desktop_opener() { return std::make_unique<DesktopOpener>(); }

OpenResult MemoryOpener::open_url(std::string_view url) {
  // A link the check refuses is not recorded; one that passes is recorded even when a failure is
  // set.
  if (auto ok = check_web_url(url); !ok) return ok;
  std::lock_guard lock(mutex_);
  opened_urls_.emplace_back(url);
  if (!failure_.empty()) return std::unexpected(failure_);
  return {};
}

OpenResult MemoryOpener::reveal(const std::filesystem::path& path) {
  std::error_code ignored;
  // The existence check's error is ignored, so a path that cannot be checked counts as missing.
  if (!path.is_absolute() || !std::filesystem::exists(path, ignored)) {
    return std::unexpected(fmt::format("cannot show {}", path.string()));
  }
  std::lock_guard lock(mutex_);
  revealed_.push_back(path);
  if (!failure_.empty()) return std::unexpected(failure_);
  return {};
}

void MemoryOpener::set_failure(std::string failure) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(failure);
}

std::vector<std::string> MemoryOpener::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}

std::vector<std::filesystem::path> MemoryOpener::revealed() const {
  std::lock_guard lock(mutex_);
  return revealed_;
}

}  // namespace brimlow::platform
