#pragma once
// What the items of the tray menu do.

#include <string_view>

#include "shell/app.hpp"

namespace brimlow::actions {

// The handler of the tray menu: the id of the chosen item. Main thread.
void on_tray_menu_event(shell::App& app, std::string_view id);

}  // namespace brimlow::actions
