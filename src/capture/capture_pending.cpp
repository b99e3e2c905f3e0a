// Placeholder bodies until screen capture lands: commands answer "not available yet" and
// launchers write a diagnostic line, so the rest of the program builds and runs.
#include <fmt/format.h>

#include "capture/capture.hpp"

namespace brimlow::capture {
namespace {
// The single text every unavailable command returns, also printed by the two launchers below, so
// every path reports the same words.
constexpr const char* kNotYet = "not available yet";
// A new error is built on each call. std::unexpected<std::string> converts into any std::expected
// with a string error, so each function below can return it whatever its success type.
std::unexpected<std::string> not_yet() { return std::unexpected(std::string(kNotYet)); }
}  // namespace

// The JSON is never read, so valid and malformed input get the same error.
std::expected<Region, std::string> decode_region(const nlohmann::json&) { return not_yet(); }
// Launchers return nothing, so a line on stderr is the only trace of a request. The handle,
// preselection and mode are ignored.
void run_capture_session(shell::AppHandle, Preselect, SessionMode) {
  fmt::print(stderr, "[capture] region capture is {}\n", kNotYet);
}
void quick_fullscreen_capture(shell::AppHandle) {
  fmt::print(stderr, "[capture] full-screen capture is {}\n", kNotYet);
}
// Has no body, so calling it at any time, or more than once, has no effect.
void reset_capture_session(shell::App&) {}
std::expected<std::vector<MonitorInfo>, std::string> list_monitor_infos(shell::App&) {
  return not_yet();
}
std::expected<void, std::string> prepare_overlay_windows(shell::App&,
                                                         const std::vector<MonitorInfo>&) {
  return not_yet();
}
std::expected<std::string, std::string> overlay_info_json(shell::App&, std::uint32_t) {
  return not_yet();
}
std::expected<shell::SharedBytes, std::string> overlay_pixels(shell::App&, std::uint32_t) {
  return not_yet();
}
std::expected<void, std::string> overlay_ready(shell::App&, std::uint32_t) { return not_yet(); }
std::expected<void, std::string> begin_annotation(shell::App&, std::uint32_t) { return not_yet(); }
std::expected<void, std::string> finish_region(shell::AppHandle, Region) { return not_yet(); }
std::expected<std::optional<std::string>, std::string> save_png_as(shell::AppHandle,
                                                                   std::vector<std::uint8_t>) {
  return not_yet();
}
std::expected<void, std::string> edit_png(shell::AppHandle, std::vector<std::uint8_t>) {
  return not_yet();
}
std::expected<shell::SharedBytes, std::string> pending_image(shell::App&) { return not_yet(); }
std::expected<std::string, std::string> save_png(shell::App&, std::span<const std::uint8_t>) {
  return not_yet();
}
std::expected<void, std::string> copy_png(shell::App&, std::span<const std::uint8_t>) {
  return not_yet();
}
// Unlike the rest, this reports an expired session rather than the unavailable text.
std::expected<MonitorInfo, std::string> session_monitor(shell::App&, std::uint32_t) {
  return std::unexpected(std::string("capture session expired"));
}

}  // namespace brimlow::capture
