/*
 * Turns a finished screenshot's PNG into the user's chosen outcome and serves the pages' own save
 * and copy buttons. run_after_capture reads the settings once and either holds the bytes for the
 * editor, copies them, saves them through export_png, or hands them to an upload thread.
 * export_png writes with write_png_file and then, if asked, copies with copy_png_to_clipboard,
 * which is also where copy_png and copy_rgba end. quick_fullscreen_capture claims the capture
 * session, runs the same after-capture step on the primary monitor's image, and then ends only its
 * own session.
 */
#include "capture/after_capture.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "capture/capture.hpp"
#include "capture/frozen_image.hpp"
#include "capture/grab.hpp"
#include "capture/internal.hpp"
#include "platform/files/durable_file.hpp"
#include "platform/png/png.hpp"
#include "settings/save_folder.hpp"
#include "settings/settings_file.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace brimlow::capture {

namespace {

// "shot.PNG" gives "PNG"; "notes" and ".png" give none, so they get ".png" added ("notes.png",
// ".png.png"); "shot." gives an empty extension, which the caller refuses.
std::optional<std::string> extension_of(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Copies the span into shared, immutable storage, so the bytes outlive the caller's buffer while
// the clipboard holds them.
std::shared_ptr<const std::vector<std::uint8_t>> share_bytes(std::span<const std::uint8_t> png) {
  return std::make_shared<const std::vector<std::uint8_t>>(png.begin(), png.end());
}

}  // namespace

// The largest side of an image a page may hand over as RGBA (PNG's own limit is far above).
constexpr std::uint32_t kMaxRgbaSide = 32768;

std::expected<void, std::string> copy_png_to_clipboard(
    shell::App& app, std::shared_ptr<const std::vector<std::uint8_t>> png, PngOrigin origin) {
  if (!png) return std::unexpected("clipboard write failed: no image");
  // The clipboard serves the PNG's own bytes; one from a page must prove to be an image first.
  if (origin == PngOrigin::kPage) {
    // The decoded image only proves the bytes are a PNG; it is discarded, and the clipboard gets
    // the page's bytes unchanged.
    if (auto decoded = platform::decode_png(*png); !decoded)
      return std::unexpected(decoded.error());
  }
  auto& clipboard = detail::services(app).clipboard;
  if (!clipboard) return std::unexpected("clipboard write failed: no clipboard");
  if (auto set = clipboard->set_png(std::move(png)); !set) {
    return std::unexpected(fmt::format("clipboard write failed: {}", set.error()));
  }
  return {};
}

std::expected<std::filesystem::path, std::string> write_png_file(
    shell::App& app, std::span<const std::uint8_t> png,
    const std::optional<std::filesystem::path>& path) {
  if (!path) {
    // With no path, a file name is picked from the configured prefix within the save folder.
    const settings::Settings snapshot = settings::settings_snapshot(app);
    return settings::write_unique_file(settings::save_folder(app), snapshot.file_prefix, "png",
                                       png);
  }
  std::filesystem::path target = *path;
  // The dialog asked before a file the user named was replaced; not so for the name with
  // ".png" added, which is never replaced.
  platform::FileWrite how;
  how.mode = 0666;
  how.existing = platform::Existing::kReplace;
  if (auto extension = extension_of(target)) {
    if (!util::equal_ignoring_ascii_case(*extension, "png")) {
      return std::unexpected(fmt::format("{} is not a .png file", util::path_to_text(target)));
    }
  } else {
    target += ".png";
    // An existing file that only the added suffix names is kept rather than overwritten.
    how.existing = platform::Existing::kKeep;
  }
  if (target.has_parent_path()) {
    std::error_code error;
    // The error_code overload reports failure instead of throwing, and a folder that already
    // exists is not an error.
    std::filesystem::create_directories(target.parent_path(), error);
    if (error) {
      return std::unexpected(fmt::format("{}: {}", util::os_error_text(error),
                                         util::path_to_text(target.parent_path())));
    }
  }
  // The durable writer takes characters, so the PNG bytes are viewed as chars without copying.
  const std::string_view bytes(reinterpret_cast<const char*>(png.data()), png.size());
  if (auto written = platform::write_file_durably(target, bytes, how); !written) {
    return std::unexpected(written.error());
  }
  return target;
}

std::expected<std::filesystem::path, std::string> export_png(
    shell::App& app, std::shared_ptr<const std::vector<std::uint8_t>> png, PngOrigin origin,
    const std::optional<std::filesystem::path>& path, bool copy_on_save) {
  if (!png) return std::unexpected("no image");
  // The write must come first: the copy below takes `png` by move, after which it can no longer be
  // read.
  auto saved = write_png_file(app, *png, path);
  if (!saved) return saved;
  if (copy_on_save) {
    if (auto copied = copy_png_to_clipboard(app, std::move(png), origin); !copied) {
      return std::unexpected(copied.error());
    }
  }
  return saved;
}

std::expected<void, std::string> run_after_capture(shell::AppHandle app,
                                                   std::vector<std::uint8_t> png,
                                                   std::optional<util::Anchor> anchor,
                                                   const UploadStarter& upload) {
  // One snapshot decides the whole action, so a setting changed meanwhile cannot mix two outcomes.
  const settings::Settings snapshot = settings::settings_snapshot(*app);
  switch (snapshot.after_capture) {
    case settings::AfterCapture::kEditor: {
      AppState& st = detail::state(*app);
      {
        // The lock pairs with readers of pending_png; replacing the pointer lets go of any earlier
        // image held for the editor.
        std::lock_guard lock(st.pending_png_mutex);
        st.pending_png = std::make_shared<const std::vector<std::uint8_t>>(std::move(png));
      }
      return open_editor_window(*app);
    }
    case settings::AfterCapture::kClipboard: {
      auto copied = copy_png_to_clipboard(
          *app, std::make_shared<const std::vector<std::uint8_t>>(std::move(png)),
          PngOrigin::kOwnEncoder);
      if (!copied) return copied;
      detail::emit_capture_done(*app, "clipboard");
      return {};
    }
    case settings::AfterCapture::kSave: {
      auto saved =
          export_png(*app, std::make_shared<const std::vector<std::uint8_t>>(std::move(png)),
                     PngOrigin::kOwnEncoder, std::nullopt, snapshot.copy_on_save);
      if (!saved) return std::unexpected(saved.error());
      detail::emit_capture_done(*app, util::path_to_text(*saved));
      return {};
    }
    case settings::AfterCapture::kUpload: {
      // A starter passed in wins; otherwise the one registered through CaptureLinks is used, if
      // that state exists.
      UploadStarter start = upload;
      if (!start) {
        if (const CaptureLinks* links = app->try_state<CaptureLinks>()) start = links->upload;
      }
      if (!start) return std::unexpected(std::string("sharing is not available"));
      // The thread owns the moved PNG and handle; success means only that the upload thread
      // started, not that it finished.
      return util::start_thread(
          "the upload", [start = std::move(start), app, png = std::move(png), anchor]() mutable {
            start(std::move(app), std::move(png), anchor);
          });
    }
  }
  return {};
}

std::expected<std::string, std::string> save_png(shell::App& app, std::span<const std::uint8_t> png,
                                                 PngOrigin origin) {
  const settings::Settings snapshot = settings::settings_snapshot(app);
  // The span is copied because the clipboard may keep the bytes after this call returns.
  auto saved = export_png(app, share_bytes(png), origin, std::nullopt, snapshot.copy_on_save);
  if (!saved) return std::unexpected(saved.error());
  const std::string path = util::path_to_text(*saved);
  detail::debug("saved {} ({} bytes)", path, png.size());
  return path;
}

std::expected<void, std::string> copy_png(shell::App& app, std::span<const std::uint8_t> png) {
  return copy_png_to_clipboard(app, share_bytes(png), PngOrigin::kPage);
}

std::expected<void, std::string> copy_rgba(shell::App& app, std::span<const std::uint8_t> rgba,
                                           std::uint32_t width, std::uint32_t height) {
  // Sides are capped before the size check, so width * height * 4 stays within range: 1920 x 1080
  // must send exactly 8,294,400 bytes, with rows of 7,680 bytes.
  if (width == 0 || height == 0 || width > kMaxRgbaSide || height > kMaxRgbaSide ||
      rgba.size() != std::size_t{width} * height * 4) {
    return std::unexpected(fmt::format("the image has {} bytes, not the {} x {} x 4 of its size",
                                       rgba.size(), width, height));
  }
  auto png =
      platform::encode_png(rgba, width, height, std::size_t{width} * 4, platform::PngEffort::kFast);
  if (!png) return std::unexpected(png.error());
  return copy_png_to_clipboard(app,
                               std::make_shared<const std::vector<std::uint8_t>>(std::move(*png)),
                               PngOrigin::kOwnEncoder);
}

void quick_fullscreen_capture(shell::AppHandle app) {
  AppState& st = detail::state(*app);
  std::uint64_t session = 0;
  {
    // A number of its own: a late cancel naming an earlier session leaves it alone, and its
    // own end below cannot take down a session that started after a reset.
    std::lock_guard lifecycle(st.lifecycle_mutex);
    // exchange gives the earlier value, so a capture already running makes this one return without
    // doing anything.
    if (st.active.exchange(true)) return;
    // fetch_add gives the value before the increment, so the first session after a counter of 0 is
    // number 1.
    session = st.session_counter.fetch_add(1) + 1;
  }
  std::optional<std::string> failure;
  {
    auto captures = capture_all_monitors(*app);
    if (!captures) {
      failure = captures.error();
    } else {
      auto primary = std::find_if(captures->begin(), captures->end(),
                                  [](const MonitorCapture& c) { return c.info.primary; });
      // Without a monitor marked primary, the first captured monitor is used.
      const MonitorCapture& chosen = primary == captures->end() ? captures->front() : *primary;
      const FrozenImage& image = chosen.image;
      // The rectangle covers the whole image of that monitor.
      auto png = encode_frozen_png(image, {0, 0, image.width, image.height});
      if (!png) {
        failure = png.error();
      } else if (auto done = run_after_capture(app, std::move(*png), std::nullopt); !done) {
        failure = done.error();
      }
    }
  }  // the images are freed here, before the reset
  (void)reset_capture_session_if(*app, session);
  if (failure) detail::report_capture_error(*app, *failure);
}

}  // namespace brimlow::capture
