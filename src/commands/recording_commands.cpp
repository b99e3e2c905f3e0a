// The recording commands: starting from a chosen region, the stop family, status and microphones.

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "actions/launchers.hpp"
#include "commands/arguments.hpp"
#include "commands/handlers.hpp"
#include "commands/recording_request.hpp"
#include "desktop/popups.hpp"
#include "record/recording.hpp"
#include "share/share.hpp"

namespace brimlow::commands {

record::RecordRequest record_request(const capture::MonitorInfo& monitor,
                                     const capture::Region& region) {
  const double scale = static_cast<double>(monitor.scale);
  const double s = scale >= 0.1 ? scale : 0.1;  // also catches a scale that is not a number
  return record::RecordRequest{monitor, region.x / s, region.y / s, region.width / s,
                               region.height / s};
}

namespace handlers {
namespace {

void finish_with(shell::Invoke& call, record::FinishMode mode) {
  actions::spawn_finish_recording(call.window.app(), mode);
  call.responder.resolve(nullptr);
}

}  // namespace

void audio_inputs(shell::Invoke& call) {
  call.responder.resolve_json_text(record::audio_inputs_json(call.window.app()));
}

void start_record_region(shell::Invoke& call) {
  actions::toggle_region_recording(call.window.app());
  call.responder.resolve(nullptr);
}

void start_record_fullscreen(shell::Invoke& call) {
  actions::record_fullscreen(call.window.app());
  call.responder.resolve(nullptr);
}

void start_recording(shell::Invoke& call) {
  auto value = read_value(call, "region");
  if (!value) return refuse(call, value.error());
  auto region = capture::decode_region(*value);
  if (!region) return refuse(call, argument_error(call, "region", region.error()));
  auto rect = read_optional_rect(call, "bar");
  if (!rect) return refuse(call, rect.error());
  std::optional<record::Bar> bar;
  if (*rect) bar = record::Bar{(*rect)->x, (*rect)->y, (*rect)->width, (*rect)->height};

  auto monitor = capture::session_monitor(call.window.app(), region->monitor_id);
  if (!monitor) return fail(call, monitor.error());
  shell::AppHandle app = app_handle(call);
  if (!app) return fail(call, kShuttingDown);
  // Refusals of the recording itself (one already runs, the area is too small) are reported by
  // the thread as "capture-error", not as this reply; a program that quits refuses it here.
  auto started = actions::spawn_region_recording(*app, bar, record_request(*monitor, *region));
  if (!started) return fail(call, started.error());
  call.responder.resolve(nullptr);
}

void stop_recording(shell::Invoke& call) { finish_with(call, record::FinishMode::kStop); }

void stop_recording_copy(shell::Invoke& call) { finish_with(call, record::FinishMode::kCopy); }

void stop_recording_upload(shell::Invoke& call) {
  auto rect = read_optional_rect(call, "anchor");
  if (!rect) return refuse(call, rect.error());
  // No anchor, or one that cannot be placed, clears what an earlier upload left behind, so the
  // notice goes next to the tray icon.
  std::optional<util::Anchor> anchor;
  if (*rect) anchor = desktop::anchor_to_screen(call.window, **rect);
  share::set_pending_anchor(call.window.app(), anchor);
  finish_with(call, record::FinishMode::kUpload);
}

void cancel_recording(shell::Invoke& call) { finish_with(call, record::FinishMode::kCancel); }

void recording_status(shell::Invoke& call) {
  call.responder.resolve_json_text(record::recording_status_json(call.window.app()));
}

}  // namespace handlers
}  // namespace brimlow::commands
