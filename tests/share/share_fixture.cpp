/*
 * Builds a headless app for each share test. The constructor sends its data folder under a
 * temporary folder and loads the settings, then points the upload server at the fixture's own
 * share server. It then registers an in-memory clipboard, one monitor and a fresh share state, in
 * that order. The helpers read and change settings through the app, read the clipboard's text,
 * filter the events the app sent, and make upload requests.
 */
#include "share/share_fixture.hpp"

#include <cstdlib>

#include "platform/services.hpp"
#include "settings/settings_file.hpp"

namespace brimlow::share::test {

ShareTest::ShareTest() : app_(std::make_shared<shell::MemoryApp>(config_dir())) {
  ::setenv("XDG_DATA_HOME", (temp_.path() / "data").c_str(), 1);
  settings::Settings initial = settings::load_settings(*app_);
  initial.upload_server = server_.address();
  app_->manage<settings::SettingsState>(std::move(initial));

  platform::Services services;
  auto clipboard = std::make_unique<platform::MemoryClipboard>();
  auto monitors = std::make_unique<platform::MemoryMonitorSource>();
  // Raw pointers are taken before ownership moves into the services, which app_ then holds.
  clipboard_ = clipboard.get();
  monitors_ = monitors.get();
  monitors_->set_monitors(std::vector<platform::ScreenMonitor>{
      {1, "one", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true}});
  services.clipboard = std::move(clipboard);
  services.monitors = std::move(monitors);
  app_->manage<platform::Services>(std::move(services));
  app_->manage<ShareState>();
}

ShareTest::~ShareTest() = default;

void ShareTest::set_server(const std::string& address) {
  change_settings([&](settings::Settings& s) { s.upload_server = address; });
}

settings::Settings ShareTest::live_settings() { return settings::settings_snapshot(*app_); }

void ShareTest::change_settings(const std::function<void(settings::Settings&)>& change) {
  // The change itself never fails, so a failure here comes from modify_settings; ASSERT_TRUE
  // leaves only this helper, not the test.
  auto saved = settings::modify_settings(*app_, [&](settings::Settings& s) {
    change(s);
    return std::expected<void, std::string>{};
  });
  ASSERT_TRUE(saved) << saved.error();
}

std::string ShareTest::clipboard_text() {
  auto contents = clipboard_->contents();
  auto* text = std::get_if<std::string>(&contents);
  return text ? *text : std::string();
}

std::vector<shell::MemoryApp::SentEvent> ShareTest::events_named(const std::string& name) {
  std::vector<shell::MemoryApp::SentEvent> found;
  for (auto& event : app_->sent_events()) {
    if (event.name == name) found.push_back(event);
  }
  return found;
}

UploadRequest ShareTest::png_request(std::size_t size) {
  UploadRequest request;
  request.bytes.resize(size);
  // A repeatable byte pattern cut to 8 bits, for example i = 9 gives 286, stored as 30. It is not
  // real PNG data.
  for (std::size_t i = 0; i < size; ++i) request.bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  request.file_name = "Brimlow_2024-05-01_14-03-09.png";
  request.mime = "image/png";
  return request;
}

}  // namespace brimlow::share::test
