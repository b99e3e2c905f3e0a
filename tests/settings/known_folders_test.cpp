// The default save folder follows the user's XDG Pictures folder.

#include "platform/known_folders/known_folders.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "settings/save_folder.hpp"
#include "settings/test_support.hpp"

namespace brimlow::settings {
namespace {

// Written before main, ahead of GLib's first (cached) look at the user's folders.
[[maybe_unused]] const bool kUserDirsWritten = [] {
  std::ofstream(test::isolated_home() / ".config" / "user-dirs.dirs")
      << "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n";
  return true;
}();

TEST(KnownFolders, PicturesFolderGivesTheDefaultSaveFolder) {
  const auto home = test::isolated_home();
  EXPECT_EQ(platform::pictures_folder(), home / "Bilder");
  EXPECT_EQ(platform::home_folder(), home);
  shell::MemoryApp app(std::unexpected(std::string("none")));
  EXPECT_EQ(default_save_folder(app), home / "Bilder" / "Screenshots");
}

}  // namespace
}  // namespace brimlow::settings
