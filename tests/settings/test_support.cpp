#include "settings/test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace brimlow::test {
namespace {

std::filesystem::path make_temp_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brimlow-settings-XXXXXX");
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Set before main so that GLib, which caches the user's folders, only ever sees this home.
[[maybe_unused]] const std::filesystem::path& kHome = isolated_home();

}  // namespace

TempFolder::TempFolder() : path_(make_temp_folder()) {}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

const std::filesystem::path& isolated_home() {
  // Never destroyed: the clean-up registered below runs after the destructors of statics made
  // before it was registered, and must still find the path.
  static const std::filesystem::path* const home = [] {
    auto* folder = new std::filesystem::path(make_temp_folder());
    std::filesystem::create_directories(*folder / ".config");
    setenv("HOME", folder->c_str(), 1);
    setenv("XDG_CONFIG_HOME", (*folder / ".config").c_str(), 1);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(isolated_home(), ignored);
    });
    return folder;
  }();
  return *home;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace brimlow::test
