// debug_log, debug_options and the platform commands. On this platform screen capture and the
// microphone need no permission the program could ask for, so those commands answer fixed values.

#include "commands/arguments.hpp"
#include "commands/page_environment.hpp"
#include "commands/handlers.hpp"
#include "util/diagnostics.hpp"

namespace brimlow::commands::handlers {

void debug_log(shell::Invoke& call) {
  auto message = read_text(call, "message");
  if (!message) return refuse(call, message.error());
  util::debug_line("[ui] " + *message);
  call.responder.resolve(nullptr);
}

void debug_options(shell::Invoke& call) { call.responder.resolve_json_text(debug_options_json()); }

void platform_info(shell::Invoke& call) { call.responder.resolve_json_text(platform_info_json()); }

void request_screen_permission(shell::Invoke& call) { call.responder.resolve(true); }

void open_screen_permission_settings(shell::Invoke& call) { call.responder.resolve(nullptr); }

void open_mic_permission_settings(shell::Invoke& call) { call.responder.resolve(nullptr); }

}  // namespace brimlow::commands::handlers
