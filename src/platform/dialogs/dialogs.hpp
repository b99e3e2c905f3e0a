#pragma once
// File dialogs. They run non-modally on the main thread; the calling thread waits for the answer.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brimlow::platform {

struct SaveDialogRequest {
  std::string title;
  std::string filter_name;                   // e.g. "PNG image"
  std::vector<std::string> filter_patterns;  // e.g. {"*.png"}
  std::filesystem::path start_folder;
  std::string suggested_name;
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // The chosen path, or nothing when the user cancelled. Must not be called on the main thread.
  virtual std::expected<std::optional<std::filesystem::path>, std::string> save_file(
      const SaveDialogRequest& request) = 0;
};

// Queues `work` for the main thread without waiting; false when the event loop has ended (the
// shell's App::post_to_main).
using PostToMainThread = std::function<bool(std::move_only_function<void()> work)>;

// GTK file choosers with no parent window, so the rest of the program goes on while one is open;
// the save dialog asks before it replaces a file. The filter's patterns ignore letter case.
std::unique_ptr<FileDialogs> make_gtk_file_dialogs(PostToMainThread post_to_main);

}  // namespace brimlow::platform
