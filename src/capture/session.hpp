#pragma once
// The inner pieces of a capture session that its files share.

#include <cstdint>
#include <expected>
#include <string>

#include "shell/app.hpp"

namespace brimlow::capture {

inline constexpr std::string_view kEscapeShortcut = "Escape";

// Removes the global Escape shortcut on the main thread; the shortcut service's error.
std::expected<void, std::string> unregister_escape_shortcut(shell::App& app);

// Gives keyboard focus to the monitor's overlay when it exists and is visible; true when it asked.
bool focus_overlay(shell::App& app, std::uint32_t monitor_id);

// The thread body that follows the cursor for session `session` until it ends, a newer one starts
// or an overlay begins annotating.
void track_cursor(shell::AppHandle app, std::uint64_t session);

}  // namespace brimlow::capture
