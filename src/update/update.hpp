#pragma once
// What the rest of the program calls of the updater.

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "shell/app.hpp"

namespace brimlow::update {

struct PhaseIdle {};
struct PhaseChecking {};
struct PhaseInstalling {
  std::uint64_t received = 0;
  std::uint64_t total = 0;  // 0 when unknown
};
struct PhaseFailed {
  std::string error;
};
using UpdatePhase = std::variant<PhaseIdle, PhaseChecking, PhaseInstalling, PhaseFailed>;

// The managed update state.
struct UpdateState {
  std::mutex mutex;
  UpdatePhase phase = PhaseIdle{};
  std::atomic<bool> just_updated{false};
};

UpdatePhase read_update_phase(shell::App& app);
// Hides the update notice, clears the just-updated mark and turns a failed phase back to idle.
void hide_update_notice(shell::App& app);
// Opens (or moves and shows) the update notice next to the tray icon.
void show_update_window(shell::App& app);

// Body of the background check thread; runs for the life of the process.
void update_check_loop(shell::AppHandle app);
// Starts the install thread unless one runs.
void start_update_install(shell::AppHandle app, std::string_view manifest_url);

// The UpdateStatus JSON of the pages.
std::expected<std::string, std::string> update_status_json(shell::App& app);
// Runs a check (on a task thread) and answers the UpdateStatus JSON.
std::expected<std::string, std::string> check_for_updates(shell::AppHandle app);

}  // namespace brimlow::update
