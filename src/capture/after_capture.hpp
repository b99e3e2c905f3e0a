#pragma once
// What happens to a finished screenshot: the after-capture action and the two actions on a PNG
// that the pages' own buttons use as well.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/popups.hpp"
#include "shell/app.hpp"

namespace brimlow::capture {

// Starts nothing itself: runs on the thread the action started for it.
using UploadStarter =
    std::function<void(shell::AppHandle, std::vector<std::uint8_t>, std::optional<lib::Anchor>)>;

// The `afterCapture` setting applied to a PNG of this program's own encoder: held for the
// editor, copied, saved (and copied with `copyOnSave`), or uploaded on a thread of its own.
std::expected<void, std::string> run_after_capture(shell::AppHandle app,
                                                   std::vector<std::uint8_t> png,
                                                   std::optional<lib::Anchor> anchor,
                                                   const UploadStarter& upload = {});

// Where a PNG came from: bytes from a page are checked by decoding them first.
enum class PngOrigin { kOwnEncoder, kPage };

std::expected<void, std::string> copy_png_to_clipboard(
    shell::App& app, std::shared_ptr<const std::vector<std::uint8_t>> png, PngOrigin origin);

// Without a path: a new file in the save folder. With one: ".png" added when it has no
// extension, refused with another extension, parent folders created. A file of the name as
// given is replaced (the dialog asked first); one that only the added ".png" names is not.
std::expected<std::filesystem::path, std::string> write_png_file(
    shell::App& app, std::span<const std::uint8_t> png,
    const std::optional<std::filesystem::path>& path);

// Opens the "editor" window, or brings it forward and tells its page to reload.
std::expected<void, std::string> open_editor_window(shell::App& app);

}  // namespace brimlow::capture
