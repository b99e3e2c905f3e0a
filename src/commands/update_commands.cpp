// The update commands: status, a check on request, the install and the notice.

#include "commands/arguments.hpp"
#include "commands/handlers.hpp"
#include "product.hpp"
#include "update/update.hpp"

namespace brimlow::commands::handlers {

void update_status(shell::Invoke& call) {
  auto status = update::update_status_json(call.window.app());
  if (!status) return fail(call, status.error());
  call.responder.resolve_json_text(std::move(*status));
}

void check_for_updates(shell::Invoke& call) {
  // Runs as a task because the check waits on the network; an empty outer result means no
  // application handle, an error inside is the check's own.
  auto status = with_app_handle(
      call, [](shell::AppHandle app) { return update::check_for_updates(std::move(app)); });
  if (!status) return fail(call, kShuttingDown);
  if (!*status) return fail(call, status->error());
  call.responder.resolve_json_text(std::move(**status));
}

void install_update(shell::Invoke& call) {
  // The install is only started here and the call resolves at once without waiting for its
  // outcome; the handle is moved into the install.
  shell::AppHandle app = app_handle(call);
  if (!app) return fail(call, kShuttingDown);
  update::start_update_install(std::move(app), kUpdateEndpoint);
  call.responder.resolve(nullptr);
}

void dismiss_update(shell::Invoke& call) {
  // Hiding the notice cannot fail, so the call always resolves with null.
  update::hide_update_notice(call.window.app());
  call.responder.resolve(nullptr);
}

}  // namespace brimlow::commands::handlers
