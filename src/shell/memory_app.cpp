#include <fmt/format.h>

#include <cmath>

#include "shell/app.hpp"

namespace brimlow::shell {

namespace {

// Shared error text for every lookup whose label is not in windows_.
std::string gone(std::string_view label) { return fmt::format("window {} not found", label); }

}  // namespace

MemoryApp::~MemoryApp() { stop_tasks(); }

std::expected<Window, std::string> MemoryApp::create_window(const WindowConfig& config) {
  // The label's form is checked before locking. The duplicate test and the insert share one lock,
  // so of two creates with the same label only one succeeds.
  if (auto ok = check_window_label(config.label); !ok) return std::unexpected(ok.error());
  std::lock_guard lock(mutex_);
  if (windows_.contains(config.label)) {
    return std::unexpected(fmt::format("a window labelled {} already exists", config.label));
  }
  WindowRecord record;
  record.config = config;
  record.title = config.title;
  record.visible = config.visible;
  // A missing coordinate falls back to 0, so x = 120 with y unset gives position {120, 0}.
  record.position = {config.x.value_or(0), config.y.value_or(0)};
  record.size = {config.width, config.height};
  windows_.emplace(config.label, std::move(record));
  return Window(*this, config.label);
}

bool MemoryApp::has_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

std::expected<Window, std::string> MemoryApp::declared_window(std::string_view label) {
  // Only labels already present in windows_ count as declared.
  if (!has_window(label)) {
    return std::unexpected(fmt::format("the manifest declares no window {}", label));
  }
  return Window(*this, std::string(label));
}

std::vector<std::string> MemoryApp::window_labels() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  // Labels come back in the map's iteration order.
  for (const auto& [label, record] : windows_) labels.push_back(label);
  return labels;
}

std::expected<void, std::string> MemoryApp::emit(std::string_view event,
                                                 std::string_view payload_json) {
  if (auto ok = check_event_name(event); !ok) return ok;
  if (auto ok = check_payload_json(payload_json); !ok) return ok;
  std::lock_guard lock(mutex_);
  // The target slot stays empty here, whereas emit_to stores the label.
  events_.push_back({std::nullopt, std::string(event), std::string(payload_json)});
  return {};
}

std::expected<void, std::string> MemoryApp::emit_to(std::string_view label, std::string_view event,
                                                    std::string_view payload_json) {
  // Only the label's form is checked; events to a label with no window are still recorded.
  if (auto ok = check_window_label(label); !ok) return ok;
  if (auto ok = check_event_name(event); !ok) return ok;
  if (auto ok = check_payload_json(payload_json); !ok) return ok;
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(label), std::string(event), std::string(payload_json)});
  return {};
}

bool MemoryApp::run_on_main(std::move_only_function<void()> fn) {
  // The function runs synchronously on the calling thread, and success is always reported;
  // post_to_main does the same, so posted work has finished before it returns.
  fn();
  return true;
}

bool MemoryApp::post_to_main(std::move_only_function<void()> fn) {
  fn();
  return true;
}

void MemoryApp::exit(int code) {
  // When request_exit refuses, no code is recorded.
  if (!request_exit(code)) return;
  std::lock_guard lock(mutex_);
  exit_code_ = code;
}

void MemoryApp::restart() {
  // A restart only bumps the counter; exit_code_ is left as it was.
  if (!request_exit(kRestartExitCode)) return;
  std::lock_guard lock(mutex_);
  ++restarts_;
}

std::optional<MemoryApp::WindowRecord> MemoryApp::window_record(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  // The record is returned by value, so callers read it without holding mutex_.
  return it->second;
}

std::vector<MemoryApp::SentEvent> MemoryApp::sent_events() {
  std::lock_guard lock(mutex_);
  return events_;
}

std::optional<int> MemoryApp::exit_code() {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

int MemoryApp::restart_count() {
  std::lock_guard lock(mutex_);
  return restarts_;
}

void MemoryApp::set_scale_factor(double scale) {
  std::lock_guard lock(mutex_);
  // The scale only affects the physical position reported by window_facts.
  scale_ = scale;
}

void MemoryApp::set_focused(std::string_view label, bool focused) {
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    // An unknown label or an unchanged state returns with no event. Unlike FocusWindow, other
    // windows keep their focus.
    if (it == windows_.end() || it->second.focused == focused) return;
    it->second.focused = focused;
  }
  WindowEvent event;
  event.kind = WindowEvent::Kind::kFocusChanged;
  event.focused = focused;
  // The lock scope has ended, so mutex_ is not held while notify_window_event runs.
  notify_window_event(Window(*this, std::string(label)), event);
}

void MemoryApp::notify(std::string_view label, WindowEvent::Kind kind, bool input_kept) {
  // Unknown labels are dropped without notice.
  if (!has_window(label)) return;
  WindowEvent event;
  event.kind = kind;
  event.input_kept = input_kept;
  notify_window_event(Window(*this, std::string(label)), event);
}

std::future<Reply> MemoryApp::invoke(std::string command, InvokeBody body, std::string_view label,
                                     Headers headers) {
  // The promise is shared so the responder lambda can own it; the returned future resolves only
  // when that responder is called.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto reply = promise->get_future();
  Invoke call{std::move(command), std::move(body), std::move(headers),
              Window(*this, std::string(label)),
              Responder([promise](Reply r) { promise->set_value(std::move(r)); })};
  // As the real shell does, the check sees an empty body of the same kind before the call.
  InvokeBody body_kept = std::move(call.body);
  // A byte body becomes an empty byte vector, and any other kind becomes an empty JSON object.
  if (std::holds_alternative<std::vector<std::uint8_t>>(body_kept)) {
    call.body = std::vector<std::uint8_t>();
  } else {
    call.body = nlohmann::json::object();
  }
  // A true result ends the call here without dispatch, and any reply must come through the
  // responder.
  if (check_invoke(call)) return reply;
  // The original body is restored before dispatch.
  call.body = std::move(body_kept);
  dispatch_invoke(call);
  return reply;
}

std::expected<void, std::string> MemoryApp::act_on_window(std::string_view label,
                                                          WindowAction action) {
  // Handlers see kCloseRequested first. close_prevented is read from the event after they run, and
  // a prevented close still returns success.
  if (std::holds_alternative<CloseWindow>(action)) {
    if (!has_window(label)) return std::unexpected(gone(label));
    WindowEvent event;
    event.kind = WindowEvent::Kind::kCloseRequested;
    notify_window_event(Window(*this, std::string(label)), event);
    if (event.close_prevented()) return {};
    return destroy_window(label);
  }
  // DestroyWindow skips the close request.
  if (std::holds_alternative<DestroyWindow>(action)) return destroy_window(label);
  if (auto* set = std::get_if<SetBackdrop>(&action)) {
    std::optional<Backdrop> released;  // the old owner goes after the lock is released
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(gone(label));
    if (auto ok = check_backdrop(label, it->second.config, set->backdrop); !ok) return ok;
    // If check_backdrop fails, the old backdrop stays. Because released is declared before the
    // lock_guard, the old backdrop is destroyed after the unlock.
    released = std::exchange(it->second.backdrop, std::move(set->backdrop));
    return {};
  }

  std::optional<std::string> lost_focus;  // told after the lock is released
  bool gained_focus = false;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(gone(label));
    WindowRecord& w = it->second;
    // An alternative not matched below leaves the record unchanged, and the call still succeeds.
    std::visit(
        [&](auto& a) {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, ShowWindow>) {
            w.visible = true;
          } else if constexpr (std::is_same_v<A, HideWindow>) {
            w.visible = false;
          } else if constexpr (std::is_same_v<A, FocusWindow>) {
            w.visible = true;
            if (!w.focused) {
              // All other windows are scanned. If A is focused and B is focused, A is cleared and
              // becomes lost_focus, then B is set.
              for (auto& [other_label, other] : windows_) {
                if (other.focused) {
                  other.focused = false;
                  lost_focus = other_label;
                }
              }
              w.focused = true;
              gained_focus = true;
            }
          } else if constexpr (std::is_same_v<A, UnminimizeWindow>) {
            // Only the flag is cleared; nothing in this file sets minimized.
            w.minimized = false;
          } else if constexpr (std::is_same_v<A, MoveWindow>) {
            w.position = a.position;
          } else if constexpr (std::is_same_v<A, ResizeWindow>) {
            w.size = a.size;
          } else if constexpr (std::is_same_v<A, RetitleWindow>) {
            w.title = a.title;
          }
        },
        action);
  }
  // The window that lost focus is told first, then the one that gained it, both outside the lock.
  if (lost_focus) {
    WindowEvent event;
    event.kind = WindowEvent::Kind::kFocusChanged;
    notify_window_event(Window(*this, *lost_focus), event);
  }
  if (gained_focus) {
    WindowEvent event;
    event.kind = WindowEvent::Kind::kFocusChanged;
    event.focused = true;
    notify_window_event(Window(*this, std::string(label)), event);
  }
  return {};
}

std::expected<WindowFacts, std::string> MemoryApp::window_facts(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(gone(label));
  const WindowRecord& w = it->second;
  // Logical coordinates are multiplied by scale_ and rounded half away from zero, so x = 101 at
  // scale 1.5 gives 151.5, reported as 152.
  return WindowFacts{
      w.title, w.visible,
      PhysicalPosition{static_cast<std::int32_t>(std::lround(w.position.x * scale_)),
                       static_cast<std::int32_t>(std::lround(w.position.y * scale_))},
      scale_};
}

std::expected<void, std::string> MemoryApp::destroy_window(std::string_view label) {
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(gone(label));
    // last is taken under the same lock as the erase, so it reflects the map right after this
    // removal.
    windows_.erase(it);
    last = windows_.empty();
  }
  WindowEvent event;
  event.kind = WindowEvent::Kind::kDestroyed;
  notify_window_event(Window(*this, std::string(label)), event);
  // As the desktop shell: the last window gone asks to exit without a code.
  if (last && request_exit(std::nullopt)) {
    std::lock_guard lock(mutex_);
    // A code of 0 is recorded only when request_exit accepts.
    exit_code_ = 0;
  }
  return {};
}

}  // namespace brimlow::shell
