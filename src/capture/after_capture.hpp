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

#include "capture/capture.hpp"
#include "shell/app.hpp"
#include "util/geometry.hpp"

namespace brimlow::capture {

// Uploads a screenshot; runs on the thread the action started for it and starts nothing itself.
using UploadStarter =
    std::function<void(shell::AppHandle, std::vector<std::uint8_t>, std::optional<util::Anchor>)>;

// What capture needs of other areas, given once at start-up as a managed state: sharing is
// reached only through `upload`.
struct CaptureLinks {
  UploadStarter upload;
};

// The `afterCapture` setting applied to a PNG of this program's own encoder: held for the
// editor, copied, saved (and copied with `copyOnSave`), or uploaded on a thread of its own by
// `upload`, else by the starter of CaptureLinks.
std::expected<void, std::string> run_after_capture(shell::AppHandle app,
                                                   std::vector<std::uint8_t> png,
                                                   std::optional<util::Anchor> anchor,
                                                   const UploadStarter& upload = {});

std::expected<void, std::string> copy_png_to_clipboard(
    shell::App& app, std::shared_ptr<const std::vector<std::uint8_t>> png, PngOrigin origin);

// Without a path: a new file in the save folder. With one: ".png" added when it has no
// extension, refused with another extension, parent folders created. A file of the name as
// given is replaced (the dialog asked first); one that only the added ".png" names is not.
std::expected<std::filesystem::path, std::string> write_png_file(
    shell::App& app, std::span<const std::uint8_t> png,
    const std::optional<std::filesystem::path>& path);

// Saving a PNG, the one step of every save: written as write_png_file writes it, then copied as
// well when `copy_on_save` (the setting as the caller read it). A failed copy fails the step but
// keeps the file. Gives the file's path.
std::expected<std::filesystem::path, std::string> export_png(
    shell::App& app, std::shared_ptr<const std::vector<std::uint8_t>> png, PngOrigin origin,
    const std::optional<std::filesystem::path>& path, bool copy_on_save);

// Opens the "editor" window, or brings it forward and tells its page to reload.
std::expected<void, std::string> open_editor_window(shell::App& app);

}  // namespace brimlow::capture
