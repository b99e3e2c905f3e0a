#include "lib/run_event.hpp"

namespace brimlow::lib {

void on_run_event(shell::App&, shell::RunEvent& event) {
  if (event.kind != shell::RunEvent::Kind::kExitRequested) return;
  // The last window closed: the program lives on in the tray. Quit and restarts carry a code.
  if (!event.exit_code) event.prevent_exit();
}

}  // namespace brimlow::lib
