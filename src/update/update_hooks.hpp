#pragma once
// What the update area is given at start-up: the functions of other areas it calls (injected by
// the setup step) and the trust anchors of the updater (registered by the program entry; tests
// register their own). Both are managed states, set once and never replaced.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "shell/app.hpp"

namespace brimlow::update {

struct UpdateHooks {
  // Opens or moves the "update" notice next to the tray icon.
  std::function<std::expected<void, std::string>(shell::App&)> open_notice;
  // Shows the tray's update entry for a version, or removes it.
  std::function<void(shell::App&, const std::optional<std::string>&)> set_tray_update;
  // True while a capture session or a recording runs: a check then stores and shows nothing.
  std::function<bool(shell::App&)> capture_or_recording;
  // The clean-up before the program is replaced: a running recording is finished as Stop.
  std::function<void(shell::App&)> before_exit;
};

enum class UpdateTransport { kHttpsOnly, kLoopbackTestHttp };

struct UpdaterSetup {
  std::string pubkey;                // base64 of the minisign public-key file
  std::filesystem::path executable;  // recorded at start-up; the package replaces it
  // Only tests ever serve updates over plain HTTP (from a loopback server).
  UpdateTransport transport = UpdateTransport::kHttpsOnly;
};

}  // namespace brimlow::update
