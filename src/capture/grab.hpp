#pragma once
// Grabbing every monitor of the desktop at one moment.

#include <expected>
#include <string>
#include <vector>

#include "capture/state.hpp"
#include "shell/app.hpp"

namespace brimlow::capture {

// One monitor, found again by its id in a fresh listing and grabbed at its current rectangle.
std::expected<MonitorCapture, std::string> capture_monitor(shell::App& app,
                                                           const MonitorInfo& info);

// Every monitor in listing order, grabbed in parallel; the error of the first monitor in listing
// order that failed.
std::expected<std::vector<MonitorCapture>, std::string> capture_all_monitors(shell::App& app);

}  // namespace brimlow::capture
