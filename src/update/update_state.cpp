// The update phase, the status record the pages render, and the update notice.
#include <nlohmann/json.hpp>

#include "product.hpp"
#include "settings/settings_file.hpp"
#include "update/update_hooks.hpp"
#include "update/update.hpp"
#include "update/version.hpp"
#include "util/diagnostics.hpp"
#include "util/json_text.hpp"

namespace brimlow::update {
namespace {

// The phase object of the status: its "phase" name, plus received and total while installing, and
// error when failed. For example, PhaseInstalling{262144, 0} gives
// {"phase":"installing","received":262144,"total":0}.
nlohmann::ordered_json phase_json(const UpdatePhase& phase) {
  nlohmann::ordered_json out;
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, PhaseIdle>) {
          out["phase"] = "idle";
        } else if constexpr (std::is_same_v<P, PhaseChecking>) {
          out["phase"] = "checking";
        } else if constexpr (std::is_same_v<P, PhaseInstalling>) {
          out["phase"] = "installing";
          out["received"] = p.received;
          out["total"] = p.total;
        } else {
          out["phase"] = "failed";
          out["error"] = p.error;
        }
      },
      phase);
  return out;
}

std::string running_version_text() {
  auto running = parse_version_text(kProductVersion);
  // The normalized text of the running version when it parses, the raw constant otherwise.
  return running ? running->text() : std::string(kProductVersion);
}

}  // namespace

UpdatePhase read_update_phase(shell::App& app) {
  auto& state = app.state<UpdateState>();
  std::lock_guard lock(state.mutex);
  // Returns a copy, so the caller holds no lock while using it.
  return state.phase;
}

void set_update_phase(shell::App& app, UpdatePhase phase) {
  auto& state = app.state<UpdateState>();
  {
    std::lock_guard lock(state.mutex);
    state.phase = std::move(phase);
  }
  // Emitted after the lock is released: building the status reads the phase through
  // read_update_phase, which takes the same mutex.
  emit_update_status(app);
}

UpdateStatus update_status_snapshot(shell::App& app) {
  UpdateStatus status;
  {
    // Settings and phase are read one after the other, not under one hold, so a status may pair
    // values from slightly different moments.
    const settings::Settings snapshot = settings::settings_snapshot(app);
    status.available = snapshot.update_available;
    status.checked_at = snapshot.update_checked_at;
  }
  auto& state = app.state<UpdateState>();
  status.phase = read_update_phase(app);
  status.current_version = running_version_text();
  status.just_updated = state.just_updated.load();
  return status;
}

std::string write_update_status_json(const UpdateStatus& status) {
  // Error texts may carry bytes from outside that are not UTF-8: they are replaced, not fatal.
  return util::json_text(nlohmann::ordered_json{{"currentVersion", status.current_version},
                                                {"available", status.available},
                                                {"checkedAt", status.checked_at},
                                                {"phase", phase_json(status.phase)},
                                                {"justUpdated", status.just_updated}});
}

// A failed emit is ignored.
void emit_update_status(shell::App& app) {
  (void)app.emit("update:status", write_update_status_json(update_status_snapshot(app)));
}

void hide_update_notice(shell::App& app) {
  auto& state = app.state<UpdateState>();
  // Clearing the just-updated mark emits nothing by itself; a status goes out only when a failed
  // phase was reset.
  state.just_updated = false;
  bool was_failed = false;
  {
    std::lock_guard lock(state.mutex);
    if (std::holds_alternative<PhaseFailed>(state.phase)) {
      state.phase = PhaseIdle{};
      was_failed = true;
    }
  }
  if (was_failed) emit_update_status(app);
  // Hiding acts only when the update window exists, and its result is ignored.
  if (auto window = app.get_window("update")) (void)window->hide();
}

void show_update_window(shell::App& app) {
  auto* hooks = app.try_state<UpdateHooks>();
  // Without the open_notice hook the notice is only logged as unavailable.
  if (!hooks || !hooks->open_notice) {
    util::write_diagnostic("[update] ", "the update notice is not available");
    return;
  }
  if (auto opened = hooks->open_notice(app); !opened) {
    util::write_diagnostic("[update] ", opened.error());
  }
}

std::expected<std::string, std::string> update_status_json(shell::App& app) {
  // Builds a fresh status on each call.
  return write_update_status_json(update_status_snapshot(app));
}

}  // namespace brimlow::update
