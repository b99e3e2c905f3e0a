#pragma once
// Small helpers shared by the files of the capture area.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "capture/state.hpp"
#include "platform/services.hpp"
#include "shell/app.hpp"
#include "util/diagnostics.hpp"

namespace brimlow::capture::detail {

inline constexpr std::string_view kOverlayPrefix = "overlay-";

inline std::string overlay_label(std::uint32_t monitor_id) {
  return fmt::format("{}{}", kOverlayPrefix, monitor_id);
}

inline bool is_overlay_label(std::string_view label) { return label.starts_with(kOverlayPrefix); }

inline platform::Services& services(shell::App& app) { return app.state<platform::Services>(); }
inline AppState& state(shell::App& app) { return app.state<AppState>(); }

// A debug line, formatted only while debug lines are on.
template <class... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) {
  if (!util::debug_enabled()) return;
  util::debug_line(fmt::format(format, std::forward<Args>(args)...));
}

// A duration as a number with its unit, e.g. "41.2ms".
std::string format_duration(std::chrono::steady_clock::duration elapsed);

// Writes "[capture] {text}" to standard error and sends "capture-error" with the text to every
// window; a failed emission is ignored.
void report_capture_error(shell::App& app, std::string_view text);

// Sends "capture-done" with the text to every window; a failed emission is ignored.
void emit_capture_done(shell::App& app, std::string_view text);

// Gives back the grab memory kept for monitors that are no longer there as they were.
void forget_old_layouts(shell::App& app);

}  // namespace brimlow::capture::detail
