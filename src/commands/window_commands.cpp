// The window commands of the welcome page, the settings page and the two notices, and quit.

#include <string_view>

#include "actions/launchers.hpp"
#include "commands/arguments.hpp"
#include "commands/handlers.hpp"
#include "settings/settings_file.hpp"

namespace brimlow::commands::handlers {
namespace {

// Shows a notice window once its page holds what it shows, without moving it or taking the
// focus; nothing when the window does not exist.
void show_notice_window(shell::Invoke& call, std::string_view label) {
  if (auto window = call.window.app().get_window(label)) (void)window->show();
  call.responder.resolve(nullptr);
}

}  // namespace

void welcome_ready(shell::Invoke& call) {
  actions::show_welcome_window(call.window.app());
  call.responder.resolve(nullptr);
}

void dismiss_welcome(shell::Invoke& call) {
  shell::App& app = call.window.app();
  if (!settings::settings_snapshot(app).welcome_shown) {
    auto saved = settings::modify_settings(app, [](settings::Settings& record) {
      record.welcome_shown = true;
      return std::expected<void, std::string>{};
    });
    // The welcome window stays open, so the user can try again.
    if (!saved) return fail(call, saved.error());
  }
  // The close goes through the window-event handler like a close from the frame.
  if (auto window = app.get_window("welcome")) (void)window->close();
  call.responder.resolve(nullptr);
}

void show_settings(shell::Invoke& call) {
  actions::show_main_window(call.window.app());
  call.responder.resolve(nullptr);
}

void quit(shell::Invoke& call) {
  // A running recording is finished as Stop on this thread first; the page may not live to see
  // the answer.
  actions::quit_app(call.window.app());
  call.responder.resolve(nullptr);
}

void update_ready(shell::Invoke& call) { show_notice_window(call, "update"); }

void share_ready(shell::Invoke& call) { show_notice_window(call, "share"); }

}  // namespace brimlow::commands::handlers
