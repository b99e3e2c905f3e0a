// Placeholder bodies until sharing lands.
#include <fmt/format.h>

#include "share/share.hpp"

namespace brimlow::share {
namespace {
constexpr const char* kNotYet = "not available yet";
nlohmann::json not_yet_error() {
  return nlohmann::json{{"code", "unavailable"}, {"message", std::string("sharing is ") + kNotYet}};
}
}  // namespace

void set_pending_anchor(shell::App& app, std::optional<lib::Anchor> anchor) {
  auto& state = app.state<ShareState>();
  std::lock_guard lock(state.anchor_mutex);
  state.pending_anchor = anchor;
}

void on_share_focus_lost(shell::App& app) {
  if (app.state<ShareState>().engaged) dismiss_share(app);
}

void upload_capture(shell::AppHandle, std::vector<std::uint8_t>, std::optional<lib::Anchor>) {
  fmt::print(stderr, "[share] sharing is {}\n", kNotYet);
}
std::expected<nlohmann::json, nlohmann::json> upload_png(shell::AppHandle,
                                                         std::vector<std::uint8_t>,
                                                         std::optional<lib::Anchor>) {
  return std::unexpected(not_yet_error());
}
std::expected<void, nlohmann::json> delete_share(shell::AppHandle, std::string) {
  return std::unexpected(not_yet_error());
}
std::expected<std::string, std::string> share_history_json(shell::App&) {
  return std::unexpected(std::string(kNotYet));
}
std::expected<void, std::string> copy_share_link(shell::App&, const std::string&) {
  return std::unexpected(std::string(kNotYet));
}
std::string share_notice_json(shell::App& app) {
  auto& state = app.state<ShareState>();
  std::lock_guard lock(state.notice_mutex);
  return state.pending_notice_json.value_or("null");
}
void share_engaged(shell::App& app) { app.state<ShareState>().engaged = true; }
void dismiss_share(shell::App& app) {
  app.state<ShareState>().engaged = false;
  if (auto window = app.get_window("share")) (void)window->hide();
}

}  // namespace brimlow::share
