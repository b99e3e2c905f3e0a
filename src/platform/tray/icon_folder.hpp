#pragma once
// The private folder that holds the tray's PNG files. The indicator hands the desktop a file name,
// so the files must sit where no other user can replace or read them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace brimlow::platform {

class IconFolder {
 public:
  // "$XDG_RUNTIME_DIR/com.brimlow" when XDG_RUNTIME_DIR is an absolute folder of this user that
  // nobody else may enter; otherwise a fresh folder from mkdtemp in $TMPDIR or /tmp, removed
  // again when the object goes. Either way the folder is ours, not a link, and mode 0700.
  static std::expected<IconFolder, std::string> open();

  // Removes the icon files ("tray-*.png") that earlier runs left in the runtime folder when they
  // ended without removing their icons. Only the running instance calls it, before its first
  // icon exists.
  static void remove_leftovers();

  IconFolder(IconFolder&& other) noexcept;
  IconFolder& operator=(IconFolder&&) = delete;
  IconFolder(const IconFolder&) = delete;
  ~IconFolder();

  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` as "<stem>.png", readable by this user only; an old file of that name goes.
  std::expected<void, std::string> write(std::string_view stem,
                                         std::span<const std::uint8_t> bytes);
  void remove(std::string_view stem);

 private:
  IconFolder(std::filesystem::path path, bool temporary)
      : path_(std::move(path)), temporary_(temporary) {}

  std::filesystem::path path_;
  bool temporary_ = false;
};

}  // namespace brimlow::platform
