#pragma once
// Opening an X display over xcb and finding the screen it names, for the layers that talk to the
// X server (monitors, screen grabs, recording grabs).

#include <fmt/format.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <expected>
#include <optional>
#include <string>

namespace brimlow::platform {

struct XcbDisplay {
  xcb_connection_t* connection = nullptr;  // the caller's to disconnect
  const xcb_setup_t* setup = nullptr;
  const xcb_screen_t* screen = nullptr;
  std::string shown;  // the display's name for messages
};

// `display_name`, or $DISPLAY when none. On failure nothing is left open.
inline std::expected<XcbDisplay, std::string> open_xcb_display(
    const std::optional<std::string>& display_name) {
  XcbDisplay display;
  const char* env_display = std::getenv("DISPLAY");
  display.shown = display_name ? *display_name : (env_display ? env_display : "");
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(display_name ? display_name->c_str() : nullptr, &screen_number);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return std::unexpected(fmt::format("cannot open the X display \"{}\"", display.shown));
  }
  display.setup = xcb_get_setup(c);
  auto screens = xcb_setup_roots_iterator(display.setup);
  for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) {
    xcb_disconnect(c);
    return std::unexpected(
        fmt::format("the X display \"{}\" has no screen {}", display.shown, screen_number));
  }
  display.connection = c;
  display.screen = screens.data;
  return display;
}

}  // namespace brimlow::platform
