/*
 * Builds a display-less application for each test and lets tests play pages by invoking commands
 * on it. The constructor registers settings loaded from a private configuration folder, in-memory
 * hotkey, autostart and opener services, the settings listeners and each area's state. It then
 * routes invocations through the dispatch's handler and check. call sends one invocation and
 * blocks on its reply, call_json parses its arguments first, and reply_value parses any reply's
 * JSON.
 */
#include "commands/command_fixture.hpp"

#include <chrono>
#include <future>

#include "actions/settings_listeners.hpp"
#include "capture/state.hpp"
#include "commands/dispatch.hpp"
#include "platform/services.hpp"
#include "record/recording.hpp"
#include "settings/settings_file.hpp"
#include "share/share.hpp"
#include "update/update.hpp"

namespace brimlow::commands::test {

// config_dir() reads temp_, which is declared before app_ and so already exists when app_ is
// built.
CommandTest::CommandTest() : app_(std::make_shared<shell::MemoryApp>(config_dir())) {
  app_->manage<settings::SettingsState>(settings::load_settings(*app_));

  platform::Services services;
  auto shortcuts = std::make_unique<platform::MemoryGlobalShortcuts>();
  auto autostart = std::make_unique<platform::MemoryAutostart>();
  auto opener = std::make_unique<platform::MemoryOpener>();
  // The raw pointers are taken before ownership moves into Services; they stay valid while app_
  // holds those services.
  shortcuts_ = shortcuts.get();
  autostart_ = autostart.get();
  opener_ = opener.get();
  services.shortcuts = std::move(shortcuts);
  services.autostart = std::move(autostart);
  services.opener = std::move(opener);
  app_->manage<platform::Services>(std::move(services));
  actions::add_settings_listeners(*app_);

  app_->manage<capture::AppState>();
  app_->manage<record::RecordState>();
  app_->manage<update::UpdateState>();
  app_->manage<share::ShareState>();
  app_->set_invoke_handler(invoke_handler);
  app_->set_invoke_check(check_invoke);
}

CommandTest::~CommandTest() = default;

shell::Reply CommandTest::call(std::string command, shell::InvokeBody body, std::string_view label,
                               shell::Headers headers) {
  auto reply = app_->invoke(std::move(command), std::move(body), label, std::move(headers));
  // The bounded wait turns a command that never answers into a test failure with a made-up kFailed
  // reply, instead of a hang.
  if (reply.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "no reply";
    return shell::Reply{shell::Reply::Kind::kError, shell::ErrorStatus::kFailed, "\"timeout\"", {}};
  }
  return reply.get();
}

shell::Reply CommandTest::call_json(std::string command, std::string_view args_json,
                                    std::string_view label) {
  return call(std::move(command), nlohmann::json::parse(args_json), label);
}

settings::Settings CommandTest::live_settings() { return settings::settings_snapshot(*app_); }

nlohmann::json reply_value(const shell::Reply& reply) {
  // Passing false makes malformed JSON give a discarded value instead of throwing.
  return nlohmann::json::parse(reply.json, nullptr, false);
}

}  // namespace brimlow::commands::test
