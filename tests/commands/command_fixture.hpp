#pragma once
// An application without a display for the command tests: live settings loaded from a private
// configuration folder, in-memory hotkeys, start at log-on and opener, and the managed states of
// every area. Pages are played by calling commands from a window label.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/autostart/memory_autostart.hpp"
#include "platform/hotkeys/memory_global_shortcuts.hpp"
#include "platform/opener/opener.hpp"
#include "settings/settings_record.hpp"
#include "settings/test_support.hpp"
#include "shell/app.hpp"

namespace brimlow::commands::test {

class CommandTest : public ::testing::Test {
 protected:
  CommandTest();
  ~CommandTest() override;

  std::filesystem::path config_dir() const { return temp_.path() / "config" / "com.brimlow"; }
  std::filesystem::path settings_path() const { return config_dir() / "settings.json"; }

  // A page in window `label` calls `command`; waits for the reply.
  shell::Reply call(std::string command, shell::InvokeBody body = nlohmann::json::object(),
                    std::string_view label = "main", shell::Headers headers = {});
  shell::Reply call_json(std::string command, std::string_view args_json,
                         std::string_view label = "main");

  settings::Settings live_settings();

  brimlow::test::TempFolder temp_;
  std::shared_ptr<shell::MemoryApp> app_;
  platform::MemoryGlobalShortcuts* shortcuts_ = nullptr;
  platform::MemoryAutostart* autostart_ = nullptr;
  platform::MemoryOpener* opener_ = nullptr;
};

// The reply's JSON value (success or error).
nlohmann::json reply_value(const shell::Reply& reply);

}  // namespace brimlow::commands::test
