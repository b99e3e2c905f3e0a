#pragma once
// The desktop clipboard. The program keeps serving what it put there while it runs.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brimlow::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Any thread; the work runs on the main thread.
  virtual std::expected<void, std::string> set_text(std::string_view text) = 0;
  // A PNG file's bytes, served as image/png (and as the formats the toolkit derives from it).
  virtual std::expected<void, std::string> set_png(
      std::shared_ptr<const std::vector<std::uint8_t>> png) = 0;
  // A file list, served as text/uri-list and x-special/gnome-copied-files.
  virtual std::expected<void, std::string> set_files(
      const std::vector<std::filesystem::path>& files) = 0;
};

// Runs `work` on the main thread and waits for it, inline when already there; false when the
// event loop has ended and it did not run (the shell's App::run_on_main).
using RunOnMainThread = std::function<bool(std::move_only_function<void()> work)>;

// The GTK clipboard of the default display (gtk_init must have run). Files must be absolute paths.
std::unique_ptr<Clipboard> make_gtk_clipboard(RunOnMainThread run_on_main);

}  // namespace brimlow::platform
