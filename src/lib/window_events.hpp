#pragma once
// The program's one window-event handler: the closing and focus rules of the settings window,
// the welcome window, the editor and the two notices.

#include "shell/app.hpp"

namespace brimlow::lib {

// Main thread, for every event of every window.
void on_window_event(const shell::Window& window, shell::WindowEvent& event);

}  // namespace brimlow::lib
