#pragma once
// An application without a display for the sharing tests: private configuration and data
// folders, live settings pointing at a loopback share server, an in-memory clipboard and monitors.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/clipboard/memory_clipboard.hpp"
#include "platform/monitors/monitors.hpp"
#include "settings/settings_record.hpp"
#include "settings/test_support.hpp"
#include "share/share.hpp"
#include "share/share_server.hpp"
#include "shell/app.hpp"

namespace brimlow::share::test {

class ShareTest : public ::testing::Test {
 protected:
  ShareTest();
  ~ShareTest() override;

  std::filesystem::path config_dir() const { return temp_.path() / "config"; }
  std::filesystem::path shares_path() const { return config_dir() / "shares.json"; }
  std::filesystem::path key_path() const {
    return temp_.path() / "data" / "com.brimlow" / "token.key";
  }

  void set_server(const std::string& address);
  settings::Settings live_settings();
  void change_settings(const std::function<void(settings::Settings&)>& change);
  // The clipboard's text, empty when it holds none.
  std::string clipboard_text();
  std::vector<shell::MemoryApp::SentEvent> events_named(const std::string& name);

  UploadRequest png_request(std::size_t size);

  brimlow::test::TempFolder temp_;
  ShareServer server_;
  std::shared_ptr<shell::MemoryApp> app_;
  platform::MemoryClipboard* clipboard_ = nullptr;
  platform::MemoryMonitorSource* monitors_ = nullptr;
};

}  // namespace brimlow::share::test
