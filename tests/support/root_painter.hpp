#pragma once
// Paints a whole X screen one colour, for the benchmarks that time a flash on screen against a
// recording. Waits for the server to have drawn it before returning.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace brimlow::test {

struct RootPainter {
  xcb_connection_t* c;
  const xcb_screen_t* screen;
  xcb_gcontext_t gc;
  explicit RootPainter(const std::string& display) {
    c = xcb_connect(display.c_str(), nullptr);
    screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, screen->root, 0, nullptr);
  }
  void paint(std::uint32_t pixel) {
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &pixel);
    const xcb_rectangle_t all{0, 0, screen->width_in_pixels, screen->height_in_pixels};
    xcb_poly_fill_rectangle(c, screen->root, gc, 1, &all);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
};

}  // namespace brimlow::test
