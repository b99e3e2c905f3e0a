#include "lib/window_events.hpp"

#include <fmt/format.h>

#include <string>
#include <variant>

#include "actions/launchers.hpp"
#include "capture/capture.hpp"
#include "desktop/user_notices.hpp"
#include "settings/settings_file.hpp"
#include "share/share.hpp"
#include "update/update.hpp"
#include "util/diagnostics.hpp"

namespace brimlow::lib {
namespace {

using Kind = shell::WindowEvent::Kind;

std::expected<void, std::string> mark_welcome_shown(settings::Settings& s) {
  if (s.welcome_shown) return std::unexpected(std::string("already shown"));
  s.welcome_shown = true;
  return {};
}

void record_welcome_seen(shell::App& app) {
  // Saved only when it changes, so a close after dismiss_welcome writes nothing. A failed save
  // keeps the flag off: the welcome is offered again at the next start.
  (void)settings::modify_settings(app, mark_welcome_shown);
}

// Written to standard error as well, for whoever reads it there.
void tell_user(shell::App& app, const std::string& summary, const std::string& body) {
  util::write_diagnostic("[brimlow] ", fmt::format("{}: {}", summary, body));
  if (auto* notices = app.try_state<desktop::UserNotices>(); notices && notices->tell) {
    notices->tell(summary, body);
  }
}

}  // namespace

void on_window_event(const shell::Window& window, shell::WindowEvent& event) {
  shell::App& app = window.app();
  const std::string& label = window.label();
  const bool lost_focus = event.kind == Kind::kFocusChanged && !event.focused;

  if (label == "main" && event.kind == Kind::kCloseRequested) {
    // The settings window lives as long as the program: closing only hides it.
    event.prevent_close();
    (void)window.hide();
  } else if (label == "welcome" && event.kind == Kind::kCloseRequested) {
    record_welcome_seen(app);
  } else if (event.kind == Kind::kPageEnded) {
    if (capture::end_session_of_ended_page(app, label, event.input_kept)) {
      tell_user(app, "Capture interrupted",
                "The capture window stopped unexpectedly and was closed. Nothing was copied, "
                "saved or uploaded from it: please take the capture again.");
    } else if (label == "editor") {
      // Its page loads again and takes the image the editor was opened with.
      tell_user(app, "Editor reloaded",
                "The editor window stopped unexpectedly and was opened again with its image. "
                "Drawings not yet copied or saved were lost.");
    }
  } else if (event.kind == Kind::kEscapeUnanswered) {
    (void)capture::end_session_on_unanswered_escape(app, label);
  } else if (label == "editor" && event.kind == Kind::kDestroyed) {
    capture::drop_pending_image(app);
  } else if (label == "share" && event.kind == Kind::kCloseRequested) {
    // Refused as Escape is while it is the only way left to delete a link; otherwise it closes.
    if (share::share_notice_stays(app, "on a close request")) event.prevent_close();
  } else if (label == "share" && event.kind == Kind::kRemade) {
    // Another program destroyed it: while it is the only way left to delete a link it shows again
    // at once, unless the program is ending.
    if (!actions::quitting(app)) share::show_remade_share_notice(app);
  } else if (label == "share" && lost_focus) {
    share::on_share_focus_lost(app);
  } else if (label == "update" && lost_focus) {
    // An install shows its progress there until it ends.
    if (!std::holds_alternative<update::PhaseInstalling>(update::read_update_phase(app))) {
      update::hide_update_notice(app);
    }
  }
}

}  // namespace brimlow::lib
