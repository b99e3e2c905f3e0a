#pragma once
// The three global hotkeys of the settings.

#include <expected>
#include <string>

#include "settings/record.hpp"
#include "shell/app.hpp"

namespace brimlow::lib {

// Replaces every registration of the shortcut service with the record's shortcuts.
std::expected<void, std::string> register_hotkeys(shell::App& app, const settings::Settings& settings);

}  // namespace brimlow::lib
