#pragma once
// A private X server for tests that need a display: Xvfb on a display number it picks itself.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

namespace brimlow::test {

class PrivateDisplay {
 public:
  // Starts Xvfb (-noreset) and points DISPLAY at it; also cuts the test off from any session bus
  // and accessibility bus, and gives it empty XDG folders, a private runtime folder (0700) and HOME
  // under `home`.
  static std::expected<PrivateDisplay, std::string> start(const std::filesystem::path& home);
  PrivateDisplay(PrivateDisplay&& other) noexcept;
  PrivateDisplay& operator=(PrivateDisplay&&) = delete;
  ~PrivateDisplay();

  const std::string& name() const { return name_; }

 private:
  PrivateDisplay(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace brimlow::test
