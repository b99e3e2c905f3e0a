/*
 * Implements the parts of the application handle that every shell shares. It resolves the
 * configuration folder and checks labels, event names, payloads and backdrops. Each `Window`
 * operation is forwarded to the app's protected `act_on_window` or `window_facts` by label.
 * `Responder` answers a page's call at most once. Handlers and policies are stored under
 * `handlers_mutex_` and copied out before they run, so a handler may call back into the app. Tasks
 * run on a pool created by the first task and refused once `stop_tasks` has run.
 */
#include "shell/app.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>

#include "product.hpp"
#include "shell/task_pool.hpp"
#include "util/json_text.hpp"

namespace brimlow::shell {

// Tries an absolute XDG_CONFIG_HOME, then an absolute HOME, then the user's password entry. For
// example, XDG_CONFIG_HOME="cfg" and HOME="/home/u" give "/home/u/.config/" followed by the
// product identifier.
std::expected<std::filesystem::path, std::string> resolve_config_dir() {
  const std::filesystem::path id{std::string(kProductIdentifier)};
  // XDG says a relative XDG_CONFIG_HOME is invalid and must be ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    return std::filesystem::path(xdg) / id;
  }
  const char* home = std::getenv("HOME");
  // An unset or relative HOME falls back to the password database; a missing entry leaves `home`
  // null and ends in the error below.
  if (!home || home[0] != '/') {
    const passwd* pw = getpwuid(getuid());
    home = pw ? pw->pw_dir : nullptr;
  }
  if (!home || home[0] != '/') return std::unexpected("cannot resolve config dir");
  return std::filesystem::path(home) / ".config" / id;
}

namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '/' || c == ':' || c == '_';
}

// Empty text is refused, and each character must pass `is_name_char`: "main/editor" passes, while
// "a b" fails at the space.
bool is_name(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

}  // namespace

std::expected<void, std::string> check_window_label(std::string_view label) {
  if (!is_name(label)) {
    return std::unexpected(fmt::format(
        "window label \"{}\" must be made of letters, digits, \"-\", \"/\", \":\" and \"_\"",
        label));
  }
  return {};
}

std::expected<void, std::string> check_backdrop(std::string_view label, const WindowConfig& config,
                                                const std::optional<Backdrop>& backdrop) {
  // The window check comes first, so even clearing (no backdrop) is refused on a window without a
  // native backdrop.
  if (!config.native_backdrop) {
    return std::unexpected(fmt::format("window {} has no native backdrop", label));
  }
  if (!backdrop) return {};
  // Cairo's limits: sides below 32768, rows in whole 32-bit words.
  constexpr std::uint32_t kMaxSide = 32767;
  const Backdrop& b = *backdrop;
  // For width 100 the stride must be at least 400 and a multiple of 4, so 402 fails. The stride
  // must also fit in an int. The dim test is written as a negated range, so a NaN dim fails too,
  // because both comparisons are false.
  if (!b.bgrx || b.width == 0 || b.height == 0 || b.width > kMaxSide || b.height > kMaxSide ||
      b.stride < std::size_t{b.width} * 4 || b.stride % 4 != 0 ||
      b.stride > std::size_t{std::numeric_limits<int>::max()} || !(b.dim >= 0 && b.dim <= 1)) {
    return std::unexpected(fmt::format(
        "the backdrop for window {} is not an image of {}x{} pixels in rows of {} bytes with a "
        "dimming between 0 and 1",
        label, b.width, b.height, b.stride));
  }
  return {};
}

std::expected<void, std::string> check_event_name(std::string_view event) {
  if (!is_name(event)) {
    return std::unexpected(fmt::format(
        "event name \"{}\" must be made of letters, digits, \"-\", \"/\", \":\" and \"_\"", event));
  }
  return {};
}

std::expected<void, std::string> check_payload_json(std::string_view payload_json) {
  // The parser also refuses invalid UTF-8, which the pages could not receive.
  if (!nlohmann::json::accept(payload_json)) {
    return std::unexpected("event payload is not valid JSON");
  }
  return {};
}

std::string json_string(std::string_view text) {
  return util::json_text(nlohmann::json(std::string(text)));
}

// ---- Window ----

namespace {

// Passes the error text through unchanged, else returns the one field `pick` selects; the result
// type is deduced from what `pick` returns.
template <class F>
auto read_fact(const std::expected<WindowFacts, std::string>& facts, F pick)
    -> std::expected<std::decay_t<decltype(pick(std::declval<WindowFacts>()))>, std::string> {
  if (!facts) return std::unexpected(facts.error());
  return pick(*facts);
}

}  // namespace

// Every setter below builds one action and goes through here, so a window that no longer exists
// answers whatever error `act_on_window` gives for its label.
std::expected<void, std::string> Window::act(WindowAction action) const {
  return app_->act_on_window(label_, std::move(action));
}
std::expected<void, std::string> Window::show() const { return act(ShowWindow{}); }
std::expected<void, std::string> Window::hide() const { return act(HideWindow{}); }
std::expected<void, std::string> Window::set_focus() const { return act(FocusWindow{}); }
std::expected<void, std::string> Window::unminimize() const { return act(UnminimizeWindow{}); }
std::expected<void, std::string> Window::set_position(LogicalPosition position) const {
  return act(MoveWindow{position});
}
std::expected<void, std::string> Window::set_size(LogicalSize size) const {
  return act(ResizeWindow{size});
}
std::expected<void, std::string> Window::close() const { return act(CloseWindow{}); }
std::expected<void, std::string> Window::destroy() const { return act(DestroyWindow{}); }
std::expected<void, std::string> Window::set_title(std::string title) const {
  return act(RetitleWindow{std::move(title)});
}
std::expected<void, std::string> Window::set_backdrop(std::optional<Backdrop> backdrop) const {
  return act(SetBackdrop{std::move(backdrop)});
}
std::expected<PhysicalPosition, std::string> Window::inner_position() const {
  return read_fact(app_->window_facts(label_),
                   [](const WindowFacts& f) { return f.inner_position; });
}
std::expected<double, std::string> Window::scale_factor() const {
  return read_fact(app_->window_facts(label_), [](const WindowFacts& f) { return f.scale_factor; });
}
std::expected<bool, std::string> Window::is_visible() const {
  return read_fact(app_->window_facts(label_), [](const WindowFacts& f) { return f.visible; });
}
std::expected<std::string, std::string> Window::title() const {
  return read_fact(app_->window_facts(label_), [](const WindowFacts& f) { return f.title; });
}

// ---- Replies ----

SharedBytes SharedBytes::from(std::vector<std::uint8_t> bytes) {
  // The span points into the vector the shared pointer owns, so copies of the result share one
  // buffer that lives as long as any copy.
  auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  return SharedBytes{owned, std::span<const std::uint8_t>(*owned)};
}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // A responder being overwritten while still unanswered first answers 500, so its page does not
    // wait forever.
    if (sink_) reject_message(ErrorStatus::kFailed, "the command gave no answer");
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

Responder::~Responder() {
  if (sink_) reject_message(ErrorStatus::kFailed, "the command gave no answer");
}

void Responder::send(Reply reply) {
  if (!sink_) return;
  // The sink is cleared before it runs, so `answered()` is already true inside it and any further
  // answer, even one made from within the sink, is ignored.
  auto sink = std::exchange(sink_, nullptr);
  sink(std::move(reply));
}

void Responder::resolve(const nlohmann::json& value) { resolve_json_text(util::json_text(value)); }

void Responder::resolve_json_text(std::string json_text) {
  // The status is only read for error replies, so kFailed here carries no meaning.
  send(Reply{Reply::Kind::kJson, ErrorStatus::kFailed, std::move(json_text), {}});
}

void Responder::resolve_raw(SharedBytes bytes) {
  send(Reply{Reply::Kind::kRaw, ErrorStatus::kFailed, {}, std::move(bytes)});
}

void Responder::resolve_raw(std::vector<std::uint8_t> bytes) {
  resolve_raw(SharedBytes::from(std::move(bytes)));
}

void Responder::reject(ErrorStatus status, const nlohmann::json& value) {
  reject_json_text(status, util::json_text(value));
}

void Responder::reject_json_text(ErrorStatus status, std::string json_text) {
  send(Reply{Reply::Kind::kError, status, std::move(json_text), {}});
}

void Responder::reject_message(ErrorStatus status, std::string_view message) {
  reject_json_text(status, json_string(message));
}

// ---- App ----

App::App() = default;
App::~App() = default;

std::optional<Window> App::get_window(std::string_view label) {
  if (!has_window(label)) return std::nullopt;
  return Window(*this, std::string(label));
}

void App::spawn_task(std::move_only_function<void()> task) {
  std::lock_guard lock(pool_mutex_);
  // Once `stop_tasks` has run, new tasks are dropped without running.
  if (tasks_stopped_) return;
  if (!pool_) pool_ = std::make_unique<TaskPool>(TaskPool::default_workers());
  pool_->spawn(std::move(task));
}

void App::stop_tasks() {
  std::unique_ptr<TaskPool> pool;
  {
    std::lock_guard lock(pool_mutex_);
    // Both steps happen under the lock that `spawn_task` takes. A racing spawn either reaches the
    // pool being taken here or sees the flag and is dropped.
    tasks_stopped_ = true;
    pool = std::move(pool_);
  }
  // Joined outside the lock: a running task may still ask for another.
}

void App::set_window_event_handler(WindowEventHandler handler) {
  std::lock_guard lock(handlers_mutex_);
  window_event_handler_ = std::move(handler);
}
void App::set_run_event_handler(RunEventHandler handler) {
  std::lock_guard lock(handlers_mutex_);
  run_event_handler_ = std::move(handler);
}
void App::set_invoke_handler(InvokeHandler handler) {
  std::lock_guard lock(handlers_mutex_);
  invoke_handler_ = std::move(handler);
}
void App::set_invoke_check(InvokeCheck check) {
  std::lock_guard lock(handlers_mutex_);
  invoke_check_ = std::move(check);
}
void App::set_setup(SetupStep setup) {
  std::lock_guard lock(handlers_mutex_);
  setup_ = std::move(setup);
}
void App::set_restart_arguments(std::vector<std::string> arguments) {
  std::lock_guard lock(handlers_mutex_);
  // Until this is set, `restart_arguments()` returns nothing.
  restart_arguments_ = std::move(arguments);
}
std::optional<std::vector<std::string>> App::restart_arguments() {
  std::lock_guard lock(handlers_mutex_);
  return restart_arguments_;
}

void App::set_idle_process(PageProcess group, IdleProcess policy) {
  std::lock_guard lock(handlers_mutex_);
  // A later policy for the same group replaces the earlier one.
  idle_processes_.insert_or_assign(group, std::move(policy));
}
std::optional<IdleProcess> App::idle_process(PageProcess group) {
  std::lock_guard lock(handlers_mutex_);
  auto it = idle_processes_.find(group);
  if (it == idle_processes_.end()) return std::nullopt;
  return it->second;
}

// Handlers are copied out so that none runs under the lock (they call back into the app).
void App::notify_window_event(const Window& window, WindowEvent& event) {
  WindowEventHandler handler;
  {
    std::lock_guard lock(handlers_mutex_);
    handler = window_event_handler_;
  }
  if (handler) handler(window, event);
}

bool App::request_exit(std::optional<int> code) {
  RunEventHandler handler;
  {
    std::lock_guard lock(handlers_mutex_);
    handler = run_event_handler_;
  }
  RunEvent event;
  event.exit_code = code;
  // Without a run-event handler nothing can prevent the exit, so it always goes ahead.
  if (handler) handler(*this, event);
  return !event.exit_prevented();
}

void App::dispatch_invoke(Invoke& call) {
  InvokeHandler handler;
  {
    std::lock_guard lock(handlers_mutex_);
    handler = invoke_handler_;
  }
  // A handler that answered the call but returned false still gets no 404, because the responder
  // is already answered.
  const bool taken = handler && handler(call);
  if (!taken && !call.responder.answered()) {
    call.responder.reject_message(ErrorStatus::kNotFound,
                                  fmt::format("command {} not found", call.command));
  }
}

bool App::check_invoke(Invoke& call) {
  InvokeCheck check;
  {
    std::lock_guard lock(handlers_mutex_);
    check = invoke_check_;
  }
  if (check) check(call);
  // Refusal is detected only by whether the check answered the call. Without a check, or with one
  // that leaves the call unanswered, the result is false and the body is read next.
  return call.responder.answered();
}

std::expected<void, std::string> App::run_setup() {
  SetupStep setup;
  {
    std::lock_guard lock(handlers_mutex_);
    setup = setup_;
  }
  // With no setup step registered, setup simply succeeds.
  if (!setup) return {};
  return setup(*this);
}

}  // namespace brimlow::shell
