#pragma once
// The tray program's code over the in-memory application and the in-memory platform layers:
// a configuration folder of its own, the four managed states of the start-up and a Services
// state whose facilities a test can reach.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "capture/state.hpp"
#include "platform/autostart/memory_autostart.hpp"
#include "platform/hotkeys/memory_global_shortcuts.hpp"
#include "platform/monitors/monitors.hpp"
#include "platform/opener/opener.hpp"
#include "platform/services.hpp"
#include "platform/tray/memory_tray.hpp"
#include "record/recording.hpp"
#include "settings/settings_file.hpp"
#include "share/share.hpp"
#include "shell/app.hpp"
#include "support/test_servers.hpp"
#include "update/update.hpp"

namespace brimlow::test {

class LibTest : public ::testing::Test {
 protected:
  LibTest() {
    // Nothing may reach the real home: the default save folder is looked up there.
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_.path() / ".config").c_str(), 1);
    app = std::make_shared<shell::MemoryApp>(home_.path() / "config");
    app->manage<capture::AppState>();
    app->manage<record::RecordState>();
    app->manage<update::UpdateState>();
    app->manage<share::ShareState>();

    platform::Services services;
    auto shortcuts_owned = std::make_unique<platform::MemoryGlobalShortcuts>();
    shortcuts = shortcuts_owned.get();
    services.shortcuts = std::move(shortcuts_owned);
    auto autostart_owned = std::make_unique<platform::MemoryAutostart>();
    autostart = autostart_owned.get();
    services.autostart = std::move(autostart_owned);
    auto monitors_owned = std::make_unique<platform::MemoryMonitorSource>();
    monitors = monitors_owned.get();
    services.monitors = std::move(monitors_owned);
    services.opener = std::make_unique<platform::MemoryOpener>();
    services.make_tray_icon = [this](platform::TrayIconOptions options)
        -> std::expected<std::unique_ptr<platform::TrayIcon>, std::string> {
      if (tray_failure) return std::unexpected(*tray_failure);
      auto made = platform::MemoryTrayIcon::make(std::move(options));
      if (!made) return std::unexpected(made.error());
      tray = made->get();
      return std::unique_ptr<platform::TrayIcon>(std::move(*made));
    };
    services.app_icon = std::make_shared<const platform::RgbaIcon>(
        platform::RgbaIcon{2, 2, std::vector<std::uint8_t>(16, 0x80)});
    app->manage<platform::Services>(std::move(services));
  }

  // The settings state as the setup step registers it, from `stored` (none: the defaults).
  void use_settings(settings::Settings stored = {}) {
    app->manage<settings::SettingsState>(std::move(stored));
  }

  void write_settings_file(const settings::Settings& stored) {
    std::filesystem::create_directories(config_dir());
    std::ofstream(config_dir() / "settings.json") << settings::settings_to_file_text(stored);
  }

  std::filesystem::path config_dir() const { return home_.path() / "config"; }
  std::filesystem::path settings_file() const { return config_dir() / "settings.json"; }

  std::optional<settings::Settings> stored_settings() const {
    std::ifstream in(settings_file());
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = settings::parse_settings_json(text.str());
    if (!parsed) return std::nullopt;
    return *parsed;
  }

  // A recording whose recorder stops at once, or none.
  void set_recording(bool on) {
    struct StillRecorder final : record::Recorder {
      std::optional<std::string> stop() override { return std::nullopt; }
    };
    auto& state = app->state<record::RecordState>();
    std::lock_guard lock(state.mutex);
    state.active.reset();
    if (on) state.active = record::ActiveRecording{std::make_unique<StillRecorder>()};
  }

  TempDir home_;
  std::shared_ptr<shell::MemoryApp> app;
  platform::MemoryGlobalShortcuts* shortcuts = nullptr;
  platform::MemoryAutostart* autostart = nullptr;
  platform::MemoryMonitorSource* monitors = nullptr;
  platform::MemoryTrayIcon* tray = nullptr;  // once the tray is built
  std::optional<std::string> tray_failure;
};

}  // namespace brimlow::test
