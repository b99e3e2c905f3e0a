#pragma once
// Hands links to the desktop's browser and shows files and folders in its file manager.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brimlow::platform {

using OpenResult = std::expected<void, std::string>;

// Any thread may call; each call may wait up to a few seconds for the desktop.
class Opener {
 public:
  virtual ~Opener() = default;
  // Only http and https links; which sites the program may open is the caller's decision.
  virtual OpenResult open_url(std::string_view url) = 0;
  // A folder opens in the file manager; a file is shown in its folder (selected where the file
  // manager can). The path must be absolute and exist.
  virtual OpenResult reveal(const std::filesystem::path& path) = 0;
};

// An absolute http or https address with a host and nothing a URL cannot hold (blanks, control
// characters).
OpenResult check_web_url(std::string_view url);

// GIO's default handlers; reveal asks org.freedesktop.FileManager1 on the session bus first and
// opens the folder with the default handler when no file manager answers. Nothing goes through
// a shell. A reveal returns once the path is checked: the requests run in order on a thread of the
// opener's own, and a failure there is written as a diagnostic line.
std::unique_ptr<Opener> make_desktop_opener();

// Records what it was asked; refuses what the desktop opener refuses before it reaches the
// desktop, and then answers with `failure` when one is set.
class MemoryOpener final : public Opener {
 public:
  OpenResult open_url(std::string_view url) override;
  OpenResult reveal(const std::filesystem::path& path) override;

  void set_failure(std::string failure);
  std::vector<std::string> opened_urls() const;
  std::vector<std::filesystem::path> revealed() const;

 private:
  mutable std::mutex mutex_;
  std::string failure_;
  std::vector<std::string> opened_urls_;
  std::vector<std::filesystem::path> revealed_;
};

}  // namespace brimlow::platform
