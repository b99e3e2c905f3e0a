#pragma once
// Temporary folders for the settings tests, and a home of their own so that no test reads or
// writes the real ~/.config.

#include <filesystem>
#include <string>

namespace brimlow::test {

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points HOME and XDG_CONFIG_HOME at a fresh temporary folder (once per process, before main)
// and gives that home.
const std::filesystem::path& isolated_home();

std::string read_file(const std::filesystem::path& path);

}  // namespace brimlow::test
