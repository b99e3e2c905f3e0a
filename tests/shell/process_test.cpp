// The web processes of the desktop shell under a private X server: each group of windows has a
// process of its own, an idle group is renewed or closed as its policy says, a page gets the
// events sent before it could listen, and a process killed from outside is no reason to end.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "shell/desktop_app.hpp"
#include "shell/display.hpp"
#include "shell/test_assets.hpp"
#include "support/test_servers.hpp"

namespace brimlow {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>t</title></head>
<body><script src="/test.js"></script></body></html>)";

// Says hello once loaded, then reports the events it got meanwhile.
constexpr const char* kScript = R"JS('use strict';
const B = window.__BRIMLOW__;
const events = [];
window.__BRIMLOW_IPC__ = { deliver(name) { events.push(name); } };
const call = (cmd, args) => fetch(B.ipcBase + cmd, { method: 'POST',
  headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args ?? {}) });
call('hello').then(() => new Promise((r) => setTimeout(r, 300))).then(() => call('events', { events }));
)JS";

// The WebKit web processes this process started.
std::set<pid_t> web_processes() {
  std::set<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    char state = 0;
    pid_t parent = 0;
    std::istringstream(line.substr(close + 2)) >> state >> parent;
    if (parent == ::getpid() && comm.starts_with("WebKitWebProces") && state != 'Z') {
      found.insert(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

struct Seen {
  std::mutex mutex;
  std::map<std::string, int> hellos;
  std::map<std::string, json> events;
  std::vector<std::string> destroyed;
  std::vector<std::string> ended;  // pages whose process ended unexpectedly
};

class ShellProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() /
            ("brimlow-process-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    auto display = test::PrivateDisplay::start(home_);
    ASSERT_TRUE(display) << display.error();
    display_.emplace(std::move(*display));
    assets_ = std::make_unique<test::TestAssets>(std::vector<test::TestFile>{
        {"/index.html", "text/html", kPage}, {"/test.js", "text/javascript", kScript}});
  }
  void TearDown() override {
    display_.reset();
    // A web process that is still ending may remove its own storage files meanwhile: a file
    // gone between the listing and its removal is no failure, so the removal is tried again.
    std::error_code error;
    for (int attempt = 0; attempt < 5 && std::filesystem::exists(home_); ++attempt) {
      std::filesystem::remove_all(home_, error);
    }
  }

  int hellos(const std::string& label) {
    std::lock_guard lock(seen_.mutex);
    return seen_.hellos[label];
  }
  json events(const std::string& label) {
    std::lock_guard lock(seen_.mutex);
    return seen_.events.contains(label) ? seen_.events[label] : json();
  }

  std::filesystem::path home_;
  std::optional<test::PrivateDisplay> display_;
  std::unique_ptr<test::TestAssets> assets_;
  Seen seen_;
};

TEST_F(ShellProcessTest, GroupsKeepTheirOwnProcessAndIdleOnesAreRenewedOrClosed) {
  auto made = shell::make_desktop_app();
  ASSERT_TRUE(made) << made.error();
  std::shared_ptr<shell::DesktopApp> app = *made;
  shell::DesktopApp* a = app.get();
  a->set_invoke_handler([this](shell::Invoke& call) {
    std::lock_guard lock(seen_.mutex);
    if (call.command == "hello") {
      ++seen_.hellos[call.window.label()];
    } else if (call.command == "events") {
      seen_.events[call.window.label()] = std::get<json>(call.body).value("events", json());
    } else {
      return false;
    }
    call.responder.resolve(nullptr);
    return true;
  });
  a->set_window_event_handler([this](const shell::Window& window, shell::WindowEvent& event) {
    std::lock_guard lock(seen_.mutex);
    if (event.kind == shell::WindowEvent::Kind::kDestroyed) {
      seen_.destroyed.push_back(window.label());
    } else if (event.kind == shell::WindowEvent::Kind::kPageEnded) {
      seen_.ended.push_back(window.label());
    }
  });
  a->set_run_event_handler([](shell::App&, shell::RunEvent& event) {
    if (!event.exit_code) event.prevent_exit();  // as the program: windows come and go
  });
  std::atomic<bool> recording = true;
  std::atomic<int> asked = 0;
  // Renewed after many shows only: two here, for a test that cannot wait for a long quiet time.
  a->set_idle_process(shell::PageProcess::kCapture,
                      {shell::IdleProcess::Action::kReload, 1h, nullptr, 2, 200ms});
  a->set_idle_process(shell::PageProcess::kPages,
                      {shell::IdleProcess::Action::kClose, 200ms, [&](shell::App&) {
                         ++asked;
                         return !recording.load();
                       }});

  shell::AppManifest manifest;
  manifest.content_security_policy =
      "default-src 'self'; script-src 'self'; connect-src ipc:; object-src 'none'";
  manifest.assets = assets_->table();
  shell::WindowConfig page;
  page.visible = false;
  page.label = "settings";
  shell::WindowConfig notice = page;
  notice.label = "notice";
  shell::WindowConfig overlay = page;
  overlay.label = "overlay";
  overlay.process = shell::PageProcess::kCapture;
  manifest.windows = {page, notice, overlay};
  ASSERT_TRUE(a->build(std::move(manifest)));
  // The manifest's windows exist only once asked for.
  EXPECT_FALSE(a->has_window("settings"));
  EXPECT_TRUE(web_processes().empty());

  std::set<pid_t> at_start, renewed, reopened, after_kill;
  bool closed = false, closed_while_recording = false;
  json early_events;
  std::string failure;
  std::thread user([&] {
    auto fail = [&](std::string what) {
      failure = std::move(what);
      a->exit(1);
    };
    for (const char* label : {"settings", "notice", "overlay"}) {
      if (!a->declared_window(label)) return fail(std::string("cannot make ") + label);
    }
    // Sent before the page could have loaded: it gets it once it calls.
    (void)a->emit_to("settings", "test:early", "null");
    if (!test::wait_until([&] { return events("settings").is_array(); }, {}, 60s)) {
      return fail("the settings page never reported");
    }
    early_events = events("settings");
    if (!test::wait_until([&] { return hellos("overlay") == 1 && hellos("notice") == 1; }, {},
                          60s)) {
      return fail("the pages never loaded");
    }
    at_start = web_processes();

    // Shown and hidden twice: once idle, its process is renewed and its page loads again; the
    // other group's pages are not touched. Once only, it would wait the long quiet time.
    shell::Window overlay_window(*a, "overlay");
    (void)overlay_window.show();
    (void)overlay_window.hide();
    (void)overlay_window.show();
    (void)overlay_window.hide();
    if (!test::wait_until([&] { return hellos("overlay") == 2; }, {}, 60s)) {
      return fail("the overlay page never loaded again");
    }
    if (!test::wait_until(
            [&] {
              const std::set<pid_t> now = web_processes();
              return now.size() == 2 && now != at_start;
            },
            {}, 60s)) {
      return fail("no new web process came for the overlay");
    }
    renewed = web_processes();
    // Shown once more: a single show is not many, so nothing happens for the long quiet time.
    (void)overlay_window.show();
    (void)overlay_window.hide();

    // A hidden page group stays while a recording runs, and closes once it has ended.
    (void)shell::Window(*a, "settings").show();
    (void)shell::Window(*a, "settings").hide();
    test::wait_until([&] { return asked.load() >= 2; }, {}, 60s);
    closed_while_recording = !a->has_window("settings");
    recording = false;
    closed = test::wait_until(
        [&] { return !a->has_window("settings") && !a->has_window("notice"); }, {}, 60s);
    if (!test::wait_until([&] { return web_processes().size() == 1; }, {}, 60s)) {
      return fail("the closed group's web process stayed");
    }
    // Asked for again, the page loads in a fresh process.
    if (!a->declared_window("settings")) return fail("cannot make settings again");
    (void)shell::Window(*a, "settings").show();  // kept up from now on
    if (!test::wait_until([&] { return hellos("settings") == 2; }, {}, 60s)) {
      return fail("the settings page never loaded again");
    }
    reopened = web_processes();

    // A process killed from outside: the program goes on, is told, and the overlay page comes
    // back at once in a new process, without waiting for the quiet time.
    pid_t killed = 0;
    for (pid_t pid : renewed) {
      if (!at_start.contains(pid)) killed = pid;
    }
    if (killed == 0) return fail("the overlay's renewed process was not found");
    ::kill(killed, SIGKILL);
    if (!test::wait_until([&] { return hellos("overlay") == 3; }, {}, 60s)) {
      return fail("the overlay page never came back");
    }
    if (!test::wait_until(
            [&] {
              const std::set<pid_t> now = web_processes();
              return now.size() == 2 && !now.contains(killed);
            },
            {}, 60s)) {
      return fail("no new web process came after the kill");
    }
    after_kill = web_processes();
    a->exit(0);
  });
  const int code = a->run();
  user.join();
  ASSERT_EQ(failure, "");
  EXPECT_EQ(code, 0);

  EXPECT_EQ(at_start.size(), 2u) << "one process per group";
  EXPECT_EQ(renewed.size(), 2u);
  EXPECT_EQ(hellos("notice"), 1) << "the other group was left alone";
  EXPECT_EQ(early_events, json::array({"test:early"}));
  EXPECT_FALSE(closed_while_recording);
  EXPECT_TRUE(closed);
  EXPECT_EQ(reopened.size(), 2u);
  EXPECT_EQ(after_kill.size(), 2u);
  std::lock_guard lock(seen_.mutex);
  EXPECT_EQ(seen_.ended, std::vector<std::string>{"overlay"});
  EXPECT_EQ(std::set<std::string>(seen_.destroyed.begin(), seen_.destroyed.end()),
            (std::set<std::string>{"settings", "notice"}));
}

}  // namespace
}  // namespace brimlow
