// The share notice's pending anchor and outcome, the links it holds for Delete, and its engaged /
// dismissed state.
#include <fmt/format.h>

#include <algorithm>

#include "share/share.hpp"
#include "util/diagnostics.hpp"
#include "util/json_text.hpp"

namespace brimlow::share {
namespace {

using OrderedJson = nlohmann::ordered_json;

// The outcome with every held link it does not show itself as "held"; notice_mutex held.
std::string notice_json(const ShareState& state) {
  if (!state.pending_outcome) return "null";
  OrderedJson notice = *state.pending_outcome;
  std::string shown;
  if (notice.contains("historyError")) shown = notice["link"]["id"].get<std::string>();
  OrderedJson held = OrderedJson::array();
  for (const SharedLink& link : state.unkept_links) {
    if (link.id != shown) held.push_back(share_link_view(link));
  }
  if (!held.empty()) notice["held"] = std::move(held);
  return util::json_text(notice);
}

// notice_mutex held.
void drop_held(ShareState& state, std::string_view id) {
  std::erase_if(state.unkept_links, [&](const SharedLink& link) { return link.id == id; });
}

// Sent with notice_mutex held, so that the notices reach the page in the order the state took
// them: an older one arriving last would list links already forgotten. Sending only queues it.
void announce(shell::App& app, const ShareState& state) {
  (void)app.emit("share:notice", notice_json(state));
}

}  // namespace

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

bool share_notice_stays(shell::App& app, std::string_view when) {
  auto& state = app.state<ShareState>();
  std::size_t held = 0;
  {
    std::lock_guard lock(state.notice_mutex);
    held = state.unkept_links.size();
  }
  if (held == 0) return false;
  // Gone, it would leave these links live on the server with no way to delete them.
  util::debug_line(fmt::format("share notice: stays {}: it alone can delete {} {}", when, held,
                               held == 1 ? "link" : "links"));
  return true;
}

void on_share_focus_lost(shell::App& app) {
  if (!app.state<ShareState>().engaged) return;
  if (!share_notice_stays(app, "as the focus leaves")) dismiss_share(app, {});
}

std::optional<SharedLink> unkept_link(shell::App& app, std::string_view id) {
  auto& state = app.state<ShareState>();
  std::lock_guard lock(state.notice_mutex);
  auto held = std::ranges::find(state.unkept_links, id, &SharedLink::id);
  if (held == state.unkept_links.end()) return std::nullopt;
  return *held;
}

bool holds_unkept_links(shell::App& app) {
  // A program without sharing holds none.
  auto* state = app.try_state<ShareState>();
  if (!state) return false;
  std::lock_guard lock(state->notice_mutex);
  return !state->unkept_links.empty();
}

void forget_unkept_link(shell::App& app, std::string_view id) {
  auto& state = app.state<ShareState>();
  std::lock_guard lock(state.notice_mutex);
  drop_held(state, id);
}

bool set_share_outcome(shell::App& app, nlohmann::ordered_json outcome,
                       const std::optional<SharedLink>& unkept) {
  auto& state = app.state<ShareState>();
  bool holds = false;
  {
    std::lock_guard lock(state.notice_mutex);
    state.pending_outcome = std::move(outcome);
    if (unkept) {
      // A server that gives an id again means its own link by it now.
      drop_held(state, unkept->id);
      state.unkept_links.push_back(*unkept);
    }
    holds = !state.unkept_links.empty();
    announce(app, state);
  }
  state.engaged = false;
  return holds;
}

std::string share_notice_json(shell::App& app) {
  auto& state = app.state<ShareState>();
  std::lock_guard lock(state.notice_mutex);
  return notice_json(state);
}

void share_engaged(shell::App& app) {
  if (!app.state<ShareState>().engaged.exchange(true)) util::debug_line("share notice: engaged");
}

void dismiss_share(shell::App& app, std::span<const std::string> shown) {
  auto& state = app.state<ShareState>();
  std::size_t left = 0;
  {
    std::lock_guard lock(state.notice_mutex);
    const std::size_t held = state.unkept_links.size();
    std::erase_if(state.unkept_links, [&](const SharedLink& link) {
      return std::ranges::find(shown, link.id) != shown.end();
    });
    left = state.unkept_links.size();
    // A link that came while the page showed the older ones: the notice shows it now, without
    // those it has just forgotten.
    if (left > 0 && left < held) announce(app, state);
  }
  state.engaged = false;
  if (left > 0) {
    util::debug_line(
        fmt::format("share notice: stays as it is closed: it alone can delete {} {} "
                    "that came after it was drawn",
                    left, left == 1 ? "link" : "links"));
    return;
  }
  if (auto window = app.get_window("share")) (void)window->hide();
}

}  // namespace brimlow::share
