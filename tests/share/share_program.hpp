#pragma once
// What the tests and benchmarks that drive the real program against the loopback share server
// share: where a window lies, the program started with its standard error piped past a file size
// limit, that limit, the server's answer for a link of a given id, and the settings of a program
// that uploads what it captures. BRIMLOW_PROGRAM names the program to start.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/settings_file.hpp"
#include "settings/settings_record.hpp"
#include "share/share_server.hpp"
#include "support/program_home.hpp"

namespace brimlow::test {

// A rectangle in pixels; a window's place on the screen and its size, as X tells them.
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};
inline std::optional<Geometry> window_geometry(const std::string& window) {
  std::istringstream geometry(
      command_output(fmt::format("xdotool getwindowgeometry --shell {} 2>/dev/null", window)));
  std::map<std::string, int> at;
  for (std::string line; std::getline(geometry, line);) {
    if (auto eq = line.find('='); eq != std::string::npos) {
      at[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    }
  }
  if (at["WIDTH"] <= 0 || at["HEIGHT"] <= 0) return std::nullopt;
  return Geometry{at["X"], at["Y"], at["WIDTH"], at["HEIGHT"]};
}

// The program started with these arguments, its standard error reaching the log through a pipe
// and a copier of its own, which a file size limit set on the program later does not bind.
struct PipedProgram {
  std::optional<ChildProcess> copier, program;
};
inline PipedProgram start_piped(const ProgramHome& home, const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  PipedProgram started;
  started.copier = ChildProcess::spawn(
      {"sh", "-c", "exec cat <&3 >>\"$0\"", home.error_file().string()}, pipe_fds[0]);
  std::vector<std::string> argv{BRIMLOW_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  started.program = ChildProcess::spawn(argv, -1, pipe_fds[1]);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  watchdog::watch_log(home.error_file());
  return started;
}

// A file size limit on the running program below any list of shares: its writes fail as on a full
// disk. Processes it starts later inherit it. No `bytes`: the limit is lifted again.
inline bool limit_file_size(const ChildProcess& program, std::optional<rlim_t> bytes = 256) {
  rlimit limit{};
  if (::prlimit(program.pid(), RLIMIT_FSIZE, nullptr, &limit) != 0) return false;
  limit.rlim_cur = bytes.value_or(limit.rlim_max);
  return ::prlimit(program.pid(), RLIMIT_FSIZE, &limit, nullptr) == 0;
}

// The complete answer of the share server for a link of its own id (its link and token named
// after it).
inline share::test::Scripted completed(const share::test::ShareServer& server, const std::string& id) {
  return {.body = nlohmann::json{{"id", id},
                                 {"shareUrl", server.address() + "/s/" + id},
                                 {"deleteToken", "delete-token-" + id},
                                 {"expiresAt", "2099-01-01T00:00:00Z"},
                                 {"kind", "image"},
                                 {"mime", "image/png"},
                                 {"size", 1}}
                      .dump(),
          .headers = {{"Content-Type", "application/json"}}};
}

inline void write_upload_settings(const std::filesystem::path& config, const ProgramHome& home,
                           const share::test::ShareServer& server, std::string install_id = "") {
  std::filesystem::create_directories(config);
  settings::Settings stored;
  stored.welcome_shown = true;
  stored.autostart = false;
  stored.cli_triggers = true;
  stored.after_capture = settings::AfterCapture::kUpload;
  stored.save_dir = (home.root() / "shots").string();
  stored.last_version = "1.2.1";
  stored.upload_server = server.address();
  stored.install_id = std::move(install_id);
  std::ofstream(config / "settings.json") << settings::settings_to_file_text(stored);
}

}  // namespace brimlow::test
