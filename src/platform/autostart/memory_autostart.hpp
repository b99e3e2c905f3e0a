#pragma once
// Start at log-on without files, for tests: a flag, and an error to answer when set.

#include <optional>

#include "platform/autostart/autostart.hpp"

namespace brimlow::platform {

class MemoryAutostart final : public Autostart {
 public:
  bool enabled = false;
  std::optional<std::string> fail_with;  // every call fails with this text while set

  std::expected<void, std::string> enable() override { return set(true); }
  std::expected<void, std::string> disable() override { return set(false); }
  std::expected<bool, std::string> is_enabled() const override {
    if (fail_with) return std::unexpected(*fail_with);
    return enabled;
  }

 private:
  std::expected<void, std::string> set(bool value) {
    if (fail_with) return std::unexpected(*fail_with);
    enabled = value;
    return {};
  }
};

}  // namespace brimlow::platform
