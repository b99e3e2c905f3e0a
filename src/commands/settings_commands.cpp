// The settings commands: decode, call the settings area, encode.

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "commands/arguments.hpp"
#include "commands/handlers.hpp"
#include "platform/services.hpp"
#include "settings/change.hpp"
#include "settings/save_folder.hpp"
#include "settings/settings_file.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace brimlow::commands::handlers {

using settings::Settings;

// Answers from a snapshot of the settings, encoded as JSON.
void get_settings(shell::Invoke& call) {
  call.responder.resolve_json_text(
      settings::settings_to_json(settings::settings_snapshot(call.window.app())));
}

// The reply is the settings as change_settings saved them, not the patch that was sent.
void update_settings(shell::Invoke& call) {
  auto patch = read_object(call, "patch");
  if (!patch) return refuse(call, patch.error());
  // The calling window's label goes along with the patch, so change_settings knows which page
  // asked.
  auto saved = settings::change_settings(call.window.app(), call.window.label(), *patch);
  if (!saved) return fail(call, saved.error());
  call.responder.resolve_json_text(settings::settings_to_json(*saved));
}

void reset_install_id(shell::Invoke& call) {
  // The edit itself cannot fail, so only an error from modify_settings ends in fail.
  auto saved = settings::modify_settings(call.window.app(), [](Settings& record) {
    record.install_id.clear();
    return std::expected<void, std::string>{};
  });
  if (!saved) return fail(call, saved.error());
  call.responder.resolve_json_text(settings::settings_to_json(*saved));
}

void default_save_dir(shell::Invoke& call) {
  call.responder.resolve(util::path_to_text(settings::default_save_folder(call.window.app())));
}

void open_save_dir(shell::Invoke& call) {
  shell::App& app = call.window.app();
  std::error_code error;
  // Made absolute first, so both the error text and the file manager get a full path; a relative
  // folder is resolved against the current working directory.
  const std::filesystem::path folder = std::filesystem::absolute(settings::save_folder(app), error);
  if (error) return fail(call, util::os_error_text(error));
  // Creating the folder gives the file manager something to show; a folder that already exists is
  // no error.
  std::filesystem::create_directories(folder, error);
  if (error) {
    return fail(call,
                fmt::format("{}: {}", util::os_error_text(error), util::path_to_text(folder)));
  }
  // The services may hold no opener; that case is answered as a failure instead of being called.
  platform::Opener* opener = app.state<platform::Services>().opener.get();
  if (!opener) return fail(call, "no file manager is available");
  // A refusal from reveal is passed to the page as its message text.
  if (auto shown = opener->reveal(folder); !shown) return fail(call, shown.error());
  call.responder.resolve(nullptr);
}

}  // namespace brimlow::commands::handlers
