#pragma once
// The program's one window-event handler: the closing and focus rules of the settings window,
// the welcome window, the editor and the two notices.

#include <functional>
#include <string>

#include "shell/app.hpp"

namespace brimlow::lib {

// How the user hears of a failure that no window can show (the program: a desktop notification).
// A managed state; without it such failures reach standard error alone.
struct UserNotices {
  std::function<void(const std::string& summary, const std::string& body)> tell;
};

// Main thread, for every event of every window.
void on_window_event(const shell::Window& window, shell::WindowEvent& event);

}  // namespace brimlow::lib
