// Placeholder bodies until updates land.
#include <fmt/format.h>

#include "update/update.hpp"

namespace brimlow::update {
namespace {
constexpr const char* kNotYet = "not available yet";
}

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

void show_update_window(shell::App&) {
  fmt::print(stderr, "[update] the update notice is {}\n", kNotYet);
}
void update_check_loop(shell::AppHandle) {}
void start_update_install(shell::AppHandle, std::string_view) {
  fmt::print(stderr, "[update] installing updates is {}\n", kNotYet);
}
std::expected<std::string, std::string> update_status_json(shell::App&) {
  return std::unexpected(std::string(kNotYet));
}
std::expected<std::string, std::string> check_for_updates(shell::AppHandle) {
  return std::unexpected(std::string(kNotYet));
}

}  // namespace brimlow::update
