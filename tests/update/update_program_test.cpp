// The program itself after an update: a stored `lastVersion` of another version opens the
// update notice at start and the running version is recorded.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "settings/settings_record.hpp"
#include "support/program_home.hpp"
#include "update/signing.hpp"

namespace brimlow::test {
namespace {

using namespace std::chrono_literals;

TEST(UpdateProgramTest, StartAfterAnUpdateShowsTheNoticeAndStoresTheVersion) {
  auto x = XServer::start("1920x1080x24");
  ASSERT_TRUE(x) << "Xvfb did not start";
  ProgramHome home;
  const auto config = home.config_dir();
  std::filesystem::create_directories(config);
  home.enter(x->display);

  settings::Settings stored;
  stored.welcome_shown = true;
  stored.autostart = false;
  stored.check_updates = false;
  stored.last_version = "1.0.0";
  write_text(config / "settings.json", settings::settings_to_file_text(stored));

  auto program = home.start();
  ASSERT_TRUE(program);

  ASSERT_TRUE(wait_until(
      [&] {
        return read_text(config / "settings.json").find("\"lastVersion\": \"1.2.1\"") !=
               std::string::npos;
      },
      {}, 60s))
      << home.errors();
  // Shown by the page once it has its status (update_ready).
  std::string window;
  ASSERT_TRUE(wait_until(
      [&] {
        window = visible_window("Brimlow update");
        return !window.empty();
      },
      {}, 60s))
      << home.errors();
  const std::string geometry = command_output("xdotool getwindowgeometry " + window);
  EXPECT_NE(geometry.find("Geometry: 392x170"), std::string::npos) << geometry;
}

}  // namespace
}  // namespace brimlow::test
