// Placeholder bodies until updates land.
#include <string>

#include "update/update.hpp"
#include "util/diagnostics.hpp"

namespace brimlow::update {
namespace {
constexpr const char* kNotYet = "not available yet";
}

// Logs instead of opening a window.
void show_update_window(shell::App&) {
  util::write_diagnostic("[update] ", std::string("the update notice is ") + kNotYet);
}
// Returns at once: no background check runs.
void update_check_loop(shell::AppHandle) {}
void start_update_install(shell::AppHandle, std::string_view) {
  util::write_diagnostic("[update] ", std::string("installing updates is ") + kNotYet);
}
// Both answers fail with kNotYet, while showing and installing only log it.
std::expected<std::string, std::string> update_status_json(shell::App&) {
  return std::unexpected(std::string(kNotYet));
}
std::expected<std::string, std::string> check_for_updates(shell::AppHandle) {
  return std::unexpected(std::string(kNotYet));
}

}  // namespace brimlow::update
