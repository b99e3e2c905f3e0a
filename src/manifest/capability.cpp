// The capability of the pages. Only the shell operations named here may be called by a page, and
// only from the windows listed; everything else (creating or moving windows, save and message
// dialogs, the clipboard, global shortcuts, start at log-on, the updater, opening or revealing
// files) stays with native code.

#include <fmt/format.h>

#include "manifest/program_manifest.hpp"
#include "product.hpp"

namespace brimlow::manifest {
namespace {

constexpr std::string_view kWindowPatterns[] = {
    "editor", "main", "recorder", "share", "update", "welcome", "overlay-*",
};

constexpr std::string_view kGrantedOperations[] = {
    // application
    "app.name",
    "app.version",
    "app.identifier",
    "app.shell_version",
    "app.bundle_type",
    "app.supports_multiple_windows",
    "app.listen",
    "app.unlisten",
    // events
    "event.listen",
    "event.unlisten",
    "event.emit",
    "event.emit_to",
    // images
    "image.from_bytes",
    "image.from_path",
    "image.from_rgba",
    "image.rgba",
    "image.size",
    // menus
    "menu.create",
    "menu.get",
    "menu.items",
    "menu.append",
    "menu.prepend",
    "menu.insert",
    "menu.remove",
    "menu.remove_at",
    "menu.popup",
    "menu.text",
    "menu.set_text",
    "menu.is_enabled",
    "menu.set_enabled",
    "menu.is_checked",
    "menu.set_checked",
    "menu.set_icon",
    "menu.set_accelerator",
    "menu.set_as_app_menu",
    "menu.set_as_window_menu",
    // paths
    "path.resolve_directory",
    "path.resolve",
    "path.join",
    "path.normalize",
    "path.dirname",
    "path.extname",
    "path.basename",
    "path.is_absolute",
    // resources
    "resources.close",
    // tray
    "tray.create",
    "tray.get_by_id",
    "tray.remove_by_id",
    "tray.set_icon",
    "tray.set_menu",
    "tray.set_title",
    "tray.set_tooltip",
    "tray.set_visible",
    // web views
    "webview.list",
    "webview.position",
    "webview.size",
    "webview.toggle_devtools",
    // windows: queries
    "window.list",
    "window.available_monitors",
    "window.current_monitor",
    "window.primary_monitor",
    "window.monitor_from_point",
    "window.cursor_position",
    "window.inner_position",
    "window.outer_position",
    "window.inner_size",
    "window.outer_size",
    "window.scale_factor",
    "window.theme",
    "window.title",
    "window.is_focused",
    "window.is_visible",
    "window.is_maximized",
    "window.is_minimized",
    "window.is_fullscreen",
    "window.is_resizable",
    "window.is_closable",
    "window.is_decorated",
    "window.is_enabled",
    "window.is_maximizable",
    "window.is_minimizable",
    "window.is_always_on_top",
    "window.activity_name",
    "window.scene_identifier",
    // windows: actions
    "window.center",
    "window.close",
    "window.destroy",
    "window.hide",
    "window.show",
    "window.minimize",
    "window.unminimize",
    "window.set_focus",
    "window.set_size",
    "window.set_title",
    "window.keep_draft",
    "window.draft",
    "window.start_dragging",
    "window.drag_region_toggle_maximize",
    // file dialog: open only
    "dialog.open_files",
    "dialog.open_folder",
    // URL opener, within the scope below
    "opener.open_url",
};

}  // namespace

shell::Capability page_capability() {
  shell::Capability capability;
  capability.windows.assign(std::begin(kWindowPatterns), std::end(kWindowPatterns));
  capability.permissions.assign(std::begin(kGrantedOperations), std::end(kGrantedOperations));
  capability.open_url_scope = {std::string(kSiteUrl), fmt::format("{}/*", kSiteUrl)};
  return capability;
}

}  // namespace brimlow::manifest
