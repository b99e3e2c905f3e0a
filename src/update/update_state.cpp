// The update phase as the rest of the program reads it, and hiding the update notice.
#include "update/update.hpp"

namespace brimlow::update {

UpdatePhase read_update_phase(shell::App& app) {
  auto& state = app.state<UpdateState>();
  std::lock_guard lock(state.mutex);
  return state.phase;
}

void hide_update_notice(shell::App& app) {
  auto& state = app.state<UpdateState>();
  state.just_updated = false;
  {
    std::lock_guard lock(state.mutex);
    if (std::holds_alternative<PhaseFailed>(state.phase)) state.phase = PhaseIdle{};
  }
  if (auto window = app.get_window("update")) (void)window->hide();
}

}  // namespace brimlow::update
