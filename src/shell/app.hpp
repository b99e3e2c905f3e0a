#pragma once
// The application handle every area receives: the configuration folder, the managed states, the
// web-view windows by label, events to the pages, the main-thread dispatcher, the task pool, the
// IPC handler and the exit policy. Areas hold it by reference on the calling thread and by
// `AppHandle` (a shared clone) on threads they start. Nothing here names GTK: the desktop shell
// (desktop_app.hpp) and `MemoryApp` (for tests) implement it.
//
// Threads: every operation may be called from any thread. Window work runs on the main thread
// (inline when already there, otherwise the caller waits for it); never call one while holding a
// lock that the main thread may want.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "shell/app_manifest.hpp"
#include "util/diagnostics.hpp"
#include "util/geometry.hpp"

namespace brimlow::shell {

class App;
class TaskPool;

// Typed states shared by every thread. Each type is registered once and lives as long as the
// registry; the registry's own lock is held only for the lookup.
class StateRegistry {
 public:
  // Creates the state. Returns false, and discards the new one, when one of the type exists.
  template <class T, class... Args>
  bool manage(Args&&... args) {
    // Built outside the lock: a state's constructor may look up other states.
    auto value = std::make_shared<T>(std::forward<Args>(args)...);
    std::lock_guard lock(mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  template <class T>
  T* try_state() {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// ---- Window geometry ----

using LogicalPosition = util::LogicalPoint;
struct LogicalSize {
  double width = 0;
  double height = 0;
};
// Device pixels: logical pixels times the window's scale factor.
using PhysicalPosition = util::PhysicalPoint;

// What the shell can do to a window.
struct ShowWindow {};
struct HideWindow {};
struct FocusWindow {};
struct UnminimizeWindow {};
struct MoveWindow {
  LogicalPosition position;
};
struct ResizeWindow {
  LogicalSize size;  // inner size
};
struct CloseWindow {};  // a close request: the window-event handler may refuse it
struct DestroyWindow {};
struct RetitleWindow {
  std::string title;
};

// An image painted natively beneath the page of a `native_backdrop` window, scaled to the window:
// rows of BGRX pixels (blue, green, red, padding) as the X server grabs them. The window paints
// this memory without copying it and keeps `owner` until the backdrop is replaced or cleared.
struct Backdrop {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;  // bytes per row: a multiple of 4, at least width * 4
  const std::uint8_t* bgrx = nullptr;
  std::shared_ptr<const void> owner;
  // Black laid over the image, as an opacity from 0 to 1, from the window's next show until its
  // page has drawn over the image: the page's own look while it has not drawn yet.
  double dim = 0;
};
struct SetBackdrop {
  std::optional<Backdrop> backdrop;  // none: clear it (the window paints black)
};

using WindowAction =
    std::variant<ShowWindow, HideWindow, FocusWindow, UnminimizeWindow, MoveWindow, ResizeWindow,
                 CloseWindow, DestroyWindow, RetitleWindow, SetBackdrop>;

// What the shell can tell about a window, read in one go on the main thread.
struct WindowFacts {
  std::string title;
  bool visible = false;
  PhysicalPosition inner_position;  // top-left corner of the page area on the screen
  double scale_factor = 1;
};

// A window found by its label. It stays valid as a name: once the window is gone every operation
// answers an error text.
class Window {
 public:
  Window(App& app, std::string label) : app_(&app), label_(std::move(label)) {}

  const std::string& label() const { return label_; }
  App& app() const { return *app_; }

  std::expected<void, std::string> show() const;
  std::expected<void, std::string> hide() const;
  std::expected<void, std::string> set_focus() const;
  std::expected<void, std::string> unminimize() const;
  std::expected<void, std::string> set_position(LogicalPosition position) const;
  std::expected<void, std::string> set_size(LogicalSize size) const;
  std::expected<void, std::string> close() const;
  std::expected<void, std::string> destroy() const;
  std::expected<void, std::string> set_title(std::string title) const;
  // Only for windows made with `native_backdrop`.
  std::expected<void, std::string> set_backdrop(std::optional<Backdrop> backdrop) const;

  std::expected<PhysicalPosition, std::string> inner_position() const;
  std::expected<double, std::string> scale_factor() const;
  std::expected<bool, std::string> is_visible() const;
  std::expected<std::string, std::string> title() const;

 private:
  std::expected<void, std::string> act(WindowAction action) const;

  App* app_;
  std::string label_;
};

// ---- Window and run events ----

struct WindowEvent {
  // kPageEnded: the web process of the window's page ended unexpectedly (a crash, a kill, its
  // memory limit); the page loads again in a fresh one, without what it held. kEscapeUnanswered:
  // Escape was pressed in a window that asked for it (WindowConfig::escape_fallback) while its
  // page could not take it (loading, ended or not responding). kRemade: another program destroyed
  // the window's X window; the window lives on, hidden, in a new one, its page as it was.
  enum class Kind {
    kCloseRequested,
    kDestroyed,
    kFocusChanged,
    kPageEnded,
    kEscapeUnanswered,
    kRemade
  };
  Kind kind = Kind::kCloseRequested;
  bool focused = false;  // kFocusChanged: true when the window gained the keyboard focus
  // kPageEnded of a shown window over a native image whose page had answered nothing (no call, no
  // probe) since the image was set: nothing of what the window shows had reached that page. It
  // loads again under the same image and is handed, in order, every input made on the window
  // since then.
  bool input_kept = false;

  // kCloseRequested: keep the window open.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  bool close_prevented_ = false;
};

struct RunEvent {
  enum class Kind { kExitRequested };
  Kind kind = Kind::kExitRequested;
  // None when the shell itself wants to end (its last window closed); a number when the program
  // asked to exit or restart.
  std::optional<int> exit_code;

  void prevent_exit() { exit_prevented_ = true; }
  bool exit_prevented() const { return exit_prevented_; }

 private:
  bool exit_prevented_ = false;
};

// The exit code a restart's exit request carries.
inline constexpr int kRestartExitCode = 0x7fffffff;

// ---- IPC calls ----

// Bytes shared without copying (a reply may be a monitor image of 33 MB).
struct SharedBytes {
  std::shared_ptr<const void> owner;
  std::span<const std::uint8_t> bytes;

  static SharedBytes from(std::vector<std::uint8_t> bytes);
};

// Request header names are lower case.
using Headers = std::map<std::string, std::string, std::less<>>;

// A JSON object of named arguments, or the raw bytes of the request body.
using InvokeBody = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

enum class ErrorStatus {
  kBadRequest = 400,  // argument errors
  kForbidden = 403,   // refused
  kNotFound = 404,    // unknown command
  kFailed = 500,      // the command's own error
};

struct Reply {
  enum class Kind { kJson, kRaw, kError };
  Kind kind = Kind::kJson;
  ErrorStatus status = ErrorStatus::kFailed;  // kError only
  std::string json;                           // kJson and kError: JSON text
  SharedBytes raw;                            // kRaw
};

// Answers one call, exactly once, from any thread, at once or later. Move-only; later answers
// are ignored. One that is dropped unanswered answers a 500 error, so no page waits forever.
class Responder {
 public:
  using Sink = std::function<void(Reply)>;

  Responder() = default;
  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  Responder(Responder&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // Answers a JSON value; `nullptr` for a command that answers nothing.
  void resolve(const nlohmann::json& value);
  // Answers JSON text the command wrote itself (for example in a fixed key order).
  void resolve_json_text(std::string json_text);
  void resolve_raw(SharedBytes bytes);
  void resolve_raw(std::vector<std::uint8_t> bytes);
  // Fails with the JSON error value (a JSON string for most commands).
  void reject(ErrorStatus status, const nlohmann::json& value);
  void reject_json_text(ErrorStatus status, std::string json_text);
  // Fails with `message` as a JSON string.
  void reject_message(ErrorStatus status, std::string_view message);

  bool answered() const { return !sink_; }

 private:
  void send(Reply reply);
  Sink sink_;
};

// One call from a page, as the shell hands it to the program's handler.
struct Invoke {
  std::string command;
  InvokeBody body;
  Headers headers;
  Window window;  // the caller, found from the requesting web view
  Responder responder;
};

// ---- Handlers the program registers before the loop runs ----

// Called on the main thread for every event of every window.
using WindowEventHandler = std::function<void(const Window&, WindowEvent&)>;
// Called on the main thread; may refuse an exit request.
using RunEventHandler = std::function<void(App&, RunEvent&)>;
// Called on the main thread with each call whose name is not a shell operation. Answers true when
// it took the call (it answers through `call.responder`, now or later); false leaves it to the
// shell, which answers 404.
using InvokeHandler = std::function<bool(Invoke& call)>;
// Called on the main thread with each call whose name is not a shell operation, before its body
// is read: `call.body` is then empty, of the kind the request's Content-Type names (bytes for
// application/octet-stream, else a JSON object). It may refuse the call through `call.responder`
// (an unknown command, headers that do not suit it); a call it leaves unanswered is read and
// handed to the InvokeHandler.
using InvokeCheck = std::function<void(Invoke& call)>;
// Runs once on the main thread when the loop is ready. An error ends the program.
using SetupStep = std::function<std::expected<void, std::string>(App&)>;

// What the shell does with a group's web process (PageProcess) once every window of the group
// has been hidden, or is gone, for `after`: end it and load the pages again in a fresh one
// (kReload), or close the group's windows, which ends it (kClose). A group whose windows were
// shown `busy_shows` times or more since its pages loaded waits `busy_after` instead (0: never
// sooner). When `may_act` says no, it asks again `after` later. Called on the main thread.
struct IdleProcess {
  enum class Action { kReload, kClose };
  Action action = Action::kClose;
  std::chrono::milliseconds after{0};
  std::function<bool(App&)> may_act;
  int busy_shows = 0;
  std::chrono::milliseconds busy_after{0};
};

class App : public std::enable_shared_from_this<App> {
 public:
  App();
  virtual ~App();

  // "$XDG_CONFIG_HOME/com.brimlow", else "~/.config/com.brimlow"; an error when neither exists.
  virtual std::expected<std::filesystem::path, std::string> config_dir() const = 0;

  // ---- Managed states ----
  template <class T, class... Args>
  bool manage(Args&&... args) {
    return states_.manage<T>(std::forward<Args>(args)...);
  }
  template <class T>
  T* try_state() {
    return states_.try_state<T>();
  }
  // A state that the start-up registers before any caller can run; its absence is a bug.
  template <class T>
  T& state() {
    T* found = states_.try_state<T>();
    if (!found) {
      util::write_diagnostic("[brimlow] ", std::string("managed state ") + typeid(T).name() +
                                               " used before it was registered");
      std::abort();
    }
    return *found;
  }

  // ---- Windows ----
  // Creates a web-view window showing the app page `config.page`. Labels are unique and made of
  // letters, digits, "-", "/", ":" and "_".
  virtual std::expected<Window, std::string> create_window(const WindowConfig& config) = 0;
  virtual bool has_window(std::string_view label) = 0;
  virtual std::vector<std::string> window_labels() = 0;
  std::optional<Window> get_window(std::string_view label);
  // The window `label` that the manifest declares: the one that exists, else made now (hidden,
  // its page loading). An error for a label the manifest does not declare.
  virtual std::expected<Window, std::string> declared_window(std::string_view label) = 0;

  // ---- Events to the pages ----
  // `payload_json` is a JSON value ("null" when there is none). Event names hold only letters,
  // digits, "-", "/", ":" and "_". Delivery is asynchronous and in the order sent.
  virtual std::expected<void, std::string> emit(std::string_view event,
                                                std::string_view payload_json) = 0;
  virtual std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                                   std::string_view payload_json) = 0;

  // ---- Threads ----
  // Runs `fn` on the main thread and waits for it; inline when already there. False when the
  // event loop has ended and `fn` did not run.
  virtual bool run_on_main(std::move_only_function<void()> fn) = 0;
  // Queues `fn` for the main thread without waiting. False when the loop has ended.
  virtual bool post_to_main(std::move_only_function<void()> fn) = 0;
  virtual bool is_main_thread() const = 0;
  // Before a grab of the screen: waits, at most `most`, until the window manager has taken
  // down what it framed the windows hidden since the last call in, which keep their last pixels
  // on the screen until then. Nothing to wait for without a display.
  virtual void settle_hidden_windows(std::chrono::milliseconds most) { (void)most; }
  // Main thread, for a global shortcut that took Escape: when a shown window that hands Escape to
  // the shell (WindowConfig::escape_fallback) holds input its page has not taken yet, the Escape
  // waits its turn there as if the window had got it, and this is true. False: the shortcut acts.
  virtual bool take_escape_in_line() { return false; }
  // Runs `task` on the small fixed pool of the asynchronous commands.
  void spawn_task(std::move_only_function<void()> task);

  // ---- Life of the program ----
  // Asks to exit with `code`; the run-event handler may refuse. Returns at once: the loop ends
  // after the current main-thread work.
  virtual void exit(int code) = 0;
  // Asks to exit with `kRestartExitCode`, then starts the same executable again with the same
  // arguments. From a thread other than the main one it does not return once the request passes.
  virtual void restart() = 0;

  // ---- Handlers, set before the loop runs ----
  void set_window_event_handler(WindowEventHandler handler);
  void set_run_event_handler(RunEventHandler handler);
  void set_invoke_handler(InvokeHandler handler);
  void set_invoke_check(InvokeCheck check);
  void set_setup(SetupStep setup);
  // The arguments a restart starts the program with, program path first; by default the ones it
  // was started with.
  void set_restart_arguments(std::vector<std::string> arguments);
  void set_idle_process(PageProcess group, IdleProcess policy);

 protected:
  friend class Window;
  virtual std::expected<void, std::string> act_on_window(std::string_view label,
                                                         WindowAction action) = 0;
  virtual std::expected<WindowFacts, std::string> window_facts(std::string_view label) = 0;

  // For implementations: the registered handlers (main thread).
  void notify_window_event(const Window& window, WindowEvent& event);
  // True when the exit may go ahead.
  bool request_exit(std::optional<int> code);
  // Hands a program command to the invoke handler; answers 404 when nobody takes it.
  void dispatch_invoke(Invoke& call);
  // Runs the invoke check on a call whose body is not read yet; true when it refused the call.
  bool check_invoke(Invoke& call);
  std::expected<void, std::string> run_setup();
  std::optional<std::vector<std::string>> restart_arguments();
  std::optional<IdleProcess> idle_process(PageProcess group);
  // Waits for the running tasks and drops the queued ones. Implementations call it first in their
  // destructor, while the members the tasks may use still exist.
  void stop_tasks();

 private:
  StateRegistry states_;
  std::mutex handlers_mutex_;
  WindowEventHandler window_event_handler_;
  RunEventHandler run_event_handler_;
  InvokeHandler invoke_handler_;
  InvokeCheck invoke_check_;
  SetupStep setup_;
  std::optional<std::vector<std::string>> restart_arguments_;
  std::map<PageProcess, IdleProcess> idle_processes_;
  std::mutex pool_mutex_;
  std::unique_ptr<TaskPool> pool_;  // started by the first task
  bool tasks_stopped_ = false;
};

using AppHandle = std::shared_ptr<App>;

// The configuration folder from the environment, as the real shell resolves it.
std::expected<std::filesystem::path, std::string> resolve_config_dir();

// Checks shared by every shell: error texts for a bad label, event name, payload or backdrop.
std::expected<void, std::string> check_window_label(std::string_view label);
std::expected<void, std::string> check_backdrop(std::string_view label, const WindowConfig& config,
                                                const std::optional<Backdrop>& backdrop);
std::expected<void, std::string> check_event_name(std::string_view event);
std::expected<void, std::string> check_payload_json(std::string_view payload_json);
// The JSON text of a plain string, for error values.
std::string json_string(std::string_view text);

// An application without a display, for tests and for code that runs before the shell exists:
// windows are records, events are recorded, main-thread work runs inline.
class MemoryApp : public App {
 public:
  struct WindowRecord {
    WindowConfig config;
    std::string title;
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    LogicalPosition position;
    LogicalSize size;
    std::optional<Backdrop> backdrop;
  };
  struct SentEvent {
    std::optional<std::string> target;  // none: sent to every window
    std::string name;
    std::string payload_json;
  };

  explicit MemoryApp(std::expected<std::filesystem::path, std::string> config_dir)
      : config_dir_(std::move(config_dir)) {}
  ~MemoryApp() override;

  std::expected<std::filesystem::path, std::string> config_dir() const override {
    return config_dir_;
  }
  std::expected<Window, std::string> create_window(const WindowConfig& config) override;
  bool has_window(std::string_view label) override;
  std::vector<std::string> window_labels() override;
  // Declares nothing: only windows a test made exist.
  std::expected<Window, std::string> declared_window(std::string_view label) override;
  std::expected<void, std::string> emit(std::string_view event,
                                        std::string_view payload_json) override;
  std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                           std::string_view payload_json) override;
  bool run_on_main(std::move_only_function<void()> fn) override;
  bool post_to_main(std::move_only_function<void()> fn) override;
  bool is_main_thread() const override { return true; }
  void exit(int code) override;
  void restart() override;

  // What a test looks at.
  std::optional<WindowRecord> window_record(std::string_view label);
  std::vector<SentEvent> sent_events();
  std::optional<int> exit_code();  // set once an exit request passed
  int restart_count();
  void set_scale_factor(double scale);

  // What a test does as the user or as a page.
  // The window gains or loses the keyboard focus.
  void set_focused(std::string_view label, bool focused);
  // What only the real shell sees happen to a window: its page's process ended
  // (WindowEvent::Kind::kPageEnded), Escape its page could not take (kEscapeUnanswered).
  void notify(std::string_view label, WindowEvent::Kind kind, bool input_kept = false);
  // A page in window `label` calls `command`; the reply arrives when the handler answers.
  std::future<Reply> invoke(std::string command, InvokeBody body, std::string_view label,
                            Headers headers = {});

 protected:
  std::expected<void, std::string> act_on_window(std::string_view label,
                                                 WindowAction action) override;
  std::expected<WindowFacts, std::string> window_facts(std::string_view label) override;

 private:
  std::expected<void, std::string> destroy_window(std::string_view label);

  std::expected<std::filesystem::path, std::string> config_dir_;
  std::mutex mutex_;
  std::map<std::string, WindowRecord, std::less<>> windows_;
  std::vector<SentEvent> events_;
  std::optional<int> exit_code_;
  int restarts_ = 0;
  double scale_ = 1;
};

}  // namespace brimlow::shell
