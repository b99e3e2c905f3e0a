#pragma once
// File dialogs. They run non-modally on the main thread; the calling thread waits for the answer.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brimlow::platform {

struct SaveDialogRequest {
  std::string title;
  std::string filter_name;                // e.g. "PNG image"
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

}  // namespace brimlow::platform
