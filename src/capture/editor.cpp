// Handing a PNG to the editor window, which fetches it with `pending_image`.

#include <fmt/format.h>

#include "capture/after_capture.hpp"
#include "capture/capture.hpp"
#include "capture/internal.hpp"

namespace brimlow::capture {

namespace {

constexpr std::string_view kEditorLabel = "editor";

shell::WindowConfig editor_window_config() {
  auto config = shell::centered_window(std::string(kEditorLabel), "Brimlow", 1100, 740);
  config.min_width = 640;
  config.min_height = 420;
  return config;
}

}  // namespace

std::expected<void, std::string> open_editor_window(shell::App& app) {
  if (auto window = app.get_window(kEditorLabel)) {
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
    return app.emit("editor:reload", "null");
  }
  detail::debug("opening editor window");
  if (auto created = app.create_window(editor_window_config()); !created) {
    return std::unexpected(fmt::format("cannot create editor window: {}", created.error()));
  }
  // A new window's page fetches the pending image when it loads.
  return {};
}

std::expected<void, std::string> edit_png(shell::AppHandle app, std::vector<std::uint8_t> png) {
  AppState& st = detail::state(*app);
  {
    std::lock_guard lock(st.pending_png_mutex);
    st.pending_png = std::make_shared<const std::vector<std::uint8_t>>(std::move(png));
  }
  reset_capture_session(*app);
  return open_editor_window(*app);
}

std::expected<shell::SharedBytes, std::string> pending_image(shell::App& app) {
  AppState& st = detail::state(app);
  std::shared_ptr<const std::vector<std::uint8_t>> png;
  {
    std::lock_guard lock(st.pending_png_mutex);
    if (!st.pending_png || !*st.pending_png) return std::unexpected("no image");
    png = *st.pending_png;
  }
  // The pending image is never changed in place (a new hand-off replaces it), so it is shared.
  return shell::SharedBytes{png, std::span<const std::uint8_t>(*png)};
}

void drop_pending_image(shell::App& app) {
  AppState& st = detail::state(app);
  std::shared_ptr<const std::vector<std::uint8_t>> png;
  {
    std::lock_guard lock(st.pending_png_mutex);
    if (st.pending_png) png = std::move(*st.pending_png);
    st.pending_png.reset();
  }
  // `png` is released here, outside the lock.
}

}  // namespace brimlow::capture
