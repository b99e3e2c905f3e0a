/*
 * Switches the tray between its idle look and its recording look, and keeps the recording look
 * ticking. `set_tray_recording` changes the tray items inside a tray edit and bumps the tray
 * generation on every call. When switching on, it starts a ticker thread tagged with the new
 * generation. `run_recording_ticker` wakes every 500 ms and takes the tray edit again. It quits
 * once the generation has moved on, the icon is gone or no recording runs; otherwise it writes the
 * elapsed time into the timer item and the tooltip.
 */
#include "record/recording_tray.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "desktop/tray_state.hpp"
#include "record/recording.hpp"
#include "record/tray_look.hpp"
#include "settings/settings_file.hpp"
#include "util/diagnostics.hpp"
#include "util/thread.hpp"

namespace brimlow::record {
namespace {

constexpr auto kTickInterval = std::chrono::milliseconds(500);

// One image object for every tick, so a tick changes the icon's image only once.
const std::shared_ptr<const platform::RgbaIcon>& red_dot() {
  static const auto image = std::make_shared<const platform::RgbaIcon>(
      platform::RgbaIcon{kRedDotSide, kRedDotSide, red_dot_rgba()});
  return image;
}

void show_elapsed(desktop::TrayItems& items, std::uint64_t elapsed_ms) {
  desktop::set_menu_item_text(items.recording_menu, desktop::kTimerItem,
                              format_recording_timer(elapsed_ms));
  items.image = red_dot();
  items.tooltip = recording_tooltip(elapsed_ms);
}

}  // namespace

bool set_tray_recording(shell::App& app, bool on) {
  auto edit = desktop::edit_tray(app);
  // No tray to edit: off counts as done, and on succeeds only while a recording still runs, so the
  // caller still announces the start.
  if (!edit) return !on || recording_status_snapshot(app).recording;
  desktop::TrayItems& items = **edit;
  // The generation after the bump: for example, 4 becomes 5, so the ticker started below carries
  // 5, and any older ticker sees a mismatch and returns.
  const std::uint64_t generation = items.generation.fetch_add(1) + 1;
  if (!on) {
    if (!items.icon_exists) return true;
    items.shown_menu = desktop::TrayMenuKind::kIdle;
    if (items.app_icon) items.image = items.app_icon;
    const settings::Settings settings = settings::settings_snapshot(app);
    items.tooltip = settings.update_available.empty()
                        ? std::string(desktop::kTrayTooltip)
                        : desktop::update_tooltip(settings.update_available);
    return true;
  }
  // RecordState's lock inside the tray lock: the one allowed nesting.
  const RecordingStatus status = recording_status_snapshot(app);
  // The recording ended before the tray switched, so nothing is changed, though the generation
  // bump above has already ended older tickers.
  if (!status.recording) return false;
  if (!items.icon_exists) return true;
  desktop::set_menu_item_text(items.recording_menu, desktop::kMicItem,
                              microphone_item_text(status.audio, status.audio_issue));
  show_elapsed(items, 0);
  items.shown_menu = desktop::TrayMenuKind::kRecording;
  util::start_thread_or_report(
      "[record] ", "the tray ticker",
      [app = app.shared_from_this(), generation] { run_recording_ticker(app, generation); });
  return true;
}

void run_recording_ticker(shell::AppHandle app, std::uint64_t generation) {
  while (true) {
    std::this_thread::sleep_for(kTickInterval);
    auto edit = desktop::edit_tray(*app);
    if (!edit) return;
    desktop::TrayItems& items = **edit;
    if (items.generation != generation) return;
    const RecordingStatus status = recording_status_snapshot(*app);
    if (!items.icon_exists || !status.recording) return;
    // Elapsed time is recomputed from the status's wall-clock start on every tick, so a late
    // wake-up does not make the timer drift.
    show_elapsed(items, elapsed_since(status.started_ms, wall_clock_ms()));
    // The edit ends here: the icon follows by a post to the main thread, never waited for.
  }
}

}  // namespace brimlow::record
