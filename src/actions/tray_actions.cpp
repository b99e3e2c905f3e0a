/*
 * Maps each tray menu item id to the action it starts. Every item goes through the launchers,
 * which refuse new work once quitting has begun. The exception is the update item, which starts
 * the update install with a clone of the application handle. The four stop items differ only in
 * the FinishMode they pass.
 */
#include "actions/tray_actions.hpp"

#include "actions/launchers.hpp"
#include "desktop/tray_state.hpp"
#include "product.hpp"
#include "update/update.hpp"

namespace brimlow::actions {

void on_tray_menu_event(shell::App& app, std::string_view id) {
  using namespace desktop;  // the item ids
  if (id == kCaptureItem) {
    spawn_capture(app, capture::Preselect::kNone, capture::SessionMode::kScreenshot);
  } else if (id == kCaptureFullItem) {
    capture_fullscreen(app);
  } else if (id == kRecordItem) {
    toggle_region_recording(app);
  } else if (id == kRecordFullItem) {
    record_fullscreen(app);
  } else if (id == kStopCopyItem) {
    spawn_finish_recording(app, record::FinishMode::kCopy);
  } else if (id == kStopUploadItem) {
    spawn_finish_recording(app, record::FinishMode::kUpload);
  } else if (id == kStopRecordItem) {
    spawn_finish_recording(app, record::FinishMode::kStop);
  } else if (id == kCancelRecordItem) {
    spawn_finish_recording(app, record::FinishMode::kCancel);
  } else if (id == kSettingsItem) {
    show_main_window(app);
  } else if (id == kUpdateItem) {
    // Unlike the launchers, this branch does not ask may_start first.
    update::start_update_install(app.shared_from_this(), kUpdateEndpoint);
  } else if (id == kQuitItem) {
    quit_app(app);
  }
  // "timer", "mic" and unknown ids: nothing.
}

}  // namespace brimlow::actions
