#pragma once
// The tray icon "main", its idle and recording menus and the update entry.

#include <optional>
#include <string>

#include "shell/app.hpp"

namespace brimlow::lib {

// Shows the update entry for `version` at the top of the idle menu, or removes it; sets the
// tooltip unless a recording runs. Does nothing before the tray exists.
void set_tray_update(shell::App& app, const std::optional<std::string>& version);

}  // namespace brimlow::lib
