// The share notice's pending anchor and outcome, and its engaged / dismissed state.
#include "share/share.hpp"

namespace brimlow::share {

void set_pending_anchor(shell::App& app, std::optional<util::Anchor> anchor) {
  auto& state = app.state<ShareState>();
  std::lock_guard lock(state.anchor_mutex);
  state.pending_anchor = anchor;
}

std::optional<util::Anchor> take_pending_anchor(shell::App& app) {
  auto& state = app.state<ShareState>();
  std::lock_guard lock(state.anchor_mutex);
  return std::exchange(state.pending_anchor, std::nullopt);
}

void on_share_focus_lost(shell::App& app) {
  if (app.state<ShareState>().engaged) dismiss_share(app);
}

std::optional<SharedLink> unkept_link(shell::App& app, std::string_view id) {
  auto& state = app.state<ShareState>();
  std::lock_guard lock(state.notice_mutex);
  if (!state.unkept_link || state.unkept_link->id != id) return std::nullopt;
  return state.unkept_link;
}

void forget_unkept_link(shell::App& app, std::string_view id) {
  auto& state = app.state<ShareState>();
  std::lock_guard lock(state.notice_mutex);
  if (state.unkept_link && state.unkept_link->id == id) state.unkept_link.reset();
}

std::string share_notice_json(shell::App& app) {
  auto& state = app.state<ShareState>();
  std::lock_guard lock(state.notice_mutex);
  return state.pending_notice_json.value_or("null");
}

void share_engaged(shell::App& app) { app.state<ShareState>().engaged = true; }

void dismiss_share(shell::App& app) {
  auto& state = app.state<ShareState>();
  {
    std::lock_guard lock(state.notice_mutex);
    state.unkept_link.reset();
  }
  state.engaged = false;
  if (auto window = app.get_window("share")) (void)window->hide();
}

}  // namespace brimlow::share
