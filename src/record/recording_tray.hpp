#pragma once
// The tray while a recording runs: the recording menu with its timer and microphone items, the
// red-dot icon and the ticking tooltip.

#include <cstdint>

#include "shell/app.hpp"

namespace brimlow::record {

// On: shows the recording look and starts a ticker, but only while the recording status says a
// recording runs; answers false when none runs any more (nothing is switched then). Off: the
// idle menu, the application icon and the idle tooltip. Every switch bumps the tray generation,
// which ends older tickers. Never waits for the main thread.
bool set_tray_recording(shell::App& app, bool on);

// Ticker thread body: every 500 ms, while `generation` is current and a recording runs, the
// timer item and the tooltip show the elapsed time.
void run_recording_ticker(shell::AppHandle app, std::uint64_t generation);

}  // namespace brimlow::record
