#pragma once
// What the rest of the program calls of the updater: the update state and its status record, the
// daily check and the install.

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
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

// The status the pages render, built fresh for each use.
struct UpdateStatus {
  std::string current_version;
  std::string available;
  std::uint64_t checked_at = 0;
  UpdatePhase phase;
  bool just_updated = false;
};

UpdatePhase read_update_phase(shell::App& app);
// Replaces the phase, then sends "update:status" (after the lock is released).
void set_update_phase(shell::App& app, UpdatePhase phase);
UpdateStatus update_status_snapshot(shell::App& app);
// Compact JSON with the keys in the pages' order.
std::string write_update_status_json(const UpdateStatus& status);
void emit_update_status(shell::App& app);

// Hides the update notice, clears the just-updated mark and turns a failed phase back to idle.
void hide_update_notice(shell::App& app);
// Opens (or moves and shows) the update notice next to the tray icon.
void show_update_window(shell::App& app);

// Body of the background check thread; runs for the life of the process.
void update_check_loop(shell::AppHandle app);
// One check of the version manifest at `manifest_url`: the newer version's text, or none.
std::expected<std::optional<std::string>, std::string> run_update_check(
    shell::App& app, std::string_view manifest_url);
// Whether the background loop checks now: a day after the last stored check, never while the
// clock reads before that check.
bool background_check_due(std::int64_t now_seconds, std::uint64_t checked_at);

// Starts the install thread unless one runs.
void start_update_install(shell::AppHandle app, std::string_view manifest_url);
// What the install thread runs: the installed release's version, or the failure text.
std::expected<std::string, std::string> download_and_install_update(shell::App& app,
                                                                    std::string_view manifest_url);

// The UpdateStatus JSON of the pages.
std::expected<std::string, std::string> update_status_json(shell::App& app);
// Runs a check (on a task thread) and answers the UpdateStatus JSON.
std::expected<std::string, std::string> check_for_updates(shell::AppHandle app);

}  // namespace brimlow::update
