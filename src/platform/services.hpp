#pragma once
// The platform facilities the program uses, chosen once at start-up (the desktop ones in `run`,
// in-memory ones in tests) and registered as one managed state. Fields are set before the state
// is registered and never replaced.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/autostart/autostart.hpp"
#include "platform/clipboard/clipboard.hpp"
#include "platform/dialogs/dialogs.hpp"
#include "platform/hotkeys/global_shortcuts.hpp"
#include "platform/monitors/monitors.hpp"
#include "platform/opener/opener.hpp"
#include "platform/screen/screen.hpp"
#include "platform/tray/tray_icon.hpp"

namespace brimlow::platform {

// An RGBA image, 4 bytes per pixel, rows top to bottom.
struct RgbaIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

using TrayIconFactory =
    std::function<std::expected<std::unique_ptr<TrayIcon>, std::string>(TrayIconOptions)>;

struct Services {
  std::unique_ptr<GlobalShortcuts> shortcuts;  // main thread only
  std::unique_ptr<Autostart> autostart;
  std::unique_ptr<Opener> opener;
  std::unique_ptr<MonitorSource> monitors;
  std::unique_ptr<ScreenGrabber> screen;
  std::unique_ptr<Clipboard> clipboard;
  std::unique_ptr<FileDialogs> dialogs;
  TrayIconFactory make_tray_icon;  // main thread only
  // The application's default window icon, which the tray icon shows; null when there is none.
  std::shared_ptr<const RgbaIcon> app_icon;
};

}  // namespace brimlow::platform
