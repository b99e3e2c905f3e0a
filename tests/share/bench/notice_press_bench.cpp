// Hand-run benchmark (not a test; prints counts): where a press on the share notice lands when a
// new link arrives under a resting pointer. Each round starts the program in a home of its own,
// makes the list of shares unwritable, shares link A (then held by the notice alone), rests the
// pointer on a button of A's notice, and clicks D ms after the server answers the upload of a new
// link B (before it, for a negative D). It then tells what the click did.
//   notice_press_bench PROGRAM close|delete[-long] ROUNDS DELAY_MS...
// PROGRAM: the light command of the build to measure (its full program beside it, libexec/).
// close: the pointer on Close; counts rounds in which B was forgotten with no way left to delete
// it (the notice hidden after B's answer). delete: on "Delete from server" of A's outcome; counts
// the rounds in which B, A or nothing was deleted. -long: a configuration folder with a long path,
// which the notice's explanation names: its texts then fill the window, and the buttons keep
// their place below them as B arrives.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {
std::string g_program;
}
#define BRIMLOW_PROGRAM g_program
#include "share/share_program.hpp"

namespace {

using namespace brimlow;
using namespace brimlow::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Where the page last told the button `name` is (debug log, from `from` on), once it takes a press
// where it is: the report is not marked inert (a build without the mark never marks it) and no
// new size of the window came after it.
std::optional<Geometry> live_button(const std::string& log, std::size_t from,
                                    const std::string& name) {
  const std::string line = "[ui] share notice: control \"" + name + "\" at ";
  const std::size_t at = log.rfind(line);
  if (at == std::string::npos || at < from) return std::nullopt;
  const std::size_t end = log.find('\n', at);
  const std::string rest = log.substr(at + line.size(), end - at - line.size());
  if (rest.find(" inert") != std::string::npos ||
      log.find("share notice: fitted to", at) != std::string::npos) {
    return std::nullopt;
  }
  std::istringstream fields(rest);
  Geometry b;
  if (!(fields >> b.x >> b.y >> b.width >> b.height)) return std::nullopt;
  return b;
}

enum class Outcome { kBLost, kBDeleted, kADeleted, kNothing, kFailed };

// A round that could not be run: which step, and the program's words.
Outcome failed(int step, const ProgramHome& home) {
  fmt::print(stderr, "round failed at step {}; standard error:\n{}\n", step, home.errors());
  return Outcome::kFailed;
}

Outcome round(const XServer& x, bool close, bool long_path, int delay_ms) {
  share::test::ShareServer server;
  ProgramHome home;
  home.enter(x.display);
  ::setenv("XDG_DATA_HOME", (home.root() / "data").c_str(), 1);
  ::setenv("BRIMLOW_DEBUG", "1", 1);
  std::filesystem::path config_home = home.root() / "config";
  for (int i = 0; long_path && i < 4; ++i) config_home /= fmt::format("{:x<200}", i);
  ::setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
  write_upload_settings(config_home / "com.brimlow", home, server, "install-1");

  auto [copier, program] = start_piped(home, {"--capture-full"});
  if (!copier || !program) return Outcome::kFailed;
  auto told = [&](const std::string& id) {
    const std::string line = server.address() + "/s/" + id + " works, but it is not kept";
    std::size_t at = std::string::npos;
    wait_until([&] { return (at = home.errors().find(line)) != std::string::npos; }, {}, 60s);
    return at;
  };
  std::string notice;
  if (!wait_until([&] { return !(notice = visible_window("Brimlow share")).empty(); }, {}, 60s)) {
    return failed(2, home);
  }
  if (!limit_file_size(*program)) return failed(3, home);

  server.script("complete", {completed(server, "a")});
  if (run_command({g_program, "--capture-full"}) != 0) return failed(5, home);
  const std::size_t a_told = told("a");
  if (a_told == std::string::npos) return failed(6, home);
  const std::string name = close ? "Close" : "Delete from server";
  // As a user reading it: once A's notice has its size and its buttons take presses, the pointer
  // rests on the button where the page last said it is. The reading time is part of the scene, not
  // a wait for the program: the last main marks neither its buttons nor its size, and its report
  // of the notice as first shown may come before the window has its final size.
  constexpr auto kReading = 1500ms;
  std::this_thread::sleep_for(kReading);
  std::optional<Geometry> button, window;
  if (!wait_until(
          [&] {
            window = window_geometry(notice);
            button = live_button(home.errors(), a_told, name);
            return window && button && !visible_window("Brimlow share").empty();
          },
          {}, 60s)) {
    return failed(7, home);
  }
  run_command({"xdotool", "mousemove", std::to_string(window->x + button->x + button->width / 2),
               std::to_string(window->y + button->y + button->height / 2)});

  std::promise<Clock::time_point> answered;
  auto answer_at = answered.get_future();
  auto b = completed(server, "b");
  b.first = [&answered, delay_ms] {
    answered.set_value(Clock::now());
    // A negative delay holds the answer back, so that the click lands that long before it.
    if (delay_ms < 0) std::this_thread::sleep_for(std::chrono::milliseconds(-delay_ms));
  };
  server.script("complete", {b});
  std::thread upload([] { (void)run_command({g_program, "--capture-full"}); });
  if (answer_at.wait_for(60s) != std::future_status::ready) {
    upload.join();
    return failed(8, home);
  }
  std::this_thread::sleep_until(answer_at.get() + std::chrono::milliseconds(std::max(delay_ms, 0)));
  run_command({"xdotool", "click", "1"});
  const std::size_t clicked = home.errors().size();
  upload.join();
  const std::size_t b_told = told("b");
  if (b_told == std::string::npos) return failed(9, home);
  // What the click and B's notice came to: the notice shows, settled again after both; or, when
  // it does not within the deadline, it was closed with B.
  const bool shown = wait_until(
      [&] {
        return live_button(home.errors(), std::max(clicked, b_told), "Close").has_value() &&
               !visible_window("Brimlow share").empty();
      },
      {}, 10s);
  bool a_deleted = false, b_deleted = false;
  for (const auto& sent : server.requests_to("delete")) {
    a_deleted = a_deleted || sent.target == "/api/media/a";
    b_deleted = b_deleted || sent.target == "/api/media/b";
  }
  if (close) {
    return shown ? Outcome::kNothing : Outcome::kBLost;
  }
  if (b_deleted) return Outcome::kBDeleted;
  return a_deleted ? Outcome::kADeleted : Outcome::kNothing;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    fmt::print(stderr, "usage: {} PROGRAM close|delete ROUNDS DELAY_MS...\n", argv[0]);
    return 2;
  }
  g_program = argv[1];
  const std::string_view mode = argv[2];
  const bool close = mode.starts_with("close");
  const bool long_path = mode.ends_with("-long");
  const int rounds = std::atoi(argv[3]);
  auto x = XServer::start("1280x800x24");
  if (!x) {
    fmt::print(stderr, "Xvfb did not start\n");
    return 1;
  }
  fmt::print("{} {}: pointer on {}\n", g_program, mode, close ? "Close" : "Delete from server");
  for (int i = 4; i < argc; ++i) {
    const int delay = std::atoi(argv[i]);
    std::map<Outcome, int> counts;
    for (int r = 0; r < rounds; ++r) ++counts[round(*x, close, long_path, delay)];
    if (close) {
      fmt::print("click at {:+} ms: B forgotten {}/{}, B kept {}, failed rounds {}\n", delay,
                 counts[Outcome::kBLost], rounds, counts[Outcome::kNothing],
                 counts[Outcome::kFailed]);
    } else {
      fmt::print("click at {:+} ms: B deleted {}/{}, A deleted {}, nothing {}, failed rounds {}\n",
                 delay, counts[Outcome::kBDeleted], rounds, counts[Outcome::kADeleted],
                 counts[Outcome::kNothing], counts[Outcome::kFailed]);
    }
    std::fflush(stdout);
  }
  return 0;
}
