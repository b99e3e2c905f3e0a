#pragma once
// A capture area without a display: MemoryApp windows and events, monitors and a screen whose
// pixels tell where they came from, a clipboard and a save dialog that the test answers.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.hpp"
#include "platform/hotkeys/memory_global_shortcuts.hpp"
#include "platform/monitors/monitors.hpp"
#include "platform/services.hpp"
#include "settings/settings_file.hpp"
#include "shell/app.hpp"

namespace brimlow::test {

// The screen's pixel at physical (x, y): every position within a few hundred pixels differs.
std::array<std::uint8_t, 4> screen_pixel(std::int32_t x, std::int32_t y);

class FakeScreen final : public platform::ScreenGrabber {
 public:
  std::expected<platform::ScreenGrab, std::string> grab(std::int32_t x, std::int32_t y,
                                                        std::uint32_t width,
                                                        std::uint32_t height) override;
  // A grab whose rectangle starts at this x fails with the text.
  void fail_at(std::int32_t x, std::string text);
  // Runs inside every grab, before the pixels are made.
  void on_grab(std::function<void()> hook);
  int grabs();

 private:
  std::mutex mutex_;
  std::map<std::int32_t, std::string> failures_;
  std::function<void()> hook_;
  int grabs_ = 0;
};

class FakeClipboard final : public platform::Clipboard {
 public:
  std::expected<void, std::string> set_text(std::string_view text) override;
  std::expected<void, std::string> set_png(
      std::shared_ptr<const std::vector<std::uint8_t>> png) override;
  std::expected<void, std::string> set_files(
      const std::vector<std::filesystem::path>& files) override;
  void refuse(std::optional<std::string> text);
  std::shared_ptr<const std::vector<std::uint8_t>> png();

 private:
  std::mutex mutex_;
  std::optional<std::string> refusal_;
  std::shared_ptr<const std::vector<std::uint8_t>> png_;
};

class FakeDialogs final : public platform::FileDialogs {
 public:
  std::expected<std::optional<std::filesystem::path>, std::string> save_file(
      const platform::SaveDialogRequest& request) override;
  void answer(std::expected<std::optional<std::filesystem::path>, std::string> answer);
  void on_open(std::function<void()> hook);
  std::optional<platform::SaveDialogRequest> last_request();

 private:
  std::mutex mutex_;
  std::expected<std::optional<std::filesystem::path>, std::string> answer_{std::nullopt};
  std::function<void()> hook_;
  std::optional<platform::SaveDialogRequest> request_;
};

// Two monitors by default: 11 "LEFT" primary at (0, 0) 64 x 48, and 12 "RIGHT" at (64, 0)
// 32 x 24, both at scale 1.
std::vector<platform::ScreenMonitor> two_monitors();

// A MemoryApp with one main thread on which another thread's call may run just before or just
// after one of ours: each hook runs once, around the next outermost main-thread call made by
// the thread that set it. Window lookups go through the main thread as they do in the program.
class TestApp final : public shell::MemoryApp {
 public:
  using MemoryApp::MemoryApp;
  bool run_on_main(std::move_only_function<void()> fn) override;
  bool has_window(std::string_view label) override;
  void before_next_main(std::function<void()> hook);
  void after_next_main(std::function<void()> hook);

 private:
  struct Hook {
    std::function<void()> run;
    std::thread::id thread;
  };
  std::function<void()> take(Hook& hook);
  std::mutex hooks_mutex_;
  Hook before_;
  Hook after_;
};

class CaptureTest : public ::testing::Test {
 protected:
  CaptureTest();
  ~CaptureTest() override;

  TestApp& app() { return *app_; }
  shell::AppHandle handle() { return app_; }
  capture::AppState& state() { return app_->state<capture::AppState>(); }
  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path save_dir() const { return folder_ / "shots"; }

  void change_settings(const std::function<void(settings::Settings&)>& change);
  // Runs a session start on this thread, as its launcher's thread would.
  void start_session(capture::Preselect preselect = capture::Preselect::kNone,
                     capture::SessionMode mode = capture::SessionMode::kScreenshot);

  std::vector<shell::MemoryApp::SentEvent> events(std::string_view name);
  bool visible(std::string_view label);
  bool escape_registered();

  platform::MemoryMonitorSource* monitors_ = nullptr;
  FakeScreen* screen_ = nullptr;
  FakeClipboard* clipboard_ = nullptr;
  FakeDialogs* dialogs_ = nullptr;
  platform::MemoryGlobalShortcuts* shortcuts_ = nullptr;

 private:
  std::filesystem::path folder_;
  std::shared_ptr<TestApp> app_;
};

// Polls until `done` holds or five seconds pass.
bool wait_until(const std::function<bool()>& done);

}  // namespace brimlow::test
